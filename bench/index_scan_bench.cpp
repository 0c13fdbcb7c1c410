// Full scans of the code index (walk, parse, SQLite rows and full-text lines)
// beside universal-ctags on the same trees in the same run: /usr/include
// (ctags with C and C++) and a large node_modules tree (JavaScript and
// TypeScript). Goal: our scan is faster than ctags. Then a generated tree of
// 10k files: a forced rescan of the populated index within 1.5x the first scan.
// Beside each tree's scan: the full-text rows alone, the same lines inserted
// into a bare trigram table on one thread, which no scan can go below (one
// writer holds the database).
//
//   index_scan_bench [include-tree [node_modules-tree]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sqlite.hpp"
#include "index/db.hpp"
#include "index/scan.hpp"
#include "platform/run.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::optional<std::string> find_ctags() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / "ctags";
    if (fs::exists(p)) return p.string();
  }
  return std::nullopt;
}

// Wall time of one forced full scan into a fresh index; prints its counts.
double our_scan(kovra::index::ParserPool& pool, const std::string& tree) {
  const auto start = Clock::now();
  auto counts = kovra::index::index_full_scan(pool, tree, true);
  const double s = seconds_since(start);
  if (!counts) {
    fmt::print("  scan failed: {}\n", counts.error());
    return s;
  }
  fmt::print("  kovra: {:.2f} s ({} files, {} definitions)\n", s, counts->first, counts->second);
  return s;
}

// Wall time of inserting the tree's full-text rows into a fresh table in one
// transaction, the way a scan writes them.
void fts_floor(const std::string& tree, const fs::path& scratch) {
  using kovra::core::sqlite::Database;
  using Step = kovra::core::sqlite::Statement::Step;
  struct Row {
    std::int64_t rowid, line;
    std::string content;
    std::size_t file;  // into files
  };
  std::vector<Row> rows;
  std::vector<std::string> files;
  {
    auto src = Database::open(kovra::index::db_path(tree).string(), {.mode = kovra::core::sqlite::OpenMode::read_only});
    if (!src) return;
    auto q = src->prepare("SELECT rowid, content, file, line FROM fts ORDER BY rowid");
    if (!q) return;
    while (true) {
      auto step = q->step();
      if (!step || *step != Step::row) break;
      auto file = *q->column_text(2);
      if (files.empty() || files.back() != file) files.push_back(std::move(file));
      rows.push_back({*q->column_int64(0), *q->column_int64(3), *q->column_text(1), files.size() - 1});
    }
  }
  kovra::index::remove_db_files(scratch);
  {
    auto db = Database::open(scratch.string(), {.mode = kovra::core::sqlite::OpenMode::create});
    if (!db || !db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") || !kovra::index::tune_for_scan(*db) ||
        !kovra::index::create_fts_table(*db))
      return;
    auto insert = db->prepare("INSERT INTO fts (rowid, content, file, line) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return;
    const auto start = Clock::now();
    (void)db->exec("BEGIN");
    for (const auto& r : rows) {
      insert->reset();
      (void)insert->bind(1, r.rowid);
      (void)insert->bind(2, std::string_view(r.content));
      (void)insert->bind(3, std::string_view(files[r.file]));
      (void)insert->bind(4, r.line);
      (void)insert->step();
    }
    (void)db->exec("COMMIT");
    fmt::print("  full-text rows alone: {:.2f} s ({} lines)\n", seconds_since(start), rows.size());
  }
  kovra::index::remove_db_files(scratch);
}

void compare(kovra::index::ParserPool& pool, const std::string& tree, const std::string& languages,
             const fs::path& scratch) {
  fmt::print("{}\n", tree);
  if (!fs::is_directory(tree)) {
    fmt::print("  not a folder; skipped\n");
    return;
  }
  const double ours = our_scan(pool, tree);
  fts_floor(tree, scratch);
  const auto ctags = find_ctags();
  if (!ctags) {
    fmt::print("  note: universal-ctags is not installed (scripts/setup installs it); no comparison\n");
    return;
  }
  // The tags go to standard output and from there to /dev/null: ctags cannot
  // truncate /dev/null as a tag file when it rewrites one.
  kovra::platform::RunOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "exec \"$0\" -R -f - --links=no --languages=\"$1\" \"$2\" > /dev/null", *ctags, languages, tree};
  const auto start = Clock::now();
  auto r = kovra::platform::run(o);
  const double theirs = seconds_since(start);
  if (!r || r->exit_code != 0) {
    fmt::print("  ctags failed: {}\n", r ? r->stderr : r.error());
    return;
  }
  fmt::print("  ctags: {:.2f} s (--languages={})\n", theirs, languages);
  fmt::print("  ratio kovra / ctags: {:.2f} (goal below 1)\n", ours / theirs);
}

void rescan(kovra::index::ParserPool& pool, const fs::path& root) {
  fs::remove_all(root);
  const char* kinds[] = {"ts", "py", "go", "rs"};
  for (int i = 0; i < 10000; ++i) {
    const fs::path dir = root / fmt::format("d{}", i / 100);
    fs::create_directories(dir);
    const char* ext = kinds[i % 4];
    std::ofstream out(dir / fmt::format("f{}.{}", i, ext));
    for (int k = 0; k < 20; ++k) {
      if (std::string_view(ext) == "ts") out << fmt::format("export function f{}_{}(a: number) {{ return g(a); }}\n", i, k);
      if (std::string_view(ext) == "py") out << fmt::format("def f{}_{}(a):\n    return g(a)\n", i, k);
      if (std::string_view(ext) == "go") out << fmt::format("func F{}_{}(a int) int {{ return g(a) }}\n", i, k);
      if (std::string_view(ext) == "rs") out << fmt::format("pub fn f{}_{}(a: u32) -> u32 {{ g(a) }}\n", i, k);
    }
  }
  fmt::print("generated tree of 10000 files\n");
  const double first = our_scan(pool, root.string());
  const double again = our_scan(pool, root.string());
  fmt::print("  ratio forced rescan / first scan: {:.2f} (goal at most 1.5)\n", again / first);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path home = fs::temp_directory_path() / fmt::format("kovra-index-bench-{}", ::getpid());
  fs::create_directories(home);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  kovra::index::ParserPool pool;
  fmt::print("parsing threads: {}\n", pool.size());
  const std::string include_tree = argc > 1 ? argv[1] : "/usr/include";
  std::error_code ec;
  const std::string modules_tree =
      argc > 2 ? argv[2] : fs::canonical(fs::path(KOVRA_SOURCE_ROOT) / "web" / "node_modules", ec).string();
  compare(pool, include_tree, "C,C++", home / "floor.db");
  compare(pool, modules_tree, "JavaScript,TypeScript", home / "floor.db");
  rescan(pool, home / "tree");
  fs::remove_all(home, ec);
  return 0;
}

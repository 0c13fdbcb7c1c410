// Full scans of the code index (walk, parse, SQLite rows and full-text lines)
// beside universal-ctags and codesearch's cindex on the same trees in the same
// run: /usr/include (ctags with C and C++) and a large node_modules tree
// (JavaScript and TypeScript). Our scan does both of their jobs (symbols and
// a trigram index of the lines), so the anchor is their sum; goal: below it.
// Then the update of one changed file in the populated index (goal under
// 50 ms on /usr/include), and a generated tree of 10k files: a forced rescan
// of the populated index within 1.5x the first scan.
// Every tree is read once before its timed runs, so that each of them finds
// it in the page cache (timed first, our scan would pay alone for the disk).
// The phase profile beside each tree's scan: the parse alone on the pool's
// threads (no database), and the full-text rows alone: the same lines
// inserted into a bare trigram table on one thread (as an update writes
// them), then handed to the shards and merged (as a fresh scan does).
//
//   [KOVRA_BENCH_THREADS=n] index_scan_bench [include-tree [node_modules-tree]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fts5_records.hpp"
#include "core/sqlite.hpp"
#include "index/db.hpp"
#include "index/fts_shards.hpp"
#include "index/indexer.hpp"
#include "index/scan.hpp"
#include "index/walk.hpp"
#include "platform/run.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU time of the calling thread, which other load on the machine leaves alone.
std::uint64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::optional<std::string> find_tool(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (fs::exists(p)) return p.string();
  }
  return std::nullopt;
}

// Wall time of a shell command line run with $0.. set to `args`; nothing when
// it fails.
std::optional<double> timed_shell(const std::string& script, std::vector<std::string> args) {
  kovra::platform::RunOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  for (auto& a : args) o.args.push_back(std::move(a));
  const auto start = Clock::now();
  auto r = kovra::platform::run(o);
  const double s = seconds_since(start);
  if (!r || r->exit_code != 0) {
    fmt::print("  failed: {}\n", r ? r->stderr : r.error());
    return std::nullopt;
  }
  return s;
}

// Reads every regular file below `tree` once (links not followed).
void warm_page_cache(const std::string& tree) {
  std::error_code ec;
  std::uintmax_t files = 0, bytes = 0;
  std::vector<char> buf(1 << 20);
  for (fs::recursive_directory_iterator it(tree, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) bytes += in.gcount();
    ++files;
  }
  fmt::print("  read once before the timed runs: {} files, {:.0f} MB\n", files, bytes / 1e6);
}

// The walk, read and parse of every file a scan would index, on the pool's
// threads with no database: the parse phase of a scan.
void parse_phase(kovra::index::ParserPool& pool, const std::string& tree) {
  namespace ix = kovra::index;
  const auto start = Clock::now();
  auto entries = ix::walk::list_files(
      tree, [](std::string_view) { return true; },
      [](std::string_view name) { return ix::parse::language_for_extension(ix::file_extension(name)).has_value(); });
  if (!entries) return;
  const double walked = seconds_since(start);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> cpu_ns{0}, used_ns{0};
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < pool.size(); ++t)
    threads.emplace_back([&, t] {
      const auto t0 = Clock::now();
      const std::uint64_t used0 = thread_cpu_ns();
      for (std::size_t i; (i = next++) < entries->size();) {
        const auto& e = (*entries)[i];
        if (ix::is_ignored_path(e.rel)) continue;
        auto bytes = kovra::platform::read_project_file(e.path, ix::kMaxFileBytes);
        if (bytes) (void)ix::parse::parse_source(pool.at(t), ix::file_extension(e.path), *bytes);
      }
      cpu_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      used_ns += thread_cpu_ns() - used0;
    });
  threads.clear();
  fmt::print("  parse alone: {:.2f} s wall on {} threads, {:.1f} thread-s, {:.1f} s CPU (walk {:.2f} s)\n",
             seconds_since(start), pool.size(), cpu_ns / 1e9, used_ns / 1e9, walked);
}

// The update of one file of the populated index, the way the watcher's job
// runs it: median and slowest of several runs.
void one_file_update(kovra::index::ParserPool& pool, const std::string& tree) {
  namespace ix = kovra::index;
  auto entries = ix::walk::list_files(
      tree, [](std::string_view) { return true; },
      [](std::string_view name) { return ix::file_extension(name) == "h" || ix::file_extension(name) == "ts"; });
  if (!entries || entries->empty()) return;
  // A file of middling size from the middle of the walk.
  const fs::path file = (*entries)[entries->size() / 2].path;
  ix::StatusTable table;
  std::vector<double> runs;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    ix::run_job(pool, table, ix::UpdateJob{tree, {file}});
    runs.push_back(seconds_since(start) * 1000);
  }
  std::sort(runs.begin(), runs.end());
  const auto status = table.get(tree);
  fmt::print("  update of one file ({}): median {:.1f} ms, slowest {:.1f} ms{} (goal under 50 ms)\n",
             ix::rel_path(tree, file), runs[runs.size() / 2], runs.back(),
             status.lastError ? " failed: " + *status.lastError : "");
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
void fts_floor(const std::string& tree, const fs::path& scratch, unsigned threads) {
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
        !kovra::index::create_fts_table(*db) || !kovra::index::widen_fts_batches(*db))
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
  // The same rows the way a fresh scan writes them: each file's text to the
  // shards, then their merge into the index's table.
  struct Text {
    std::int64_t id;
    std::size_t file;
    std::string text;
  };
  std::vector<Text> texts;
  std::int64_t line_at = 0;
  for (const auto& r : rows) {
    const std::int64_t id = r.rowid >> kovra::index::kFtsLineBits;
    if (texts.empty() || texts.back().id != id) {
      texts.push_back({id, r.file, {}});
      line_at = 1;
    }
    for (; line_at < r.line; ++line_at) texts.back().text += '\n';
    texts.back().text += r.content;
  }
  rows.clear();
  {
    auto db = Database::open(scratch.string(), {.mode = kovra::core::sqlite::OpenMode::create});
    if (!db || !db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") || !kovra::index::tune_for_scan(*db) ||
        !kovra::index::create_fts_table(*db) || !kovra::core::fts5::layout_known())
      return;
    const auto start = Clock::now();
    auto shards = kovra::index::FtsShards::start(*db, scratch, threads);
    if (!shards || !db->exec("BEGIN")) return;
    for (auto& t : texts)
      if (!(*shards)->add(t.id, files[t.file], std::move(t.text))) return;
    const double handed = seconds_since(start);
    const unsigned shard_count = std::min(threads, kovra::index::FtsShards::kMaxShards);
    const auto merge = Clock::now();
    if (!(*shards)->finish() || !db->exec("COMMIT")) return;
    fmt::print(
        "  full-text rows on {} shards: {:.2f} s (handed over in {:.2f} s, then merged and committed in {:.2f} s)\n",
        shard_count, seconds_since(start), handed, seconds_since(merge));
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
  warm_page_cache(tree);
  const double ours = our_scan(pool, tree);
  one_file_update(pool, tree);
  parse_phase(pool, tree);
  fts_floor(tree, scratch, static_cast<unsigned>(pool.size()));
  const auto ctags = find_tool("ctags");
  const auto cindex = find_tool("cindex");
  if (!ctags || !cindex) {
    fmt::print("  note: universal-ctags or codesearch is not installed (scripts/setup installs both); no comparison\n");
    return;
  }
  // The tags go to standard output and from there to /dev/null: ctags cannot
  // truncate /dev/null as a tag file when it rewrites one.
  const auto tags = timed_shell("exec \"$0\" -R -f - --links=no --languages=\"$1\" \"$2\" > /dev/null",
                                {*ctags, languages, tree});
  // cindex writes its index where CSEARCHINDEX names, a fresh file each run.
  const fs::path trigram_file = scratch.parent_path() / "csearchindex";
  fs::remove(trigram_file);
  const auto trigrams =
      timed_shell("CSEARCHINDEX=\"$1\" exec \"$0\" -reset \"$2\" > /dev/null 2>&1", {*cindex, trigram_file.string(), tree});
  fs::remove(trigram_file);
  if (!tags || !trigrams) return;
  fmt::print("  ctags: {:.2f} s (--languages={}), cindex: {:.2f} s, together {:.2f} s\n", *tags, languages, *trigrams,
             *tags + *trigrams);
  fmt::print("  ratio kovra / (ctags + cindex): {:.2f} (goal below 1)\n", ours / (*tags + *trigrams));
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
  // KOVRA_BENCH_THREADS sets the parsing threads (default: the pool's own).
  const char* threads_env = ::getenv("KOVRA_BENCH_THREADS");
  kovra::index::ParserPool pool(threads_env ? static_cast<unsigned>(std::strtoul(threads_env, nullptr, 10)) : 0u);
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

// Full scans: the polyglot fixture through the built executable (a golden
// table of definitions, imports and inheritance pairs), repeated and forced
// scans, vanished and ignored files, and the inputs that must not break a scan.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "core/fts5_records.hpp"
#include "core/sqlite.hpp"
#include "index/db.hpp"
#include "index/fts_shards.hpp"
#include "index/row_shard.hpp"
#include "index/index_support.hpp"
#include "index/parse.hpp"
#include "index/scan.hpp"
#include "platform/run.hpp"
#include "support/measured_child.hpp"

namespace kovra::index {
namespace {

// What a scan of a small tree may map at its peak: the sanitizer build's own
// shadow memory and quarantine come on top (a runaway read goes far beyond).
#ifdef KOVRA_SANITIZED
constexpr long kScanMemoryBoundKib = 1536 * 1024;
#else
constexpr long kScanMemoryBoundKib = 256 * 1024;
#endif

namespace fs = std::filesystem;
using test::IndexHome;
using test::rows;
using Rows = std::vector<std::vector<std::string>>;

const fs::path kPolyglot = fs::path(KOVRA_TEST_FIXTURES) / "fixtures" / "polyglot";

platform::RunOutput run_scan(const std::vector<std::string>& args) {
  platform::RunOptions o;
  o.program = KOVRA_EXE;
  o.args = args;
  o.time_limit = std::chrono::seconds(60);
  auto r = platform::run(o);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : platform::RunOutput{};
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void touch_later(const fs::path& p) {
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

class PolyglotScan : public ::testing::Test {
 protected:
  IndexHome home;
  fs::path project = home.project();
  fs::path db;

  void SetUp() override {
    fs::copy(kPolyglot, project, fs::copy_options::recursive);
    db = db_path(project.string());
    auto out = run_scan({"--index-scan", "--project", project.string()});
    ASSERT_EQ(out.exit_code, 0) << out.stderr;
    scan_stdout = out.stdout;
  }
  std::string scan_stdout;
};

TEST_F(PolyglotScan, DefinitionsOfEveryLanguage) {
  // file, name, kind, start line, end line, signature
  const Rows expected = {
      {"cpp/shapes.cpp", "Circle", "class", "3", "6", "class Circle : public Shape"},
      {"cpp/shapes.cpp", "Point", "class", "1", "1", "struct Point"},
      {"cpp/shapes.cpp", "area", "function", "5", "5", "area()"},
      {"cs/Shapes.cs", "Circle", "class", "5", "9", "class Circle : Shape"},
      {"cs/Shapes.cs", "Draw", "method", "8", "8", "public void Draw()"},
      {"cs/Shapes.cs", "Geo", "module", "3", "10", "namespace Geo"},
      {"cs/Shapes.cs", "Radius", "property", "7", "7", "public int Radius"},
      {"go/server.go", "Server", "type", "9", "9", "Server struct"},
      {"go/server.go", "Start", "method", "11", "14", "func (s *Server) Start(ctx context.Context) error"},
      {"java/Shapes.java", "Circle", "class", "6", "9", "class Circle extends Base implements Shape"},
      {"java/Shapes.java", "Shape", "interface", "3", "4", "interface Shape extends Named, Sized"},
      {"java/Shapes.java", "draw", "method", "7", "8", "void draw()"},
      {"js/render.js", "render", "function", "1", "3", "function render(w)"},
      {"js/widget.js", "Widget", "class", "3", "5", "class Widget extends Base"},
      {"js/widget.js", "draw", "method", "4", "4", "draw()"},
      {"js/widget.js", "make", "function", "7", "7", "make = () => new Widget()"},
      {"php/User.php", "User", "class", "4", "7", "class User extends Model implements Jsonable"},
      {"php/User.php", "name", "function", "6", "6", "function name()"},
      {"py/shapes.py", "Foo", "class", "7", "8", "class Foo(Base):"},
      {"py/shapes.py", "area", "function", "11", "12", "def area(w, h):"},
      {"py/shapes.py", "x", "constant", "4", "4", "x = {1:"},
      {"rb/greeter.rb", "Greeter", "class", "4", "8", "class Greeter"},
      {"rb/greeter.rb", "Tools", "module", "3", "9", "module Tools"},
      {"rb/greeter.rb", "greet", "method", "5", "7", "def greet(name)"},
      {"rs/lib.rs", "Point", "class", "4", "6", "pub struct Point"},
      {"rs/lib.rs", "run", "function", "10", "12", "pub fn run(a: u32) -> Result<(), String>"},
      {"src/app/main.ts", "A", "class", "6", "7", "class A extends B<T> implements I"},
      {"src/app/main.ts", "Color", "enum", "10", "10", "enum Color"},
      {"src/app/main.ts", "Id", "type", "9", "9", "type Id = string;"},
      {"src/app/ui/Button.tsx", "Button", "function", "1", "3", "function Button()"},
      {"src/app/utils/index.ts", "helper", "function", "1", "1", "helper = () => 1"},
      {"src/main.c", "add", "function", "5", "5", "add(int a, int b)"},
      {"src/util.h", "Pair", "class", "1", "3", "struct Pair"},
      {"src/util.h", "Pair", "type", "1", "3", "typedef struct Pair"},
      {"src/vendor/jquery.js", "jq", "function", "1", "1", "function jq()"},
  };
  EXPECT_EQ(rows(db, "SELECT f.rel_path, s.name, s.kind, s.start_line, s.end_line, s.signature FROM symbols s "
                     "JOIN files f ON f.id = s.file_id WHERE s.is_def = 1 ORDER BY 1, 2, 3"),
            expected);
  EXPECT_EQ(rows(db, "SELECT rel_path, lang FROM files ORDER BY 1"),
            (Rows{{"cpp/shapes.cpp", "cpp"},
                  {"cs/Shapes.cs", "csharp"},
                  {"go/server.go", "go"},
                  {"java/Shapes.java", "java"},
                  {"js/render.js", "javascript"},
                  {"js/widget.js", "javascript"},
                  {"php/User.php", "php"},
                  {"py/shapes.py", "python"},
                  {"rb/greeter.rb", "ruby"},
                  {"rs/lib.rs", "rust"},
                  {"src/app/main.ts", "typescript"},
                  {"src/app/ui/Button.tsx", "tsx"},
                  {"src/app/utils/index.ts", "typescript"},
                  {"src/main.c", "c"},
                  {"src/util.h", "c"},
                  {"src/vendor/jquery.js", "javascript"}}));
  EXPECT_EQ(scan_stdout, "索引完成: 16 文件 / " + std::to_string(expected.size()) + " 符号定义 -> " +
                             project.string() + "\n");
}

TEST_F(PolyglotScan, ImportsWithTheirResolution) {
  const Rows expected = {
      {"cs/Shapes.cs", "System.Text", "NULL"},
      {"go/server.go", "context", "NULL"},
      {"go/server.go", "fmt", "NULL"},
      {"go/server.go", "net/http", "NULL"},
      {"java/Shapes.java", "java.util.List", "NULL"},
      {"js/widget.js", "./render", "js/render.js"},
      {"php/User.php", "App\\Models\\Model", "NULL"},
      {"py/shapes.py", ".models", "NULL"},
      {"py/shapes.py", "os.path", "NULL"},
      {"rs/lib.rs", "std::fmt::Display", "NULL"},
      {"rs/lib.rs", "super::net", "NULL"},
      {"src/app/main.ts", "./utils", "src/app/utils/index.ts"},
      {"src/app/main.ts", "jquery", "src/vendor/jquery.js"},
      {"src/app/main.ts", "react", "NULL"},
      {"src/app/main.ts", "~/ui/Button", "src/app/ui/Button.tsx"},
      {"src/main.c", "./util.h", "src/util.h"},
      {"src/main.c", "<stdio.h>", "NULL"},
      {"src/main.c", "util.h", "NULL"},
  };
  EXPECT_EQ(rows(db, "SELECT f.rel_path, i.module, COALESCE(r.rel_path, 'NULL') FROM imports i "
                     "JOIN files f ON f.id = i.file_id LEFT JOIN files r ON r.id = i.resolved_file_id ORDER BY 1, 2"),
            expected);
}

TEST_F(PolyglotScan, InheritancePairs) {
  const Rows expected = {
      {"cpp/shapes.cpp", "Circle", "Shape"},  {"cs/Shapes.cs", "Circle", "Shape"},
      {"java/Shapes.java", "Circle", "Base"}, {"java/Shapes.java", "Circle", "Shape"},
      {"java/Shapes.java", "Shape", "Named"}, {"java/Shapes.java", "Shape", "Sized"},
      {"js/widget.js", "Widget", "Base"},     {"php/User.php", "User", "Jsonable"},
      {"php/User.php", "User", "Model"},      {"py/shapes.py", "Foo", "Base"},
      {"rs/lib.rs", "Point", "Display"},      {"src/app/main.ts", "A", "B"},
      {"src/app/main.ts", "A", "I"},
  };
  EXPECT_EQ(rows(db, "SELECT f.rel_path, h.child, h.parent FROM inherits h JOIN files f ON f.id = h.file_id "
                     "ORDER BY 1, 2, 3"),
            expected);
}

TEST_F(PolyglotScan, ReferenceLookupsSearchByName) {
  // A scan leaves statistics: a lookup of a name's references must not walk
  // the two-valued is_def index over every symbol.
  const Rows plan = rows(db,
                         "EXPLAIN QUERY PLAN SELECT s.name FROM symbols s JOIN files f ON f.id = s.file_id "
                         "WHERE s.is_def = 0 AND s.name = 'Shape'");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan.front().back().find("idx_symbols_name"), std::string::npos) << plan.front().back();
}

TEST_F(PolyglotScan, ASecondScanParsesNothingAndAForcedOneEverything) {
  const std::string ids = "SELECT f.rel_path, f.id FROM files f ORDER BY 1";
  const Rows first = rows(db, ids);
  const Rows symbols = rows(db, "SELECT COUNT(*) FROM symbols");
  ParserPool pool(2);
  auto again = index_full_scan(pool, project.string(), false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(rows(db, ids), first);  // no file was written again
  auto forced = index_full_scan(pool, project.string(), true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(*forced, *again);
  EXPECT_NE(rows(db, ids), first);
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM symbols"), symbols);
  // The full-text rows follow the new file ids; none of the old ones stay.
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM fts WHERE (rowid >> 22) NOT IN (SELECT id FROM files)"), (Rows{{"0"}}));
}

TEST(ScanUsage, NoProjectPrintsTheUsage) {
  IndexHome home;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--index-scan"}, {"--index-scan", "--project"}}) {
    auto out = run_scan(args);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stderr, "用法: kovra --index-scan --project <项目路径>\n");
    EXPECT_EQ(out.stdout, "");
  }
}

// A project folder that is missing or a file fails; no database is made.
TEST(ScanBadProject, MissingOrAFileFails) {
  IndexHome home;
  write(home.dir / "plain.ts", "let a = 1;\n");
  for (const fs::path& p : {home.dir / "missing", home.dir / "plain.ts"}) {
    SCOPED_TRACE(p);
    auto out = run_scan({"--index-scan", "--project", p.string()});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(out.stderr.starts_with("索引失败: 项目目录不可用")) << out.stderr;
    EXPECT_FALSE(fs::exists(db_path(p.string())));
    ParserPool pool(1);
    EXPECT_FALSE(index_full_scan(pool, p.string(), false));
  }
}

class ScanEdges : public ::testing::Test {
 protected:
  IndexHome home;
  fs::path project = home.project();
  ParserPool pool{2};

  std::pair<std::uint64_t, std::uint64_t> scan(bool force = false) {
    auto r = index_full_scan(pool, project.string(), force);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::pair<std::uint64_t, std::uint64_t>{};
  }
  Rows q(const std::string& sql) { return rows(db_path(project.string()), sql); }
  // The rows of each query, in order.
  std::vector<Rows> q_all(const std::vector<std::string>& queries) {
    std::vector<Rows> out;
    for (const auto& sql : queries) out.push_back(q(sql));
    return out;
  }
};

TEST_F(ScanEdges, SizeLimitIsTwoMebibytes) {
  const std::string line = "let v = 1;\n";
  std::string exact;
  while (exact.size() + line.size() <= kMaxFileBytes) exact += line;
  exact += std::string(kMaxFileBytes - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 2097152u);
  write(project / "exact.ts", exact);
  write(project / "over.ts", exact + " ");
  scan();
  EXPECT_EQ(q("SELECT rel_path FROM files"), (Rows{{"exact.ts"}}));
  EXPECT_EQ(q("SELECT rel_path, lang, reason FROM parse_issues"), (Rows{{"over.ts", "ts", "too_large"}}));
}

TEST_F(ScanEdges, CrlfAndInvalidUtf8Lines) {
  write(project / "crlf.py", "def f():\r\n  x\r\n    return 1\r\n");
  write(project / "bad.js", "const a = 1;\n// caf\xff here\nfunction ok() {}\n");
  scan();
  EXPECT_EQ(q("SELECT line, content FROM fts WHERE file = 'crlf.py' ORDER BY line"),
            (Rows{{"1", "def f():"}, {"3", "    return 1"}}));
  EXPECT_EQ(q("SELECT start_line, end_line, signature FROM symbols WHERE name = 'f'"), (Rows{{"1", "3", "def f():"}}));
  EXPECT_EQ(q("SELECT content FROM fts WHERE file = 'bad.js' AND line = 2"), (Rows{{"// caf\xEF\xBF\xBD here"}}));
  EXPECT_EQ(q("SELECT start_line FROM symbols WHERE name = 'ok' AND is_def = 1"), (Rows{{"3"}}));
  // A file name that is not UTF-8 is stored with U+FFFD.
  write(project / "caf\xff.py", "def g():\n    pass\n");
  scan();
  EXPECT_EQ(q("SELECT rel_path FROM files WHERE lang = 'python' ORDER BY 1"),
            (Rows{{"caf\xEF\xBF\xBD.py"}, {"crlf.py"}}));
}

TEST_F(ScanEdges, VanishedMovedAndIgnoredFilesLoseTheirRows) {
  write(project / "a.go", "package a\nfunc A() {}\n");
  write(project / "b.go", "package a\nfunc B() {}\n");
  write(project / "Makefile", "all:\n");
  write(project / ".hidden.go", "package a\n");
  write(project / "node_modules" / "x.js", "function x() {}\n");
  test::run_ok({"git", "init", "-q"}, project);
  EXPECT_EQ(scan(), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
  fs::rename(project / "a.go", project / "c.go");
  write(project / ".gitignore", "b.go\n");
  EXPECT_EQ(scan(), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
  EXPECT_EQ(q("SELECT rel_path FROM files ORDER BY 1"), (Rows{{"c.go"}}));
  EXPECT_EQ(q("SELECT DISTINCT file FROM fts ORDER BY 1"), (Rows{{"c.go"}}));
}

TEST_F(ScanEdges, ATouchedFileIsParsedAgainWithEqualRows) {
  write(project / "m.rb", "def hello\nend\n");
  scan();
  const Rows before = q("SELECT name, kind, start_line, end_line, signature FROM symbols");
  const Rows time = q("SELECT mtime_ms FROM files");
  touch_later(project / "m.rb");
  scan();
  EXPECT_NE(q("SELECT mtime_ms FROM files"), time);
  EXPECT_EQ(q("SELECT name, kind, start_line, end_line, signature FROM symbols"), before);
}

// A forced scan stores the same rows as the scans before it (file ids aside),
// keeps the rows of a file it cannot index again, and leaves the schema as
// it was.
TEST_F(ScanEdges, AForcedScanGivesTheSameRows) {
  write(project / "a.py", "import os\nclass A(Base):\n    def run(self):\n        return os.sep\n");
  write(project / "b.ts", "import { A } from './a';\nexport class B extends A {}\nexport function f() { return 1; }\n");
  write(project / "big.go", "package big\nfunc Big() {}\n");
  write(project / "gone.rs", "pub fn gone() {}\n");
  scan();
  const std::vector<std::string> queries = {
      "SELECT rel_path, mtime_ms, lang FROM files ORDER BY 1",
      "SELECT f.rel_path, s.name, s.kind, s.is_def, s.start_line, s.end_line, s.signature FROM symbols s "
      "JOIN files f ON f.id = s.file_id ORDER BY 1, 5, 2, 3, 4",
      "SELECT f.rel_path, i.module, i.resolved_file_id IS NULL FROM imports i JOIN files f ON f.id = i.file_id "
      "ORDER BY 1, 2",
      "SELECT f.rel_path, i.child, i.parent FROM inherits i JOIN files f ON f.id = i.file_id ORDER BY 1, 2, 3",
      "SELECT file, line, content FROM fts ORDER BY 1, 2",
      "SELECT rel_path, lang, reason FROM parse_issues ORDER BY 1",
      "SELECT type, name FROM sqlite_master ORDER BY 1, 2",
  };
  const auto all = [&] { return q_all(queries); };
  const auto first = all();
  ASSERT_EQ(first[4].size(), 10u);
  // The names the first scan counted take their ids in name order, as those
  // a later scan fills from the stored definitions.
  const std::string names = "SELECT id, name, defs FROM def_names ORDER BY id";
  const auto counted_names = q(names);
  ASSERT_EQ(counted_names.size(), 6u);
  scan(true);
  EXPECT_EQ(all(), first);
  EXPECT_EQ(q(names), counted_names);
  // The full-text rows follow the new file ids.
  EXPECT_EQ(q("SELECT COUNT(*) FROM fts WHERE (rowid >> 22) NOT IN (SELECT id FROM files)"), (Rows{{"0"}}));

  // Too large now: its earlier rows stay, with an issue row beside them; a
  // vanished file loses its rows.
  std::string big = "package big\nfunc Big() {}\n";
  big += std::string(kMaxFileBytes, ' ');
  write(project / "big.go", big);
  fs::remove(project / "gone.rs");
  scan(true);
  auto expected = first;
  std::erase_if(expected[0], [](const auto& r) { return r[0] == "gone.rs"; });
  std::erase_if(expected[1], [](const auto& r) { return r[0] == "gone.rs"; });
  std::erase_if(expected[4], [](const auto& r) { return r[0] == "gone.rs"; });
  expected[5] = {{"big.go", "go", "too_large"}};
  EXPECT_EQ(all(), expected);
  EXPECT_EQ(q("SELECT COUNT(*) FROM fts WHERE (rowid >> 22) NOT IN (SELECT id FROM files)"), (Rows{{"0"}}));
  EXPECT_EQ(q("SELECT rowid FROM fts WHERE fts MATCH '\"func Big\"'").size(), 1u);
  EXPECT_EQ(q("PRAGMA user_version"), (Rows{{"5"}}));
}

// Large files are parsed ahead of the rest, yet the files are written in the
// walk's order: their ids follow it, and so does every row, as with one
// parsing thread that takes the files strictly one after another.
TEST_F(ScanEdges, LargeFilesParsedFirstKeepTheWalkOrder) {
  ParserPool four{4};
  const fs::path alone = home.dir / "alone";
  for (const fs::path& root : {project, alone})
    for (int i = 0; i < 40; ++i) {
      std::string text = fmt::format("int small_{}(void) {{ return {}; }}\n", i, i);
      // Every tenth file is large, the later ones larger.
      if (i % 10 == 3)
        for (int k = 0; text.size() < (std::size_t{256} << 10) + std::size_t(i) * 4096; ++k)
          text += fmt::format("int large_{}_{}(int a) {{ return a + {}; }}\n", i, k, k);
      write(root / fmt::format("d{}", i % 3) / fmt::format("f{}.c", i), text);
    }
  auto listing = list_for_scan(project);
  ASSERT_TRUE(listing) << listing.error();
  Rows walked;
  for (const auto& file : listing->files) walked.push_back({file.rel});
  auto counts = index_full_scan(four, project.string(), false);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(q("SELECT rel_path FROM files ORDER BY id"), walked);

  ParserPool one{1};
  ASSERT_TRUE(index_full_scan(one, alone.string(), false));
  for (const char* sql : {"SELECT id, rel_path FROM files ORDER BY id",
                          "SELECT id, file_id, name, kind, start_line FROM symbols ORDER BY id",
                          "SELECT rowid, file, line, content FROM fts ORDER BY rowid"})
    EXPECT_EQ(q(sql), rows(db_path(alone.string()), sql)) << sql;
}

// A forced scan killed while it writes leaves an intact database with the
// rows of the scan before it (the files did not change, so a scan that got to
// its end stores the same rows): a scan whose writer alone fills the
// full-text table, and one with more text that fills it on shards, whose
// scratch files the next scan removes.
TEST_F(ScanEdges, AForcedScanKilledMidwayLeavesTheEarlierRows) {
  for (const std::size_t padding : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE(padding);
    for (int i = 0; i < 1500; ++i) {
      std::string text;
      for (int k = 0; k < 40; ++k)
        text += fmt::format("export function f{}_{}(a: number) {{ return g(a); }}{:>{}}\n", i, k, "", padding);
      write(project / fmt::format("d{}", i / 100) / fmt::format("f{}.ts", i), text);
      touch_later(project / fmt::format("d{}", i / 100) / fmt::format("f{}.ts", i));
    }
    scan();
    const std::vector<std::string> queries = {
        "SELECT rel_path, mtime_ms, lang FROM files ORDER BY 1",
        "SELECT COUNT(*), SUM(start_line), COUNT(DISTINCT name) FROM symbols",
        "SELECT COUNT(*), SUM(line), SUM(LENGTH(content)) FROM fts",
        "SELECT COUNT(*) FROM fts WHERE fts MATCH 'f1499_39'",
        "SELECT type, name FROM sqlite_master ORDER BY 1, 2",
    };
    const auto all = [&] { return q_all(queries); };
    const auto before = all();
    ASSERT_EQ(before[3], (Rows{{"1"}}));

    const fs::path wal = fs::path(db_path(project.string())).replace_extension(".db-wal");
    const std::string exe = KOVRA_EXE, project_text = project.string();
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("--index-scan"),
                               const_cast<char*>("--project"), const_cast<char*>(project_text.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Kill it once its transaction has written part of the new rows.
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
      std::error_code ec;
      if (fs::file_size(wal, ec) > (4u << 20) && !ec) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // With more text it was killed while it filled its shards.
    EXPECT_EQ(fs::exists(FtsShards::shard_path(db_path(project.string()), 0)), padding > 0);
    EXPECT_EQ(q("PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(all(), before);
    // The next scan works on it as usual.
    scan(true);
    EXPECT_EQ(all(), before);
    for (const auto& entry : fs::directory_iterator(db_path(project.string()).parent_path()))
      EXPECT_EQ(entry.path().filename().string().find(".shard-"), std::string::npos) << entry.path();
  }
}

// The name index of definitions, row ids and trigram records included.
const std::vector<std::string> name_index_queries = {
    "SELECT id, name, defs FROM def_names ORDER BY id",
    "SELECT kind, name, defs FROM def_name_kinds ORDER BY kind, name",
    "SELECT name FROM def_name_grams WHERE def_name_grams MATCH '\"S3_\"' ORDER BY name",
    "SELECT id, hex(block) FROM def_name_grams_data ORDER BY id",
    "SELECT segid, hex(term), pgno FROM def_name_grams_idx ORDER BY segid, term",
    "SELECT id, hex(sz) FROM def_name_grams_docsize ORDER BY id",
    "SELECT k, v FROM def_name_grams_config ORDER BY k",
};

// The statistics of the index at `db` as stored, and as a full ANALYZE of
// it writes them.
std::pair<Rows, Rows> stats_and_full_analyze(const fs::path& db) {
  const std::string sql = "SELECT tbl, idx, stat, typeof(stat) FROM sqlite_stat1 ORDER BY 1, 2";
  const Rows stored = rows(db, sql);
  auto conn = core::sqlite::Database::open(db.string());
  EXPECT_TRUE(conn);
  if (!conn) return {stored, {}};
  EXPECT_TRUE(conn->exec("ANALYZE"));
  return {stored, rows(*conn, sql)};
}

// A fresh full-text table filled on the shards' threads holds what the
// writer alone writes: the same rows, the same matches in the same order
// with the same ranks, a table FTS5 itself finds sound, and one that later
// updates and forced scans keep as the writer's.
TEST_F(ScanEdges, ShardedFullTextAnswersAsTheWriterAlone) {
  ParserPool four{4};
  const fs::path alone = home.dir / "alone";
  const auto plant = [&](const fs::path& root) {
    for (int i = 0; i < 90; ++i) {
      std::string text = fmt::format("// file {} 数据 ÄÖÜ\r\n\n  \nint f{}(int a) {{ return a + {}; }}\n", i, i, i);
      for (int k = 0; k < i % 7 + 1; ++k) text += fmt::format("struct S{}_{} {{ int value_{}; }};\nx\n", i, k, k);
      if (i % 3 == 0) text += "static int shared_counter = 0; // shared_counter shared_counter\n";
      // Rows of few characters, and rows the tokenizer stops in at a NUL.
      if (i % 4 == 0) text += std::string("\t\xc3\xa9" "a\nabc\nx\0yz w\n\0abcdef\nab\0\n", 28);
      write(root / fmt::format("d{}", i % 5) / fmt::format("f{}.{}", i, i % 2 ? "c" : "ts"), text);
    }
    // Long files: their rows go to the index in batches and a rest.
    for (int lines : {64, 101}) {
      std::string text;
      for (int k = 0; k < lines; ++k) text += fmt::format("export const long_{}_{} = shared_counter + {};\n", lines, k, k);
      write(root / fmt::format("long{}.ts", lines), text);
    }
  };
  plant(project);
  plant(alone);
  const auto scan_both = [&](bool force) {
    auto sharded = index_full_scan(four, project.string(), force, 0);
    ASSERT_TRUE(sharded) << sharded.error();
    auto single = index_full_scan(four, alone.string(), force, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(*sharded, *single);
  };
  const std::vector<std::string> matches = {"shared_counter", "return", "数据", "äöü", "S3_", "int", "zzz", "f8"};
  const auto compare = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const fs::path a = db_path(project.string()), b = db_path(alone.string());
    const std::string all = "SELECT rowid, content, file, line FROM fts ORDER BY rowid";
    EXPECT_EQ(rows(a, all), rows(b, all));
    EXPECT_GT(rows(a, all).size(), 500u);
    for (const auto& m : matches) {
      const std::string sql = fmt::format(
          "SELECT rowid, file, line, printf('%.9g', bm25(fts)) FROM fts WHERE fts MATCH '\"{}\"' ORDER BY rank", m);
      EXPECT_EQ(rows(a, sql), rows(b, sql)) << m;
    }
    // The definition names, each with its count, and their trigram index,
    // down to its records.
    for (const auto& sql : name_index_queries) EXPECT_EQ(rows(a, sql), rows(b, sql)) << sql;
    EXPECT_FALSE(rows(a, "SELECT name FROM def_name_grams WHERE def_name_grams MATCH '\"S3_\"'").empty());
    {
      auto db = core::sqlite::Database::open(a.string());
      ASSERT_TRUE(db);
      for (const char* table : {"fts", "def_name_grams"}) {
        auto check = db->exec(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('integrity-check', 1)", table));
        EXPECT_TRUE(check) << table << ": " << (check ? "" : check.error());
      }
    }
    const auto [stored, analyzed] = stats_and_full_analyze(a);
    EXPECT_EQ(stored, analyzed);
    // No scratch file stays beside the index.
    for (const auto& entry : fs::directory_iterator(a.parent_path()))
      EXPECT_EQ(entry.path().filename().string().find(".shard-"), std::string::npos) << entry.path();
  };
  // A scan killed earlier left a shard behind.
  const fs::path leftover = FtsShards::shard_path(db_path(project.string()), 5);
  write(leftover, "not a database");
  scan_both(false);
  EXPECT_FALSE(fs::exists(leftover));
  compare("first scan");
  // Each of the four shards gave its one segment.
  const std::string segments = "SELECT COUNT(DISTINCT segid) FROM fts_idx";
  EXPECT_EQ(rows(db_path(project.string()), segments), (Rows{{core::fts5::layout_known() ? "4" : "1"}}));
  EXPECT_EQ(rows(db_path(alone.string()), segments), (Rows{{"1"}}));
  EXPECT_EQ(rows(db_path(project.string()), "SELECT COUNT(*) FROM fts WHERE fts MATCH '\"shared_counter\"'"),
            (Rows{{"195"}}));

  // Updates on top of the merged segments: an edited, a new and a removed file.
  for (const fs::path& root : {project, alone}) {
    write(root / "d1" / "f1.c", "int edited_one(void) { return shared_counter; }\n");
    touch_later(root / "d1" / "f1.c");
    write(root / "d9" / "new.ts", "export const fresh_value = 'shared_counter';\n");
    fs::remove(root / "d2" / "f2.ts");
  }
  scan_both(false);
  compare("update");
  // Too large now: a forced scan keeps its earlier rows beside the shards'.
  // Another file went: its rows and names go.
  for (const fs::path& root : {project, alone}) {
    write(root / "d3" / "f3.c", "int f3_kept;\n" + std::string(kMaxFileBytes, ' '));
    touch_later(root / "d3" / "f3.c");
    fs::remove(root / "d3" / "f33.c");
  }
  scan_both(true);
  compare("forced scan");
  EXPECT_EQ(rows(db_path(project.string()), "SELECT line FROM fts WHERE fts MATCH '\"int f3(int\"'"), (Rows{{"4"}}));
}

// The stored rows are the parser's, in its order, under ids counted up from
// 1 file after file, with the full-text rows of each line, for files of
// every row count around the writer's statements of many rows, whether the
// writer fills the full-text table alone or with the shards.
TEST_F(ScanEdges, RowsKeepTheParsersOrderAndIds) {
  // Files of 0 to 70 imports, inheritance pairs, functions and lines.
  for (int n = 0; n <= 70; ++n) {
    std::string text;
    for (int k = 0; k < n; ++k) text += fmt::format("import m{0}_{1} from './m{1}';\n", n, k);
    for (int k = 0; k < n; ++k) text += fmt::format("class C{0}_{1} extends B{1} {{}}\n", n, k);
    write(project / fmt::format("f{}.ts", n), text);
    text.clear();
    for (int k = 0; k < n; ++k) text += fmt::format("def f{0}_{1}(): pass  # line {1} of {0}\n", n, k);
    write(project / fmt::format("lines{}.py", n), text);
  }
  parse::ParserCache cache;
  std::set<std::size_t> tag_counts, import_counts, inherit_counts, line_counts;
  for (const std::uint64_t shard_min : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(shard_min);
    remove_db_files(db_path(project.string()));
    ASSERT_TRUE(index_full_scan(pool, project.string(), false, shard_min));
    Rows symbols, imports, inherits, lines;
    for (const auto& file : q("SELECT id, rel_path FROM files ORDER BY id")) {
      std::ifstream in(project / file[1], std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      const auto parsed = parse::parse_source(cache, file_extension(file[1]), text);
      ASSERT_TRUE(parsed) << file[1];
      for (const auto& t : parsed->tags)
        symbols.push_back({std::to_string(symbols.size() + 1), file[0], t.name, t.kind, t.is_def ? "1" : "0",
                           std::to_string(t.start_line), std::to_string(t.end_line), t.signature});
      for (const auto& m : parsed->imports) imports.push_back({std::to_string(imports.size() + 1), file[0], m});
      for (const auto& p : parsed->inherits)
        inherits.push_back({std::to_string(inherits.size() + 1), file[0], p.child, p.parent});
      const std::size_t before = lines.size();
      ASSERT_TRUE(for_each_fts_line(text, [&](std::int64_t line, std::string_view content) -> Status {
        lines.push_back({std::to_string((std::stoll(file[0]) << kFtsLineBits) | line), std::string(content), file[1],
                         std::to_string(line)});
        return {};
      }));
      tag_counts.insert(parsed->tags.size());
      import_counts.insert(parsed->imports.size());
      inherit_counts.insert(parsed->inherits.size());
      line_counts.insert(lines.size() - before);
    }
    EXPECT_EQ(q("SELECT * FROM symbols ORDER BY id"), symbols);
    EXPECT_EQ(q("SELECT id, file_id, module FROM imports ORDER BY id"), imports);
    EXPECT_EQ(q("SELECT * FROM inherits ORDER BY id"), inherits);
    EXPECT_EQ(q("SELECT rowid, content, file, line FROM fts ORDER BY rowid"), lines);
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts WHERE fts MATCH '\"line 32 of 33\"'"), (Rows{{"1"}}));
  }
  // Row counts of none, one, and about one and two statements' worth.
  for (const auto* counts : {&tag_counts, &import_counts, &inherit_counts, &line_counts})
    for (const std::size_t n : {0, 1, 2, 31, 32, 33, 63, 64, 65}) EXPECT_TRUE(counts->contains(n)) << n;
}

// Two fresh scans of one index at once (the program's and `kovra
// --index-scan`): the second leaves the first one's shard files alone and
// fills its table with the writer alone.
TEST_F(ScanEdges, ASecondScanLeavesTheShardsOfTheFirst) {
  for (int i = 0; i < 20; ++i) write(project / fmt::format("f{}.ts", i), fmt::format("export const v{} = {};\n", i, i));
  const fs::path file = db_path(project.string());
  auto first_db = open_db(file);
  ASSERT_TRUE(first_db) << first_db.error();
  auto first = FtsShards::start(first_db->db, file, 2);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  const fs::path shard = FtsShards::shard_path(file, 0);
  ASSERT_TRUE(fs::exists(shard));
  EXPECT_TRUE(FtsShards::in_use(shard));
  EXPECT_FALSE(FtsShards::in_use(file));
  // The definitions' scratch file goes under the same lock.
  auto rows = RowShard::start(first_db->db, **first);
  ASSERT_TRUE(rows) << rows.error();
  const fs::path rows_file = FtsShards::rows_path(file), names_file = FtsShards::names_path(file);
  for (const fs::path& f : {rows_file, names_file}) {
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(FtsShards::in_use(f)) << f;
  }

  auto second_db = open_db(file);
  ASSERT_TRUE(second_db) << second_db.error();
  auto second = FtsShards::start(second_db->db, file, 2);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  auto counts = index_full_scan(pool, project.string(), true, 0);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->first, 20u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM fts WHERE fts MATCH '\"v19 = 19\"'"), (Rows{{"1"}}));
  EXPECT_TRUE(fs::exists(shard));

  EXPECT_TRUE(fs::exists(rows_file));
  EXPECT_TRUE(fs::exists(names_file));

  // Once the first is done, its files are gone and the next scan may shard.
  rows->reset();
  first->reset();
  for (const fs::path& f : {shard, rows_file, names_file}) {
    EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_FALSE(FtsShards::in_use(f)) << f;
  }
  auto third = FtsShards::start(second_db->db, file, 2);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(*third);
}

// A first scan whose definitions or their names cannot go to their scratch
// file fails without leaving an index; the next one, with the way clear,
// succeeds.
TEST_F(ScanEdges, AFirstScanWithoutItsDefinitionScratchFails) {
  for (int i = 0; i < 20; ++i) write(project / fmt::format("f{}.ts", i), fmt::format("export function v{}() {{}}\n", i));
  const fs::path file = db_path(project.string());
  for (const fs::path& scratch : {FtsShards::rows_path(file), FtsShards::names_path(file)}) {
    SCOPED_TRACE(scratch.filename().string());
    fs::remove(file);
    write(scratch / "in the way", "x");
    EXPECT_FALSE(index_full_scan(pool, project.string(), false, 0));
    EXPECT_FALSE(fs::exists(file));
    fs::remove_all(scratch);
    auto counts = index_full_scan(pool, project.string(), false, 0);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->first, 20u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM symbols WHERE name = 'v19' AND is_def = 1"), (Rows{{"1"}}));
    EXPECT_EQ(q("SELECT defs FROM def_names WHERE name = 'v19'"), (Rows{{"1"}}));
  }
}

// The build files beside the index at `target`, by name.
std::vector<std::string> builds_of(const fs::path& target) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(target.parent_path()))
    if (entry.path().filename().string().starts_with(target.filename().string() + ".building-"))
      out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// `kovra --index-scan` of `project`, let run until its build file beside
// `target` holds its schema; the child's pid and the build's path.
std::pair<pid_t, fs::path> spawn_scan_until_built(const fs::path& project, const fs::path& target) {
  const std::string exe = KOVRA_EXE, project_text = project.string();
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("--index-scan"),
                             const_cast<char*>("--project"), const_cast<char*>(project_text.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const fs::path build = target.string() + fmt::format(".building-{}-0", pid);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    std::error_code ec;
    if (fs::file_size(build, ec) > 0 && !ec) return {pid, build};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the scan ended before its build file was seen";
  return {pid, build};
}

class FirstScan : public ScanEdges {
 protected:
  fs::path target = db_path(project.string());

  // Enough text for the full-text shards, and a scan that lasts a while.
  void plant_large() {
    for (int i = 0; i < 1500; ++i) {
      std::string text;
      for (int k = 0; k < 40; ++k)
        text += fmt::format("export function f{}_{}(a: number) {{ return g(a); }}{:>100}\n", i, k, "");
      write(project / fmt::format("d{}", i / 100) / fmt::format("f{}.ts", i), text);
    }
  }
  const std::vector<std::string> large_queries = {
      "SELECT rel_path, mtime_ms, lang FROM files ORDER BY 1",
      "SELECT COUNT(*), SUM(start_line), COUNT(DISTINCT name) FROM symbols",
      "SELECT COUNT(*), SUM(line), SUM(LENGTH(content)) FROM fts",
      "SELECT COUNT(*) FROM fts WHERE fts MATCH 'f1499_39'",
      "PRAGMA journal_mode",
  };
};

// The first scan of a project builds its index beside its place and moves
// it there: the same index, row for row, as a scan into an empty index
// file, with the full-text table filled by the writer alone or on shards.
TEST_F(FirstScan, BuildsTheIndexAScanIntoAnEmptyOneWrites) {
  const fs::path alone = home.dir / "alone";
  for (const fs::path& root : {project, alone}) {
    write(root / "a.py", "import os\nclass A(Base):\n    def run(self):\n        return os.sep\n");
    write(root / "b.ts", "import { A } from './a';\nimport { c } from './lib/c';\nexport class B extends A {}\n");
    write(root / "lib" / "c.ts", "export function c() { return 'shared_counter'; }\n");
    for (int i = 0; i < 30; ++i)
      write(root / fmt::format("d{}", i % 4) / fmt::format("f{}.c", i),
            fmt::format("struct S{} {{ int shared_counter; }};\nint f{}(int a) {{ return a + {}; }}\n", i, i, i));
    write(root / "big.go", "package big\n" + std::string(kMaxFileBytes, ' '));
  }
  const fs::path ordinary = db_path(alone.string());
  const std::vector<std::string> queries = {
      "SELECT id, rel_path, lang FROM files ORDER BY 1",
      "SELECT * FROM symbols ORDER BY 1",
      "SELECT * FROM imports ORDER BY 1",
      "SELECT * FROM inherits ORDER BY 1",
      "SELECT rowid, content, file, line FROM fts ORDER BY rowid",
      "SELECT rowid, printf('%.9g', bm25(fts)) FROM fts WHERE fts MATCH '\"shared_counter\"' ORDER BY rank",
      "SELECT * FROM parse_issues ORDER BY 1",
      "SELECT key FROM meta",
      "SELECT type, name, sql FROM sqlite_master ORDER BY 1, 2",
      "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY 1, 2",
      "PRAGMA user_version",
      "PRAGMA page_size",
      "PRAGMA journal_mode",
      "PRAGMA integrity_check",
  };
  for (const std::uint64_t shard_min : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(shard_min);
    remove_db_files(target);
    remove_db_files(ordinary);
    ASSERT_TRUE(open_db(ordinary));  // an empty index file is there
    auto built = index_full_scan(pool, project.string(), false, shard_min);
    ASSERT_TRUE(built) << built.error();
    auto scanned = index_full_scan(pool, alone.string(), false, shard_min);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ(*built, *scanned);
    EXPECT_EQ(q("SELECT COUNT(*) FROM imports WHERE resolved_file_id IS NOT NULL"), (Rows{{"2"}}));
    for (const auto& sql : queries) EXPECT_EQ(q(sql), rows(ordinary, sql)) << sql;
    for (const auto& sql : name_index_queries) EXPECT_EQ(q(sql), rows(ordinary, sql)) << sql;
    // The statistics are those of a full ANALYZE.
    const auto [stored, analyzed] = stats_and_full_analyze(target);
    EXPECT_EQ(stored, analyzed);
    EXPECT_FALSE(stored.empty());
    auto db = core::sqlite::Database::open(target.string());
    ASSERT_TRUE(db);
    auto check = db->exec("INSERT INTO fts (fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(check) << (check ? "" : check.error());
    EXPECT_EQ(builds_of(target), std::vector<std::string>{});
  }
  // Later scans and updates go into the index as into any other.
  write(project / "lib" / "c.ts", "export function c2() { return 1; }\n");
  touch_later(project / "lib" / "c.ts");
  scan();
  EXPECT_EQ(q("SELECT COUNT(*) FROM symbols WHERE name = 'c2'"), (Rows{{"1"}}));
}

// A scan that finds its place taken when its build is done leaves the index
// there as it is and scans into it; the other scan, meanwhile, left the build
// file of the first alone.
TEST_F(FirstScan, NeverReplacesAnIndexThatAppearedMeanwhile) {
  write(project / "a.ts", "export const a = 1;\n");
  {
    auto build = IndexBuild::start(target);
    ASSERT_TRUE(build) << build.error();
    auto db = build->open();
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->db.exec("INSERT INTO meta (key, value) VALUES ('marker', 'build')"));
    EXPECT_EQ(scan().first, 1u);
    EXPECT_TRUE(fs::exists(build->path()));
    const std::uint64_t inode = inode_of(target);
    auto published = build->publish(std::move(*db));
    ASSERT_TRUE(published) << published.error();
    EXPECT_FALSE(*published);
    EXPECT_EQ(inode_of(target), inode);
    EXPECT_EQ(q("SELECT key FROM meta"), (Rows{{"last_scan_ms"}}));
    EXPECT_EQ(builds_of(target), std::vector<std::string>{});
  }

  // The same between two processes: `kovra --index-scan` held while another
  // scan moves its index into place ends by scanning into that index.
  remove_db_files(target);
  plant_large();
  const auto [pid, build] = spawn_scan_until_built(project, target);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  scan();
  EXPECT_TRUE(fs::exists(build));
  const std::uint64_t inode = inode_of(target);
  const auto before = q_all(large_queries);
  ASSERT_EQ(before[3], (Rows{{"1"}}));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  EXPECT_EQ(inode_of(target), inode);
  EXPECT_EQ(q_all(large_queries), before);
  EXPECT_EQ(builds_of(target), std::vector<std::string>{});
}

// A first scan killed while it builds leaves no index, so nothing reads a
// part of one; the next scan removes the build it left and makes the index.
TEST_F(FirstScan, KilledWhileBuildingLeavesNoIndex) {
  plant_large();
  const auto [pid, build] = spawn_scan_until_built(project, target);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(fs::exists(build));
  // As a kill in the switch to WAL leaves it.
  write(build.string() + "-wal", "");
  // Not a build file: left alone.
  write(target.string() + ".building-notes", "");
  scan();
  EXPECT_EQ(builds_of(target), std::vector<std::string>{target.filename().string() + ".building-notes"});
  EXPECT_EQ(q("SELECT COUNT(*) FROM files"), (Rows{{"1500"}}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM fts WHERE fts MATCH 'f1499_39'"), (Rows{{"1"}}));
}

// Files that steer a scan (ignore files, tsconfig.json) come from the
// repository: a FIFO, a device, a link out of the project or an oversized one
// is a parse issue of the project, and the scan finishes in bounded memory.
TEST(ScanHostileFiles, SteeringFilesThatCannotBeReadBecomeIssues) {
  enum class Plant { fifo, dev_zero, outside_link, oversized };
  struct Case {
    const char* name;
    Plant plant;
    const char* reason;
  };
  const Case cases[] = {
      {".gitignore", Plant::fifo, "read_failed"},          {".gitignore", Plant::dev_zero, "read_failed"},
      {".ignore", Plant::fifo, "read_failed"},             {".ignore", Plant::dev_zero, "read_failed"},
      {"tsconfig.json", Plant::fifo, "read_failed"},       {"tsconfig.json", Plant::dev_zero, "read_failed"},
      {".gitignore", Plant::outside_link, "read_failed"},  {"tsconfig.json", Plant::outside_link, "read_failed"},
      {".ignore", Plant::oversized, "too_large"},          {"jsconfig.json", Plant::oversized, "too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, static_cast<int>(c.plant)));
    IndexHome home;
    const fs::path project = home.project();
    write(project / "a.ts", "export function a() {}\n");
    write(project / "sub" / "b.ts", "export function b() {}\n");
    test::run_ok({"git", "init", "-q"}, project);
    // Each hostile file sits below the root too, where the walk meets it.
    for (const fs::path& at : {project / c.name, project / "sub" / c.name}) {
      if (at.parent_path() != project && c.name[0] != '.') continue;
      switch (c.plant) {
        case Plant::fifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
          break;
        case Plant::dev_zero:
          fs::create_symlink("/dev/zero", at);
          break;
        case Plant::outside_link:
          write(home.dir / "outside" / c.name, "a.ts\n{\"compilerOptions\":{}}\n");
          fs::create_symlink(home.dir / "outside" / c.name, at);
          break;
        case Plant::oversized:
          write(at, "# " + std::string(walk::kMaxConfigFileBytes, 'x') + "\na.ts\n");
          break;
      }
    }
    const auto run = kovra::test::run_measured({KOVRA_EXE, "--index-scan", "--project", project.string()},
                                        std::chrono::seconds(60));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_LT(run.peak_rss_kib, kScanMemoryBoundKib);
    const fs::path db = db_path(project.string());
    EXPECT_EQ(rows(db, "SELECT rel_path FROM files ORDER BY 1"), (Rows{{"a.ts"}, {"sub/b.ts"}}));
    const std::string ext = file_extension(c.name);
    Rows issues = {{c.name, ext, c.reason}};
    if (c.name[0] == '.') issues.push_back({fmt::format("sub/{}", c.name), ext, c.reason});
    EXPECT_EQ(rows(db, "SELECT rel_path, lang, reason FROM parse_issues ORDER BY 1"), issues);

    // Once the file is an ordinary one, the next scan drops the issues.
    for (const fs::path& at : {project / c.name, project / "sub" / c.name}) {
      std::error_code ec;
      if (fs::remove(at, ec)) write(at, "\n");
    }
    ParserPool pool(1);
    ASSERT_TRUE(index_full_scan(pool, project.string(), false));
    EXPECT_EQ(rows(db, "SELECT rel_path FROM parse_issues"), Rows{});
  }
}

// Scans `listing` of `project`: only kept.ts is indexed, nothing of the
// outside secret reaches the full-text rows, and `failed` are read failures.
void expect_swaps_read_failed(const fs::path& project, ScanListing listing, const Rows& failed) {
  ParserPool pool(1);
  auto counts = index_listing(pool, project.string(), false, std::move(listing));
  ASSERT_TRUE(counts) << counts.error();
  const fs::path db = db_path(project.string());
  EXPECT_EQ(rows(db, "SELECT rel_path FROM files ORDER BY 1"), (Rows{{"kept.ts"}}));
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM fts WHERE content LIKE '%PRIVATE%'"), (Rows{{"0"}}));
  EXPECT_EQ(rows(db, "SELECT rel_path, lang, reason FROM parse_issues ORDER BY 1"), failed);
}

// A listed file may be something else by the time the scan reads it: a link
// to a file outside the project is not followed and a FIFO is not waited on;
// either is a read failure of that file.
TEST(ScanHostileFiles, AListedFileSwappedBeforeItIsReadIsAReadFailure) {
  IndexHome home;
  const fs::path project = home.project();
  const fs::path secret = home.dir / "home" / ".ssh" / "id_rsa";
  write(secret, "const stolen = 'PRIVATE KEY 4f2a';\n");
  write(project / "linked.ts", "export const linked = 1;\n");
  write(project / "piped.ts", "export const piped = 1;\n");
  write(project / "kept.ts", "export const kept = 1;\n");
  auto listing = list_for_scan(project);
  ASSERT_TRUE(listing) << listing.error();
  fs::remove(project / "linked.ts");
  fs::create_symlink(secret, project / "linked.ts");
  fs::remove(project / "piped.ts");
  ASSERT_EQ(::mkfifo((project / "piped.ts").c_str(), 0644), 0);

  expect_swaps_read_failed(project, std::move(*listing),
                           Rows{{"linked.ts", "ts", "read_failed"}, {"piped.ts", "ts", "read_failed"}});
}

// A listed folder swapped for a link to an outside folder holding files of
// the same names: nothing is read through it.
TEST(ScanHostileFiles, AListedFolderSwappedForALinkIsNotReadThrough) {
  IndexHome home;
  const fs::path project = home.project();
  const fs::path outside = home.dir / "home" / ".ssh";
  write(outside / "key.ts", "const stolen = 'PRIVATE KEY 4f2a';\n");
  write(project / "src" / "key.ts", "export const key = 1;\n");
  write(project / "kept.ts", "export const kept = 1;\n");
  auto listing = list_for_scan(project);
  ASSERT_TRUE(listing) << listing.error();
  fs::remove_all(project / "src");
  fs::create_symlink(outside, project / "src");

  expect_swaps_read_failed(project, std::move(*listing), Rows{{"src/key.ts", "ts", "read_failed"}});
}

// A link that stays inside the project is read like the file it names.
TEST(ScanHostileFiles, AnIgnoreFileLinkedWithinTheProjectApplies) {
  IndexHome home;
  const fs::path project = home.project();
  write(project / "a.ts", "export function a() {}\n");
  write(project / "skip.ts", "export function s() {}\n");
  write(project / "conf" / "ignore-list", "skip.ts\n");
  test::run_ok({"git", "init", "-q"}, project);
  fs::create_symlink("conf/ignore-list", project / ".gitignore");
  ParserPool pool(1);
  ASSERT_TRUE(index_full_scan(pool, project.string(), false));
  const fs::path db = db_path(project.string());
  EXPECT_EQ(rows(db, "SELECT rel_path FROM files ORDER BY 1"), (Rows{{"a.ts"}}));
  EXPECT_EQ(rows(db, "SELECT rel_path FROM parse_issues"), Rows{});
}

TEST_F(ScanEdges, AProjectBelowAFolderNamedDistIsIndexed) {
  project = home.dir / "dist" / "app";
  write(project / "main.py", "def main():\n  pass\n");
  write(project / "out" / "gen.py", "def gen():\n  pass\n");
  EXPECT_EQ(scan(), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
}

// Every scan resolves all imports again: a target that is gone or no longer
// named by an alias is cleared, a moved one is found at its new path, and a
// file whose many missing imports outgrow the lookups one by one still
// resolves the import that has a file.
TEST_F(ScanEdges, ImportTargetsFollowTheTreeOnEveryScan) {
  write(project / "tsconfig.json", R"({"compilerOptions": {"paths": {"~/*": ["src/*"]}}})");
  write(project / "a.ts", "import { b } from './b';\nimport { c } from '~/c';\nimport * as React from 'react';\n");
  write(project / "b.ts", "export const b = 1;\n");
  write(project / "src" / "c.ts", "export const c = 1;\n");
  std::string many;
  for (int i = 0; i < 300; ++i) many += fmt::format("import {{ m{0} }} from './missing/m{0}';\n", i);
  many += "import { b } from './b';\n";
  write(project / "many.ts", many);
  const std::string targets =
      "SELECT f.rel_path, i.module, COALESCE(r.rel_path, 'NULL') FROM imports i JOIN files f ON f.id = i.file_id "
      "LEFT JOIN files r ON r.id = i.resolved_file_id WHERE i.module NOT LIKE './missing/%' ORDER BY 1, 2";
  scan();
  EXPECT_EQ(q(targets), (Rows{{"a.ts", "./b", "b.ts"},
                              {"a.ts", "react", "NULL"},
                              {"a.ts", "~/c", "src/c.ts"},
                              {"many.ts", "./b", "b.ts"}}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM imports WHERE module LIKE './missing/%' AND resolved_file_id IS NULL"),
            (Rows{{"300"}}));
  write(project / "tsconfig.json", "{}");
  fs::create_directories(project / "b");
  fs::rename(project / "b.ts", project / "b" / "index.ts");
  scan();
  EXPECT_EQ(q(targets), (Rows{{"a.ts", "./b", "b/index.ts"},
                              {"a.ts", "react", "NULL"},
                              {"a.ts", "~/c", "NULL"},
                              {"many.ts", "./b", "b/index.ts"}}));
  // Back as it was: a forced scan gives every file a new id.
  write(project / "tsconfig.json", R"({"compilerOptions": {"paths": {"~/*": ["src/*"]}}})");
  scan(true);
  EXPECT_EQ(q(targets), (Rows{{"a.ts", "./b", "b/index.ts"},
                              {"a.ts", "react", "NULL"},
                              {"a.ts", "~/c", "src/c.ts"},
                              {"many.ts", "./b", "b/index.ts"}}));
}

// The definition count is the number of rows with is_def = 1 whichever side
// is larger, around the sizes at which the count reads on.
TEST_F(ScanEdges, DefinitionCountsWithAnyShareOfReferences) {
  struct Case {
    int defs, calls;
  };
  for (const auto& c : std::vector<Case>{{0, 0}, {5000, 0}, {3, 9000}, {9000, 5000}, {4096, 4096}, {0, 12289}}) {
    std::string js;
    for (int i = 0; i < c.defs; ++i) js += fmt::format("function f{}() {{}}\n", i);
    for (int i = 0; i < c.calls; ++i) js += "g();\n";
    write(project / "code.js", js);
    touch_later(project / "code.js");
    const auto counts = scan();
    ASSERT_EQ(q("SELECT COUNT(*) FROM symbols WHERE is_def = 0"), (Rows{{std::to_string(c.calls)}}))
        << c.defs << " " << c.calls;
    EXPECT_EQ(counts.second, static_cast<std::uint64_t>(c.defs)) << c.defs << " " << c.calls;
  }
}

}  // namespace
}  // namespace kovra::index

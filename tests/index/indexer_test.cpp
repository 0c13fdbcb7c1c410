// The indexer's jobs and status: scans, updates of changed paths, removals,
// the thread's channel, and a helper-mode scan that meets a held write lock.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/sqlite.hpp"
#include "index/db.hpp"
#include "index/index_support.hpp"
#include "index/indexer.hpp"
#include "index/resolve.hpp"
#include "platform/run.hpp"

namespace kovra::index {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class Jobs : public ::testing::Test {
 protected:
  test::IndexHome home;
  fs::path project = home.project();
  std::string key = project.string();
  ParserPool pool{2};
  StatusTable table;

  void run(IndexJob job) { run_job(pool, table, job); }
  Rows q(const std::string& sql) { return test::rows(db_path(key), sql); }
};

TEST_F(Jobs, ScanStatusAndFailure) {
  write(project / "a.py", "def a():\n  pass\n");
  EXPECT_EQ(status_json(table.get(key)).dump(),
            R"({"indexing":false,"files":0,"symbols":0,"lastError":null,"updatedAt":0})");
  run(ScanJob{key, false});
  IndexStatus s = table.get(key);
  EXPECT_EQ(s.files, 1u);
  EXPECT_EQ(s.symbols, 1u);
  EXPECT_FALSE(s.lastError);
  EXPECT_GT(s.updatedAt, 0u);
  // A failing scan keeps the counts and records the failure; a good one clears it.
  fs::rename(project, home.dir / "moved");
  run(ScanJob{key, false});
  s = table.get(key);
  EXPECT_EQ(s.files, 1u);
  ASSERT_TRUE(s.lastError);
  EXPECT_FALSE(s.indexing);
  fs::rename(home.dir / "moved", project);
  run(ScanJob{key, false});
  EXPECT_FALSE(table.get(key).lastError);
}

TEST_F(Jobs, UpdateWithoutADatabaseDoesNothing) {
  write(project / "a.py", "def a():\n  pass\n");
  run(UpdateJob{key, {project / "a.py"}});
  EXPECT_FALSE(fs::exists(db_path(key)));
  std::lock_guard lock(table.mu);
  EXPECT_TRUE(table.entries.empty());
}

TEST_F(Jobs, UpdateReindexesAndForgetsExactSubtrees) {
  for (const char* rel : {"src/a_b/x.ts", "src/a_b/y/z.ts", "src/aXb/x.ts", "SRC/A_B/x.ts", "src/a_b.ts", "keep.ts"})
    write(project / rel, "export const v = 1;\n");
  run(ScanJob{key, false});
  ASSERT_EQ(table.get(key).files, 6u);
  fs::remove_all(project / "src" / "a_b");
  write(project / "keep.ts", "export function changed() {}\n");
  write(project / "new.ts", "export function added() {}\n");
  write(project / "notes.md", "# n\n");
  run(UpdateJob{key, {project / "src" / "a_b", project / "keep.ts", project / "new.ts", project / "notes.md", project / "src"}});
  EXPECT_EQ(q("SELECT rel_path FROM files ORDER BY 1"),
            (Rows{{"SRC/A_B/x.ts"}, {"keep.ts"}, {"new.ts"}, {"src/aXb/x.ts"}, {"src/a_b.ts"}}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM fts WHERE file LIKE 'src/a_b/%'"), (Rows{{"0"}}));
  EXPECT_EQ(q("SELECT name FROM symbols WHERE is_def = 1 AND name IN ('changed', 'added') ORDER BY 1"),
            (Rows{{"added"}, {"changed"}}));
  EXPECT_EQ(table.get(key).files, 5u);
}

// After every kind of update the imports point where resolving all of them
// again points them: files edited (the target and the importer, one and
// several in a job), a file that wins over another added and removed
// again, alias rules written, a folder gone.
TEST_F(Jobs, UpdatesLeaveTheImportTargetsOfAFullResolution) {
  write(project / "src/a.ts", "import { b } from './b';\nimport { c } from './c';\nexport const a = 1;\n");
  write(project / "src/b.ts", "export const b = 1;\n");
  write(project / "src/c.js", "export const c = 1;\n");
  write(project / "src/d.ts", "import { a } from './a';\nimport { b } from './b';\n");
  write(project / "lib/e.ts", "import { f } from './f';\nimport { d } from '../src/d';\n");
  write(project / "lib/f.ts", "export const f = 1;\n");
  run(ScanJob{key, false});
  const std::string targets =
      "SELECT f.rel_path, i.module, ifnull(t.rel_path, '-') FROM imports i JOIN files f ON f.id = i.file_id "
      "LEFT JOIN files t ON t.id = i.resolved_file_id ORDER BY 1, 2";
  auto target_of = [&](const std::string& importer, const std::string& module) {
    for (const auto& row : q(targets))
      if (row[0] == importer && row[1] == module) return row[2];
    return std::string("(no import)");
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> paths;
    std::string importer, module, target;
  };
  const std::vector<Step> steps = {
      {"target edited",
       [&] { write(project / "src/b.ts", "export const b = 2;\n"); },
       {"src/b.ts"},
       "src/a.ts",
       "./b",
       "src/b.ts"},
      {"importer edited",
       [&] { write(project / "src/a.ts", "import { b } from './b';\nimport { x } from './x';\n"); },
       {"src/a.ts"},
       "src/a.ts",
       "./x",
       "-"},
      {"both in one job",
       [&] {
         write(project / "src/d.ts", "import { a } from './a';\nimport { b } from './b';\nexport const d = 2;\n");
         write(project / "src/a.ts", "import { c } from './c';\nimport { b } from './b';\n");
       },
       {"src/d.ts", "src/a.ts"},
       "src/d.ts",
       "./a",
       "src/a.ts"},
      {"a file that wins added",
       [&] { write(project / "src/c.ts", "export const c = 3;\n"); },
       {"src/c.ts"},
       "src/a.ts",
       "./c",
       "src/c.ts"},
      {"and removed", [&] { fs::remove(project / "src/c.ts"); }, {"src/c.ts"}, "src/a.ts", "./c", "src/c.js"},
      {"alias rules written",
       [&] {
         write(project / "tsconfig.json", R"({"compilerOptions": {"paths": {"@/*": ["src/*"]}}})");
         write(project / "lib/f.ts", "import { b } from '@/b';\n");
       },
       {"lib/f.ts", "tsconfig.json"},
       "lib/f.ts",
       "@/b",
       "src/b.ts"},
      {"a file edited under them",
       [&] { write(project / "src/b.ts", "export const b = 4;\n"); },
       {"src/b.ts"},
       "lib/f.ts",
       "@/b",
       "src/b.ts"},
      {"a folder gone", [&] { fs::remove_all(project / "src"); }, {"src"}, "lib/e.ts", "../src/d", "-"},
  };
  for (const auto& step : steps) {
    step.change();
    std::vector<fs::path> paths;
    for (const auto& rel : step.paths) paths.push_back(project / rel);
    run(UpdateJob{key, paths});
    EXPECT_FALSE(table.get(key).lastError) << step.what;
    EXPECT_EQ(target_of(step.importer, step.module), step.target) << step.what;
    const Rows updated = q(targets);
    {
      auto db = core::sqlite::Database::open(db_path(key).string());
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("PRAGMA foreign_keys=ON"));
      ASSERT_TRUE(index_resolve_imports(*db, project));
    }
    EXPECT_EQ(updated, q(targets)) << step.what;
  }
}

TEST_F(Jobs, UpdateHonoursIgnoreRulesAndTheSizeLimit) {
  fs::create_directories(project);
  test::run_ok({"git", "init", "-q"}, project);
  write(project / ".gitignore", "gen/\n");
  write(project / "big.ts", "export const a = 1;\n");
  run(ScanJob{key, false});
  write(project / "gen" / "g.ts", "export const g = 1;\n");
  write(project / "big.ts", std::string(kMaxFileBytes + 1, ' '));
  run(UpdateJob{key, {project / "gen" / "g.ts", project / "big.ts"}});
  EXPECT_EQ(q("SELECT rel_path FROM files"), (Rows{{"big.ts"}}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM parse_issues"), (Rows{{"0"}}));
  run(ScanJob{key, false});
  EXPECT_EQ(q("SELECT rel_path, reason FROM parse_issues"), (Rows{{"big.ts", "too_large"}}));
}

// A changed path that is a link by the time the update reads it is skipped
// like an unreadable file, wherever the link points: out of the project, or
// at a file of it that the walk never indexes.
TEST_F(Jobs, UpdateNeverReadsThroughALink) {
  write(project / "a.ts", "export const a = 1;\n");
  write(project / ".env", "const token = 'SECRET 9c1e';\n");
  write(home.dir / "outside" / "key", "const key = 'SECRET 77d0';\n");
  run(ScanJob{key, false});
  fs::remove(project / "a.ts");
  fs::create_symlink(home.dir / "outside" / "key", project / "a.ts");
  fs::create_symlink(".env", project / "b.ts");
  run(UpdateJob{key, {project / "a.ts", project / "b.ts"}});
  EXPECT_FALSE(table.get(key).lastError);
  EXPECT_EQ(q("SELECT COUNT(*) FROM fts WHERE content LIKE '%SECRET%'"), (Rows{{"0"}}));
  // The old rows stay until the next full scan.
  EXPECT_EQ(q("SELECT rel_path FROM files ORDER BY 1"), (Rows{{"a.ts"}}));
  EXPECT_EQ(q("SELECT content FROM fts"), (Rows{{"export const a = 1;"}}));
}

// The same for a folder of the changed path: one swapped for a link to an
// outside folder is not read through.
TEST_F(Jobs, UpdateNeverReadsThroughALinkedFolder) {
  write(project / "src" / "a.ts", "export const a = 1;\n");
  write(home.dir / "outside" / "a.ts", "const key = 'SECRET 77d0';\n");
  run(ScanJob{key, false});
  fs::remove_all(project / "src");
  fs::create_symlink(home.dir / "outside", project / "src");
  run(UpdateJob{key, {project / "src" / "a.ts"}});
  EXPECT_FALSE(table.get(key).lastError);
  EXPECT_EQ(q("SELECT COUNT(*) FROM fts WHERE content LIKE '%SECRET%'"), (Rows{{"0"}}));
  EXPECT_EQ(q("SELECT rel_path FROM files ORDER BY 1"), (Rows{{"src/a.ts"}}));
}

TEST_F(Jobs, RemoveDeletesTheDatabaseAndTheStatus) {
  write(project / "a.rb", "def a\nend\n");
  run(ScanJob{key, false});
  ASSERT_TRUE(fs::exists(db_path(key)));
  run(RemoveJob{key});
  EXPECT_FALSE(fs::exists(db_path(key)));
  EXPECT_FALSE(fs::exists(fs::path(db_path(key)).replace_extension(".db-wal")));
  std::lock_guard lock(table.mu);
  EXPECT_TRUE(table.entries.empty());
}

TEST(Indexer, TheThreadRunsQueuedJobsInOrder) {
  test::IndexHome home;
  write(home.project() / "a.go", "package a\nfunc A() {}\n");
  auto state = start_indexer();
  ASSERT_TRUE(state);
  const std::string key = home.project().string();
  submit_job(**state, ScanJob{key, false});
  submit_job(**state, ScanJob{key, true});
  submit_job(**state, RemoveJob{"/never-indexed"});
  // The last job marks the end: wait for the removal of a second project.
  const std::string marker = (home.dir / "marker").string();
  write(home.dir / "marker" / "m.py", "def m():\n  pass\n");
  submit_job(**state, ScanJob{marker, false});
  for (int i = 0; i < 600 && (*state)->table().get(marker).updatedAt == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ((*state)->table().get(key).files, 1u);
  EXPECT_EQ((*state)->table().get(marker).files, 1u);
}

// A helper-mode scan meeting a held write transaction fails and leaves the
// database as it was.
TEST(IndexScanMode, AHeldWriteLockFailsTheScan) {
  test::IndexHome home;
  write(home.project() / "a.py", "def a():\n  pass\n");
  const std::string key = home.project().string();
  ParserPool pool(1);
  ASSERT_TRUE(index_full_scan(pool, key, false));
  write(home.project() / "b.py", "def b():\n  pass\n");
  auto holder = core::sqlite::Database::open(db_path(key).string());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO meta (key, value) VALUES ('held', '1');"));
  platform::RunOptions o;
  o.program = KOVRA_EXE;
  o.args = {"--index-scan", "--project", key};
  o.time_limit = std::chrono::seconds(60);
  auto r = platform::run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_TRUE(r->stderr.starts_with("索引失败: ")) << r->stderr;
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  EXPECT_EQ(test::rows(*holder, "SELECT rel_path FROM files"), (Rows{{"a.py"}}));
}

}  // namespace
}  // namespace kovra::index

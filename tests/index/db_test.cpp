// The index database: its name, its schema and version, the cascades and
// the counts.
#include "index/db.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "core/text.hpp"
#include "index/index_support.hpp"

namespace kovra::index {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(IndexDb, NameIsTheHashOfThePathTextAsGiven) {
  test::IndexHome home;
  EXPECT_EQ(db_path("").filename(), "cbf29ce484222325.db");
  EXPECT_EQ(db_path("a").filename(), "af63dc4c8601ec8c.db");
  EXPECT_EQ(db_path("a").parent_path(), home.dir / "config" / "kovra" / "index");
  const auto a = db_path("C:\\work\\app"), b = db_path("c:\\work\\app"), c = db_path("C:\\work\\app\\");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  EXPECT_EQ(a, db_path("C:\\work\\app"));
  EXPECT_FALSE(std::filesystem::exists(home.dir / "config"));  // naming creates nothing
}

TEST(IndexDb, AnOldVersionLosesItsRowsAndAReopenChangesNothing) {
  test::IndexHome home;
  const auto path = db_path("/p");
  for (int old_version : {0, 4}) {
    SCOPED_TRACE(old_version);
    {
      auto db = open_db(path);
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(db->db.exec("INSERT INTO files (rel_path, mtime_ms, lang) VALUES ('a.c', 1, 'c')"));
      ASSERT_TRUE(db->db.exec("PRAGMA user_version = " + std::to_string(old_version)));
    }
    auto db = open_db(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(test::rows(db->db, "PRAGMA user_version"), (Rows{{"5"}}));
    EXPECT_EQ(test::rows(db->db, "SELECT COUNT(*) FROM files"), (Rows{{"0"}}));
  }
  {
    auto db = open_db(path);
    ASSERT_TRUE(db->db.exec("INSERT INTO files (rel_path, mtime_ms, lang) VALUES ('kept.c', 1, 'c')"));
  }
  auto db = open_db(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(test::rows(db->db, "SELECT rel_path FROM files"), (Rows{{"kept.c"}}));
  EXPECT_EQ(test::rows(db->db, "PRAGMA journal_mode"), (Rows{{"wal"}}));
  EXPECT_EQ(test::rows(db->db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY 1"),
            (Rows{{"idx_def_name_kinds_length"},
                  {"idx_def_names_length"},
                  {"idx_imports_file"},
                  {"idx_imports_resolved"},
                  {"idx_inherits_child"},
                  {"idx_inherits_parent"},
                  {"idx_symbols_def"},
                  {"idx_symbols_file"},
                  {"idx_symbols_name"}}));
}

TEST(IndexDb, ANewFileTakesLargePagesAndAnOlderOneKeepsItsOwn) {
  test::IndexHome home;
  const auto older = db_path("/older");
  std::filesystem::create_directories(older.parent_path());
  {
    auto raw = core::sqlite::Database::open(older.string(), {.mode = core::sqlite::OpenMode::create});
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec("PRAGMA page_size=4096; PRAGMA journal_mode=WAL; CREATE TABLE t (a)"));
  }
  // The log before a checkpoint stays near 4 MB whatever the page size.
  for (const auto& [path, page_size, checkpoint] :
       {std::tuple{db_path("/new"), "16384", "250"}, std::tuple{older, "4096", "1000"}}) {
    SCOPED_TRACE(path.string());
    auto db = open_db(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(test::rows(db->db, "PRAGMA page_size"), (Rows{{page_size}}));
    EXPECT_EQ(test::rows(db->db, "PRAGMA wal_autocheckpoint"), (Rows{{checkpoint}}));
    EXPECT_EQ(test::rows(db->db, "PRAGMA journal_mode"), (Rows{{"wal"}}));
    ASSERT_TRUE(db->db.exec("INSERT INTO files (rel_path, mtime_ms, lang) VALUES ('a.c', 1, 'c')"));
    EXPECT_EQ(test::rows(db->db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  }
}

TEST(IndexDb, DeletingAFileCascadesAndCountsSkipReferences) {
  test::IndexHome home;
  auto db = open_db(db_path("/p"));
  ASSERT_TRUE(db);
  EXPECT_EQ(count_files_and_symbols(db->db), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  ASSERT_TRUE(
      db->db.exec("INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (1, 'a.ts', 1, 'typescript'), (2, 'b.ts', "
                  "1, 'typescript');"
                  "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) VALUES "
                  "(1, 'f', 'function', 1, 1, 1, ''), (1, 'g', 'call', 0, 1, 1, ''), (2, 'h', 'function', 1, 1, 1, '');"
                  "INSERT INTO imports (file_id, module, resolved_file_id) VALUES (1, './b', 2), (2, './a', 1);"
                  "INSERT INTO inherits (file_id, child, parent) VALUES (1, 'A', 'B');"));
  EXPECT_EQ(count_files_and_symbols(db->db), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
  ASSERT_TRUE(db->db.exec("DELETE FROM files WHERE id = 1"));
  EXPECT_EQ(test::rows(db->db, "SELECT file_id, module, COALESCE(resolved_file_id, 'NULL') FROM imports"),
            (Rows{{"2", "./a", "NULL"}}));
  EXPECT_EQ(test::rows(db->db, "SELECT COUNT(*) FROM symbols WHERE file_id = 1"), (Rows{{"0"}}));
  EXPECT_EQ(test::rows(db->db, "SELECT COUNT(*) FROM inherits"), (Rows{{"0"}}));
}

// Flushes asked while a build is written, also while one is under way: the
// rows written before, between and after them all reach the published
// index; a build given up while they run leaves no file behind.
TEST(IndexDb, ABuildFlushedAheadPublishesEveryRowOrLeavesNothing) {
  test::IndexHome home;
  const auto write_rows = [](IndexBuild& build, IndexDb& db, int from, int to) {
    ASSERT_TRUE(db.db.exec("BEGIN"));
    auto insert = db.db.prepare("INSERT INTO files (rel_path, mtime_ms, lang) VALUES (?1, ?2, 'c')");
    ASSERT_TRUE(insert) << insert.error();
    for (int i = from; i < to; ++i) {
      insert->reset();
      ASSERT_TRUE(insert->bind(1, std::to_string(i) + std::string(2000, 'x')));
      ASSERT_TRUE(insert->bind(2, std::int64_t{i}));
      ASSERT_TRUE(insert->step());
      if (i % 256 == 0) build.flush_ahead();
    }
    ASSERT_TRUE(db.db.exec("COMMIT"));
    build.flush_ahead();
  };
  const auto target = db_path("/flushed");
  {
    auto build = IndexBuild::start(target);
    ASSERT_TRUE(build) << build.error();
    auto db = build->open();
    ASSERT_TRUE(db) << db.error();
    write_rows(*build, *db, 0, 3000);
    write_rows(*build, *db, 3000, 3100);
    auto published = build->publish(std::move(*db));
    ASSERT_TRUE(published) << published.error();
    EXPECT_TRUE(*published);
  }
  auto db = open_db(target);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(test::rows(db->db, "SELECT COUNT(*), SUM(mtime_ms), SUM(LENGTH(rel_path)) FROM files"),
            (Rows{{"3100", std::to_string(3099 * 3100 / 2),
                   std::to_string(3100 * 2000 + 10 + 90 * 2 + 900 * 3 + 2100 * 4)}}));
  EXPECT_EQ(test::rows(db->db, "PRAGMA integrity_check"), (Rows{{"ok"}}));

  const auto abandoned = db_path("/abandoned");
  std::filesystem::path path;
  {
    auto build = IndexBuild::start(abandoned);
    ASSERT_TRUE(build) << build.error();
    path = build->path();
    auto building = build->open();
    ASSERT_TRUE(building) << building.error();
    write_rows(*build, *building, 0, 3000);
    build->flush_ahead();
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(abandoned));
}

TEST(IndexDb, AFolderThatCannotBeMadeFailsTheOpening) {
  test::IndexHome home;
  kovra::test::write_file(home.dir / "config" / "kovra", "a file where the data folder should be");
  EXPECT_FALSE(open_db(db_path("/p")));
}

}  // namespace
}  // namespace kovra::index

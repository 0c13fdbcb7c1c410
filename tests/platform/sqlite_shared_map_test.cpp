// Read-only SQLite connections reading one file through a mapping shared
// by all of them.
#include "platform/sqlite_shared_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "core/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::OpenMode;
using core::sqlite::OpenOptions;
using core::sqlite::Statement;

// Mappings of `file` in this process, as /proc/self/maps lists them.
int mappings_of(const fs::path& file) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = fs::canonical(file).string();
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.size() > name.size() && line.ends_with(" " + name)) ++n;
  return n;
}

// Rows 1..n of `t`, each 3000 bytes that tell their row.
void fill(Database& db, int from, int to) {
  ASSERT_TRUE(db.exec("BEGIN").has_value());
  auto insert = db.prepare("INSERT INTO t (id, body) VALUES (?1, printf('%.3000c', char(65 + ?1 % 26)))");
  ASSERT_TRUE(insert.has_value()) << insert.error();
  for (int i = from; i <= to; ++i) {
    insert->reset();
    ASSERT_TRUE(insert->bind(1, std::int64_t{i}).has_value());
    ASSERT_EQ(insert->step().value(), Statement::Step::done);
  }
  ASSERT_TRUE(db.exec("COMMIT").has_value());
}

// The rows as `fill` wrote them, read through `db`: their count, and true
// when each holds its own letter.
std::pair<std::int64_t, bool> check_rows(Database& db) {
  auto rows = db.prepare("SELECT id, body FROM t ORDER BY id");
  EXPECT_TRUE(rows.has_value()) << rows.error();
  std::int64_t n = 0;
  bool right = true;
  while (rows && rows->step().value_or(Statement::Step::done) == Statement::Step::row) {
    const std::int64_t id = rows->column_int64(0).value();
    right = right && rows->column_text(1).value() == std::string(3000, static_cast<char>('A' + id % 26));
    ++n;
  }
  return {n, right};
}

// Read-only connections through the shared mapping map the file once
// between them, read what a writer adds as the file grows, and unmap it
// once the last is closed; a read-write one reads as without it.
TEST(SqliteSharedMap, ReadersShareOneMappingOfTheFile) {
  test::TempDir tmp;
  const std::string path = (tmp / "test.db").string();
  const auto open = [&](OpenOptions options = {}) {
    auto db = Database::open(path, options);
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
  };
  Database writer = open();
  ASSERT_TRUE(writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)").has_value());
  fill(writer, 1, 200);
  ASSERT_TRUE(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value());

  const OpenOptions shared{.mode = OpenMode::read_only, .vfs = shared_map_vfs()};
  ASSERT_NE(shared.vfs, nullptr);
  const OpenOptions own{.mode = OpenMode::read_only};
  {
    // Without it, each connection maps the file itself.
    Database a = open(own), b = open(own);
    for (Database* db : {&a, &b}) {
      ASSERT_TRUE(db->exec("PRAGMA mmap_size=268435456").has_value());
      EXPECT_EQ(check_rows(*db), std::pair(std::int64_t{200}, true));
    }
    EXPECT_EQ(mappings_of(path), 2);
  }
  EXPECT_EQ(mappings_of(path), 0);
  {
    Database a = open(shared), b = open(shared);
    for (Database* db : {&a, &b}) {
      ASSERT_TRUE(db->exec("PRAGMA mmap_size=268435456").has_value());
      EXPECT_EQ(check_rows(*db), std::pair(std::int64_t{200}, true));
    }
    EXPECT_EQ(mappings_of(path), 1);

    // Pages past the file's end when it was mapped, written to it later.
    const auto before = fs::file_size(path);
    fill(writer, 201, 1200);
    ASSERT_TRUE(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    ASSERT_GT(fs::file_size(path), before);
    for (Database* db : {&a, &b}) EXPECT_EQ(check_rows(*db), std::pair(std::int64_t{1200}, true));
    // And the rows still in the log.
    fill(writer, 1201, 1300);
    for (Database* db : {&a, &b}) EXPECT_EQ(check_rows(*db), std::pair(std::int64_t{1300}, true));
    EXPECT_EQ(mappings_of(path), 1);

    Database c = open({.mode = OpenMode::read_write, .vfs = shared_map_vfs()});
    ASSERT_TRUE(c.exec("PRAGMA mmap_size=268435456").has_value());
    fill(c, 1301, 1310);
    EXPECT_EQ(check_rows(c), std::pair(std::int64_t{1310}, true));
    EXPECT_EQ(check_rows(a), std::pair(std::int64_t{1310}, true));
    EXPECT_EQ(mappings_of(path), 2);  // the read-write connection's own
  }
  EXPECT_EQ(mappings_of(path), 0);
}

}  // namespace
}  // namespace kovra::platform

/*
 * Checks the SQLite wrapper against real database files: value types, error texts, open modes,
 * transactions and locking. A test opens one or more Database connections to the same file,
 * prepares Statements on them, then binds, steps, reads columns and resets. Failures come back as
 * values holding a message, so the tests compare texts instead of catching exceptions. Where two
 * connections meet, the second shows what the first has really committed or locked.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kovra::core::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so a test starts with its own folder and
// no database file.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "test.db").string();
  }
  // Every call opens the same path, so two calls within a test give two connections to one
  // database. With default options the first call creates the file.
  Database open(OpenOptions options = {}) {
    auto db = Database::open(path_, options);
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
  }

  // The table name is pasted into the SQL because SQLite cannot bind a name as a parameter, so
  // pass only literal names. A count that cannot be read gives -1, which no table can have.
  std::int64_t count(Database& db, const std::string& table) {
    auto stmt = db.prepare("SELECT count(*) FROM " + table);
    EXPECT_TRUE(stmt.has_value()) << stmt.error();
    auto step = stmt->step();
    EXPECT_EQ(step.value_or(Statement::Step::done), Statement::Step::row);
    return stmt->column_int64(0).value_or(-1);
  }

  // Must stay declared before dir_, since members are initialised in declaration order and dir_ is
  // taken from temp_.path().
  test::TempDir temp_;
  fs::path dir_ = temp_.path();
  std::string path_;
};

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// The visit picks the bind overload for the alternative held, so the stored type follows the
// variant and not the caller.
Status bind_value(Statement& stmt, int index, const Value& value) {
  return std::visit([&](const auto& v) { return stmt.bind(index, v); }, value);
}

// Chooses the getter by the type SQLite reports for the row. The variant compares its alternative
// first, so an integer 0 that came back as a real 0.0 would not equal the value written.
Value read_value(const Statement& stmt, int index) {
  switch (stmt.column_type(index).value()) {
    case Type::integer:
      return stmt.column_int64(index).value();
    case Type::real:
      return stmt.column_double(index).value();
    case Type::text:
      return stmt.column_text(index).value();
    case Type::blob:
      return stmt.column_blob(index).value();
    case Type::null:
      return nullptr;
  }
  return nullptr;
}

// Includes byte 0 and bytes that are not valid UTF-8, so a blob cut at a NUL or handled as text
// would show up.
Blob all_bytes() {
  Blob bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

TEST_F(SqliteTest, EveryTypeRoundTripsThroughAFile) {
  // The position in this list is also the row id. The list of expected types further down follows
  // the same order and length.
  const std::vector<Value> values = {
      nullptr,
      std::int64_t{0},
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
      3.25,
      -1e300,
      std::string(),
      std::string("工作目录 ✓"),
      std::string("nul\0inside", 10),
      Blob(),
      all_bytes(),
  };
  {
    // This connection closes at the end of the block, so the reads below come from the file
    // through a new connection.
    Database db = open();
    // Column v has no declared type, so SQLite stores the values without converting them.
    ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v);").has_value());
    auto insert = db.prepare("INSERT INTO t(id, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert.has_value()) << insert.error();
    // One statement reused through reset for every row.
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_TRUE(insert->bind(1, static_cast<std::int64_t>(i)).has_value());
      ASSERT_TRUE(bind_value(*insert, 2, values[i]).has_value());
      ASSERT_EQ(insert->step().value(), Statement::Step::done);
      // An INTEGER PRIMARY KEY is the rowid itself, so the ids chosen here, from 0 up, come back
      // unchanged.
      EXPECT_EQ(db.last_insert_rowid(), static_cast<std::int64_t>(i));
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
      // round needs this.
      insert->reset();
    }
  }

  Database db = open({.mode = OpenMode::read_only});
  auto select = db.prepare("SELECT id, v FROM t ORDER BY id");
  ASSERT_TRUE(select.has_value()) << select.error();
  // The second pass shows that reset takes a finished query back to its first row.
  for (int pass = 0; pass < 2; ++pass) {
    std::size_t seen = 0;
    while (select->step().value() == Statement::Step::row) {
      const auto id = select->column_int64(0).value();
      ASSERT_LT(static_cast<std::size_t>(id), values.size());
      EXPECT_EQ(read_value(*select, 1), values[id]) << "row " << id;
      ++seen;
    }
    EXPECT_EQ(seen, values.size());
    select->reset();
  }
  // The empty string and the empty blob must stay text and blob; neither may turn into NULL.
  const Type expected_types[] = {Type::null, Type::integer, Type::integer, Type::integer, Type::real, Type::real,
                                 Type::text, Type::text,    Type::text,    Type::blob,    Type::blob};
  auto types = db.prepare("SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(types.has_value());
  for (Type expected : expected_types) {
    ASSERT_EQ(types->step().value(), Statement::Step::row);
    EXPECT_EQ(types->column_type(0).value(), expected);
  }
}

// SQLite itself would convert between types on reading. The getters report a mismatch instead,
// with one exception: an integer may be read as a real.
TEST_F(SqliteTest, GettersCheckTheColumnType) {
  Database db = open();
  auto stmt = db.prepare("SELECT 7, 'x', NULL, 1.5");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_EQ(stmt->step().value(), Statement::Step::row);
  EXPECT_EQ(stmt->column_text(0).error(), "column 0 is integer, not text");
  EXPECT_EQ(stmt->column_int64(1).error(), "column 1 is text, not integer");
  EXPECT_EQ(stmt->column_blob(1).error(), "column 1 is text, not blob");
  EXPECT_EQ(stmt->column_int64(2).error(), "column 2 is null, not integer");
  EXPECT_EQ(stmt->column_int64(3).error(), "column 3 is real, not integer");
  EXPECT_TRUE(stmt->column_is_null(2));
  EXPECT_FALSE(stmt->column_is_null(0));
  EXPECT_EQ(stmt->column_double(0).value(), 7.0);  // an integer reads as a real
  EXPECT_EQ(stmt->column_type(4).error(), "column index 4 out of range");
  EXPECT_EQ(stmt->column_int64(-1).error(), "column index -1 out of range");
  EXPECT_EQ(stmt->column_count(), 4);
  ASSERT_EQ(stmt->step().value(), Statement::Step::done);
  EXPECT_FALSE(stmt->column_int64(0).has_value());  // no current row
}

// Bytes bound unowned are written as they were at the run; after it the
// statement holds no binding, so a later run without binding writes NULLs
// instead of reading the caller's reused buffer; a failed run clears too.
TEST_F(SqliteTest, UnownedBindingsLastUntilTheRunOnly) {
  Database db = open();
  // SQLite treats NULLs as distinct under UNIQUE, so the rows of NULLs written later do not clash
  // with one another.
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT, b BLOB, n INTEGER UNIQUE)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert.has_value()) << insert.error();
  std::string text = "first";
  std::vector<std::uint8_t> blob = {1, 2, 3};
  ASSERT_TRUE(insert->bind_unowned(1, text));
  ASSERT_TRUE(insert->bind_unowned(2, std::span<const std::uint8_t>(blob)));
  ASSERT_TRUE(insert->bind(3, std::int64_t{1}));
  ASSERT_TRUE(insert->run_unbinding());
  // The new contents are as long as the old, so a statement still pointing at the buffers would
  // write XXXXX and 090909.
  text = "XXXXX";
  blob = {9, 9, 9};
  ASSERT_TRUE(insert->run_unbinding());  // nothing bound: NULLs

  ASSERT_TRUE(insert->bind_unowned(1, text));
  // Repeats n = 1 from the first row to make the run fail on the UNIQUE column.
  ASSERT_TRUE(insert->bind(3, std::int64_t{1}));
  auto failed = insert->run_unbinding();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("UNIQUE"), std::string::npos) << failed.error();
  // Succeeds only because the failed run dropped its bindings; with n still 1 it would clash
  // again.
  ASSERT_TRUE(insert->run_unbinding());

  // quote() gives SQL literals, so NULL differs from the text 'NULL' and blobs show as hex.
  auto rows = db.prepare("SELECT quote(a), quote(b), quote(n) FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  while (rows->step().value_or(Statement::Step::done) == Statement::Step::row)
    got.push_back(rows->column_text(0).value() + " " + rows->column_text(1).value() + " " +
                  rows->column_text(2).value());
  // Four runs followed by a last one would give more rows if the failed run had left any; only the
  // three successful runs appear.
  EXPECT_EQ(got, (std::vector<std::string>{"'first' X'010203' 1", "NULL NULL NULL", "NULL NULL NULL"}));
}

TEST_F(SqliteTest, FailuresComeBackAsSqliteMessages) {
  Database db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t(k TEXT UNIQUE); INSERT INTO t VALUES ('a');").has_value());

  EXPECT_EQ(db.exec("INSERT INTO t VALUES ('a')").error(), "UNIQUE constraint failed: t.k");
  EXPECT_EQ(db.prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
  EXPECT_EQ(db.prepare("SELECT * FROM missing").error(), "no such table: missing");
  EXPECT_FALSE(db.prepare("").has_value());
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2").has_value());
  EXPECT_TRUE(db.prepare("SELECT 1; -- trailing comment\n").has_value());

  auto insert = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert.has_value());
  EXPECT_EQ(insert->bind(2, "x").error(), "column index out of range");
  ASSERT_TRUE(insert->bind(1, "a").has_value());
  EXPECT_EQ(insert->step().error(), "UNIQUE constraint failed: t.k");
  // The low byte is the primary code. An extended code keeps its detail above it: 2067 for a
  // UNIQUE failure is 8 * 256 + 19, and masking leaves 19.
  EXPECT_EQ(db.error_code() & 0xff, 19);  // SQLITE_CONSTRAINT
  insert->reset();
  ASSERT_TRUE(insert->bind(1, "b").has_value());
  EXPECT_EQ(insert->step().value(), Statement::Step::done);  // usable again after a failure

  // Neither of these modes creates a missing file, which the exists check afterwards confirms.
  EXPECT_EQ(Database::open((dir_ / "absent.db").string(), {.mode = OpenMode::read_only}).error(),
            "unable to open database file");
  EXPECT_EQ(Database::open((dir_ / "absent.db").string(), {.mode = OpenMode::read_write}).error(),
            "unable to open database file");
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));

  Database reader = open({.mode = OpenMode::read_only});
  EXPECT_EQ(reader.exec("INSERT INTO t VALUES ('c')").error(), "attempt to write a readonly database");
}

TEST_F(SqliteTest, UriOptionOpensWithUriParameters) {
  { open().exec("CREATE TABLE t(x)").value(); }
  // The options ask for read and write, but mode=ro in the URI is stricter and wins, so the insert
  // fails.
  auto db = Database::open("file:" + path_ + "?mode=ro", {.mode = OpenMode::read_write, .uri = true});
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(db->exec("INSERT INTO t VALUES (1)").error(), "attempt to write a readonly database");
}

// Covers the three ways out of a transaction: leaving the scope, commit and rollback. The second
// connection sees committed rows only.
TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Database db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x)").has_value());
  Database other = open();
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.has_value()) << tx.error();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").has_value());
    // A connection sees its own uncommitted insert; the count after the block is 0 because the
    // destructor rolled back.
    EXPECT_EQ(count(db, "t"), 1);
  }
  EXPECT_EQ(count(db, "t"), 0);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1), (2)").has_value());
    EXPECT_EQ(count(other, "t"), 0);  // not visible before commit
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_FALSE(tx->active());
    EXPECT_FALSE(tx->commit().has_value());
  }
  EXPECT_EQ(count(other, "t"), 2);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.exec("DELETE FROM t").has_value());
    ASSERT_TRUE(tx->rollback().has_value());
    // A nested begin is refused while one is open; after rollback a new one starts.
    auto again = Transaction::begin(db);
    ASSERT_TRUE(again.has_value()) << again.error();
    // The refused begin leaves the open transaction alone, and that one ends with the scope.
    EXPECT_EQ(Transaction::begin(db).error(), "cannot start a transaction within a transaction");
  }
  EXPECT_EQ(count(other, "t"), 2);
}

// The first transaction has written nothing when the second begin is blocked, so the write lock is
// taken at begin and not at the first write.
TEST_F(SqliteTest, BeginImmediateWaitsForTheBusyTimeout) {
  Database a = open();
  ASSERT_TRUE(a.exec("CREATE TABLE t(x)").has_value());
  Database b = open({.busy_timeout = 200ms});

  auto held = Transaction::begin(a);
  ASSERT_TRUE(held.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto blocked = Transaction::begin(b);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "database is locked");
  // Asks for half of the 200 ms, which leaves room for timing differences yet is far above an
  // immediate failure.
  EXPECT_GE(waited, 100ms);  // it waited instead of failing at once

  // With a long timeout the second writer gets in once the first commits.
  ASSERT_TRUE(b.set_busy_timeout(30s).has_value());
  // A plain bool is enough: the thread writes it and this one reads it after join, which orders
  // the two.
  bool released = false;
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    released = a.exec("INSERT INTO t VALUES (1)").has_value() && held->commit().has_value();
  });
  auto waited_for = Transaction::begin(b);
  // Joined before any ASSERT can return, because destroying a joinable std::thread ends the
  // program.
  release.join();
  ASSERT_TRUE(released);
  ASSERT_TRUE(waited_for.has_value()) << waited_for.error();
  ASSERT_TRUE(waited_for->commit().has_value());
  EXPECT_EQ(count(b, "t"), 1);
}

// These features depend on how SQLite was built, so a library lacking one fails here by name.
TEST_F(SqliteTest, BuildHasFts5TrigramJsonRtreeAndDbstat) {
  Database db = open();
  ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='trigram');"
                      "INSERT INTO docs VALUES ('the quick brown fox'), ('工作目录路径检查'),"
                      " ('lazy dog');")
                  .has_value());
  // The trigram tokenizer matches any substring of three or more characters, also across spaces
  // and in Chinese text. Row ids follow the insertion order, from 1.
  const std::vector<std::pair<std::string, std::int64_t>> fts_cases = {
      {"SELECT rowid FROM docs WHERE docs MATCH 'uick br'", 1},
      {"SELECT rowid FROM docs WHERE docs MATCH '目录路'", 2},
      {"SELECT rowid FROM docs WHERE body LIKE '%zy d%'", 3},
  };
  for (const auto& [sql, rowid] : fts_cases) {
    auto stmt = db.prepare(sql);
    ASSERT_TRUE(stmt.has_value()) << sql << ": " << stmt.error();
    ASSERT_EQ(stmt->step().value(), Statement::Step::row) << sql;
    EXPECT_EQ(stmt->column_int64(0).value(), rowid) << sql;
    EXPECT_EQ(stmt->step().value(), Statement::Step::done) << sql;
  }

  auto json = db.prepare(
      "SELECT json_extract('{\"a\":[1,{\"b\":\"x\"}]}', '$.a[1].b'),"
      " (SELECT count(*) FROM json_each('[1,2,3]'))");
  ASSERT_TRUE(json.has_value()) << json.error();
  ASSERT_EQ(json->step().value(), Statement::Step::row);
  EXPECT_EQ(json->column_text(0).value(), "x");
  EXPECT_EQ(json->column_int64(1).value(), 3);

  ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1, y0, y1);"
                      "INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30);")
                  .has_value());
  // Looks for boxes overlapping 5..6 on both axes. Box 1 has x1 = 10 >= 5 and x0 = 0 <= 6; box 2
  // fails because x0 = 20 is over 6.
  auto rtree = db.prepare("SELECT id FROM boxes WHERE x1 >= 5 AND x0 <= 6 AND y1 >= 5 AND y0 <= 6");
  ASSERT_TRUE(rtree.has_value()) << rtree.error();
  ASSERT_EQ(rtree->step().value(), Statement::Step::row);
  EXPECT_EQ(rtree->column_int64(0).value(), 1);
  EXPECT_EQ(rtree->step().value(), Statement::Step::done);

  // dbstat has rows for the pages of the database, so it cannot be empty once tables exist.
  EXPECT_GT(count(db, "dbstat"), 0);
}

}  // namespace
}  // namespace kovra::core::sqlite

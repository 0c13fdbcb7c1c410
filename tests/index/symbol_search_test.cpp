// Searching definitions by part of a name: the narrowed search answers
// exactly as the one LIKE over every definition does (same hits, same
// order), on an index kept by the writer through inserts, deletes and
// cascades, on a connection that stays open while the index changes, and
// on indexes written before the name tables existed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index/db.hpp"
#include "index/index_support.hpp"
#include "index/server.hpp"

namespace kovra::index {
namespace {

using server::SymbolHit;
using Rows = std::vector<std::vector<std::string>>;

// Names that sit on every boundary of the ranking: case twins, prefixes of
// each other, LIKE metacharacters, quotes, non-ASCII letters (LIKE folds
// only ASCII; the trigram index folds more), the Kelvin sign, short names.
const std::vector<std::string> kNames = {
    "Foo",         "foo",        "FOO",       "fooBar",     "FooBar",   "barFoo",      "xfoox",
    "a",           "A",          "ab",        "aB",         "b",        "ba",          "abc",
    "a_b",         "A_B",        "axb",       "a%b",        "a%%b",     "100%",        "x_y_z",
    "back\\slash", "q\"uote",    "\"\"",      "Ärger",      "ärger",    "straße",      "STRASSE",
    "\u212Aelvin", "kelvin",     "Kelvin",    "get",        "getValue", "GetValue",    "get_value",
    "value_get",   "forget",     "getter",    "malloc",     "xmalloc",  "malloc_trim", "__malloc_hook",
    "init",        "initialize", "reinit",    "INIT_ONCE",  "日本語",   "日本",        "本語版",
    "mixedCase",   "MixedCase",  "MIXEDCASE", "mixed_case", "",         " spaced ",    "tab\tname"};

struct Query {
  std::string text;
  std::optional<std::string> kind;
  std::uint32_t limit;
};

// The queries: exact, prefix, substring, mixed case, one and two
// characters, no hit, LIKE metacharacters and quotes, kinds and limits.
std::vector<Query> queries() {
  const std::vector<std::string> texts = {
      "",      "a",      "A",      "b",      "x",       "_",      "%",      "\\",    "\"",       "ab",
      "AB",    "a_",     "_b",     "%b",     "a%",      "%%",     "fo",     "oo",    "foo",      "Foo",
      "FOO",   "fOo",    "foob",   "BARFOO", "get",     "GET",    "getv",   "et_",   "value",    "malloc",
      "MALL",  "alloc",  "init",   "INIT",   "nit",     "a_b",    "A_B",    "a%b",   "100%",     "x_y",
      "Ärg",   "ärg",    "RGER",   "straß",  "STRASSE", "kelvin", "KELVIN", "ELV",   "\u212Ael", "日本",
      "本",    "日本語", "mixed",  "MiXeD",  "dcase",   "zzz",    "zq",     "qqqq",  "q\"u",     "\"\"",
      "tab\t", " sp",    "paced ", "n1",     "name42",  "e4",     "77",     "slash", "k\\s",     "unused"};
  std::vector<Query> out;
  for (const std::string& t : texts) {
    out.push_back({t, std::nullopt, 30});
    out.push_back({t, std::nullopt, 1});
    out.push_back({t, std::nullopt, 500});
    out.push_back({t, "function", 30});
    out.push_back({t, "class", 7});
  }
  // Short queries with a kind, rare characters, a kind no definition has.
  for (const std::string t : {"e", "Q", "z", "7", "%", "ß", "Ä", "本", "ae", "et", "_b", "zq"}) {
    out.push_back({t, "method", 30});
    out.push_back({t, "nosuchkind", 30});
    out.push_back({t, std::nullopt, 2});
  }
  out.push_back({"a", "", 30});
  out.push_back({"foo", "", 30});
  out.push_back({"foo", "nosuchkind", 0});
  out.push_back({"", std::nullopt, 0});
  out.push_back({"get", std::nullopt, 1000});
  return out;
}

std::string describe(const Query& q) {
  return fmt::format("query \"{}\" kind {} limit {}", q.text, q.kind ? "\"" + *q.kind + "\"" : "none", q.limit);
}

std::string show(const std::vector<SymbolHit>& hits) {
  std::string out;
  for (const SymbolHit& h : hits) out += fmt::format("{}|{}|{}|{}\n", h.name, h.kind, h.file, h.line);
  return out;
}

class SymbolSearch : public ::testing::Test {
 protected:
  SymbolSearch() {
    auto opened = open_db(db_path("/p"));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    db.emplace(std::move(*opened));
    for (int f = 1; f <= 12; ++f)
      EXPECT_TRUE(db->db.exec(
          fmt::format("INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES ({0}, 'src/f{0:02}.c', 1, 'c')", f)));
    // Every fixed name in several files (ties within a name), as definitions
    // of two kinds and as references, then many generated names.
    EXPECT_TRUE(db->db.exec("BEGIN"));
    std::mt19937 rng(7);
    const std::vector<std::string> kinds = {"function", "class", "method"};
    for (std::size_t i = 0; i < kNames.size(); ++i)
      for (int copy = 0; copy < 1 + static_cast<int>(i % 3); ++copy) {
        insert(1 + static_cast<int>(rng() % 12), kNames[i], kinds[rng() % kinds.size()], 1);
        insert(1 + static_cast<int>(rng() % 12), kNames[i], "call", 0);
      }
    const std::vector<std::string> parts = {"get", "set", "a", "b", "_", "x", "Init", "alloc", "Foo", "name", "e",
                                            "4",   "2",   "7", "%", "Q", "z", "MALL", "ß",     "Ä",   "k",    "AB"};
    for (int i = 0; i < 3000; ++i) {
      std::string name;
      for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) name += parts[rng() % parts.size()];
      insert(1 + static_cast<int>(rng() % 12), name, kinds[rng() % kinds.size()], rng() % 4 != 0 ? 1 : 0);
    }
    EXPECT_TRUE(db->db.exec("COMMIT"));
  }

  void insert(int file, const std::string& name, const std::string& kind, int is_def) {
    auto st = db->db.prepare(
        "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, file));
    ASSERT_TRUE(st->bind(2, std::string_view(name)));
    ASSERT_TRUE(st->bind(3, std::string_view(kind)));
    ASSERT_TRUE(st->bind(4, is_def));
    ASSERT_TRUE(st->bind(5, ++line));
    ASSERT_TRUE(st->step());
  }

  // Every query answers on a read-only connection (a fresh one unless
  // given) as the scan does there.
  void expect_same_answers(core::sqlite::Database* given = nullptr) {
    std::optional<IndexConnection> conn;
    if (!given) {
      conn = open_index_readonly(db_path("/p"));
      ASSERT_TRUE(conn);
      given = &conn->db;
    }
    for (const Query& q : queries()) {
      auto narrowed = server::search_symbols_query(*given, q.text, q.kind, q.limit);
      auto scanned = server::search_symbols_scan(*given, q.text, q.kind, q.limit);
      ASSERT_TRUE(narrowed) << describe(q) << ": " << narrowed.error();
      ASSERT_TRUE(scanned) << describe(q) << ": " << scanned.error();
      EXPECT_EQ(show(*narrowed), show(*scanned)) << describe(q);
    }
  }

  // The name table holds each definition name with its number of
  // definitions, and its trigram index agrees with it.
  void expect_names_in_step() {
    EXPECT_EQ(test::rows(db->db, "SELECT name, defs FROM def_names ORDER BY name"),
              test::rows(db->db, "SELECT name, COUNT(*) FROM symbols WHERE is_def = 1 GROUP BY name ORDER BY name"));
    EXPECT_TRUE(db->db.exec("INSERT INTO def_name_grams (def_name_grams, rank) VALUES ('integrity-check', 1)"));
    EXPECT_EQ(test::rows(db->db, "SELECT kind, name, defs FROM def_name_kinds ORDER BY kind, name"),
              test::rows(db->db,
                         "SELECT kind, name, COUNT(*) FROM symbols WHERE is_def = 1 GROUP BY kind, name "
                         "ORDER BY kind, name"));
  }

  test::IndexHome home;
  std::optional<IndexDb> db;
  int line = 0;
};

TEST_F(SymbolSearch, AnswersAsTheScanOnAFreshIndex) {
  expect_names_in_step();
  expect_same_answers();
  // The queries reach every group of the ranking.
  auto conn = open_index_readonly(db_path("/p"));
  ASSERT_TRUE(conn);
  auto hits = server::search_symbols_query(conn->db, "foo", std::nullopt, 500);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().name, "foo");
  EXPECT_NE(show(*hits).find("barFoo|"), std::string::npos);
}

TEST_F(SymbolSearch, AnswersAsTheScanAfterTheWriterChangedTheIndex) {
  // Files go with their cascades, single rows go, names return, a
  // reference becomes a definition and a definition is renamed.
  ASSERT_TRUE(db->db.exec("DELETE FROM files WHERE id IN (3, 7)"));
  ASSERT_TRUE(db->db.exec("DELETE FROM symbols WHERE id % 5 = 0"));
  insert(1, "foo", "function", 1);
  insert(2, "a", "class", 1);
  insert(4, "brandNewName", "function", 1);
  ASSERT_TRUE(db->db.exec("UPDATE symbols SET is_def = 1 WHERE id % 11 = 0"));
  ASSERT_TRUE(db->db.exec("UPDATE symbols SET name = name || 'Renamed' WHERE id % 13 = 0"));
  expect_names_in_step();
  expect_same_answers();
}

TEST_F(SymbolSearch, AConnectionKeptOpenSeesEveryChangeOfTheIndex) {
  auto reader = open_index_readonly(db_path("/p"));
  ASSERT_TRUE(reader);
  expect_same_answers(&reader->db);
  // Another connection writes: names come, go and change kind.
  insert(4, "e", "method", 1);
  insert(5, "Qz", "function", 1);
  ASSERT_TRUE(db->db.exec("DELETE FROM files WHERE id = 2"));
  ASSERT_TRUE(db->db.exec("UPDATE symbols SET kind = 'method' WHERE id % 17 = 0"));
  expect_same_answers(&reader->db);
  // The writer itself searches, inside its open transaction and after it.
  ASSERT_TRUE(db->db.exec("BEGIN"));
  insert(6, "zq", "class", 1);
  ASSERT_TRUE(db->db.exec("DELETE FROM symbols WHERE id % 9 = 0"));
  expect_same_answers(&db->db);
  ASSERT_TRUE(db->db.exec("COMMIT"));
  expect_same_answers(&db->db);
  insert(7, "ez", "method", 1);
  expect_same_answers(&db->db);
  expect_same_answers(&reader->db);
}

TEST_F(SymbolSearch, AScanThatSuspendsTheUpkeepRebuildsTheNamesAndTheUpkeepReturns) {
  ASSERT_TRUE(db->db.exec("BEGIN"));
  ASSERT_TRUE(suspend_name_upkeep(db->db));
  ASSERT_TRUE(db->db.exec("DELETE FROM files WHERE id = 5"));
  ASSERT_TRUE(db->db.exec("DELETE FROM symbols WHERE id % 7 = 0"));
  insert(2, "writtenWhileSuspended", "function", 1);
  ASSERT_TRUE(rebuild_name_index(db->db));
  ASSERT_TRUE(db->db.exec("COMMIT"));
  expect_names_in_step();
  expect_same_answers();
  // Row by row again afterwards.
  insert(3, "writtenAfterwards", "class", 1);
  ASSERT_TRUE(db->db.exec("DELETE FROM files WHERE id = 6"));
  expect_names_in_step();
  expect_same_answers();
}

// A scan into an empty index counts its definitions as it writes them; the
// name tables it fills from those counts are the ones the stored
// definitions give, ids included.
TEST_F(SymbolSearch, NamesCountedWhileWritingFillTheTablesAsTheStoredDefinitions) {
  for (const std::string name : {"Zeta", "alpha", "\xc3\xa9t\xc3\xa9", "a", "A", "alpha_2"}) {
    insert(3, name, "class", 1);
    insert(4, name, "function", 1);
    insert(4, name, "class", 0);
  }
  NameCounts counted;
  for (const auto& row : test::rows(db->db, "SELECT kind, name FROM symbols WHERE is_def = 1 ORDER BY random()"))
    counted.add(row[0], row[1]);
  const auto tables = [&] {
    return std::vector{test::rows(db->db, "SELECT id, name, defs FROM def_names ORDER BY id"),
                       test::rows(db->db, "SELECT kind, name, defs FROM def_name_kinds ORDER BY kind, name")};
  };
  ASSERT_TRUE(db->db.exec("BEGIN"));
  ASSERT_TRUE(suspend_name_upkeep(db->db));
  ASSERT_TRUE(rebuild_name_index(db->db));
  const auto stored = tables();
  ASSERT_TRUE(rebuild_name_index(db->db, &counted));
  ASSERT_TRUE(db->db.exec("COMMIT"));
  EXPECT_EQ(tables(), stored);
  EXPECT_GT(stored[0].size(), 100u);
  expect_names_in_step();
  expect_same_answers();
}

// The counted names go into their tables many rows to a statement: name
// and pair counts of none, one, and around whole statements' worth.
TEST(NameTables, CountedNamesOfAnyNumberFillTheTablesAsTheStoredDefinitions) {
  const std::filesystem::path file = db_path("/batches");
  for (const int names : {0, 1, 31, 63, 64, 65, 128, 130}) {
    SCOPED_TRACE(names);
    remove_db_files(file);
    auto db = open_db(file);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->db.exec("INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (1, 'a.c', 1, 'c')"));
    ASSERT_TRUE(db->db.exec("BEGIN"));
    ASSERT_TRUE(suspend_name_upkeep(db->db));
    NameCounts counted;
    for (int i = 0; i < names; ++i)
      for (const char* kind : {"function", i % 2 ? "class" : "function"}) {
        const std::string name = fmt::format("n{:03}", names - i);
        ASSERT_TRUE(db->db.exec(
            fmt::format("INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
                        "VALUES (1, '{}', '{}', 1, 1, 1, '')",
                        name, kind)));
        counted.add(kind, name);
      }
    const auto tables = [&] {
      return std::vector{test::rows(db->db, "SELECT id, name, defs FROM def_names ORDER BY id"),
                         test::rows(db->db, "SELECT kind, name, defs FROM def_name_kinds ORDER BY kind, name")};
    };
    ASSERT_TRUE(rebuild_name_index(db->db));
    const auto stored = tables();
    ASSERT_TRUE(rebuild_name_index(db->db, &counted));
    ASSERT_TRUE(db->db.exec("COMMIT"));
    EXPECT_EQ(tables(), stored);
    EXPECT_EQ(stored[0].size(), static_cast<std::size_t>(names));
  }
}

TEST_F(SymbolSearch, AnIndexWithoutTheNameTableIsFilledOnOpeningAndScannedUntilThen) {
  ASSERT_TRUE(db->db.exec(
      "DROP TABLE def_name_grams; DROP TABLE def_names; DROP TABLE def_name_kinds; DROP TRIGGER symbols_def_insert;"
      "DROP TRIGGER symbols_def_delete; DROP TRIGGER symbols_def_update;"));
  insert(5, "addedBeforeTheNameTable", "function", 1);
  // A reader of such an index cannot add the table: it takes the scan.
  expect_same_answers();
  db.reset();
  auto reopened = open_db(db_path("/p"));
  ASSERT_TRUE(reopened) << reopened.error();
  db.emplace(std::move(*reopened));
  EXPECT_EQ(test::rows(db->db, "PRAGMA user_version"), (Rows{{"5"}}));
  EXPECT_EQ(test::rows(db->db, "SELECT defs FROM def_names WHERE name = 'addedBeforeTheNameTable'"), (Rows{{"1"}}));
  expect_names_in_step();
  expect_same_answers();
}

TEST_F(SymbolSearch, AnIndexWithNamesButWithoutKindsIsFilledOnOpeningAndKeptAfterwards) {
  // As such a store was: the kind table missing, the triggers keeping only the names.
  ASSERT_TRUE(db->db.exec(
      "DROP TABLE def_name_kinds; DROP TRIGGER symbols_def_insert; DROP TRIGGER symbols_def_delete; "
      "DROP TRIGGER symbols_def_update; "
      "CREATE TRIGGER symbols_def_insert AFTER INSERT ON symbols WHEN new.is_def = 1 BEGIN "
      "INSERT INTO def_names (name, defs) VALUES (new.name, 1) ON CONFLICT (name) DO UPDATE SET defs = defs + 1; END;"
      "CREATE TRIGGER symbols_def_delete AFTER DELETE ON symbols WHEN old.is_def = 1 BEGIN "
      "UPDATE def_names SET defs = defs - 1 WHERE name = old.name; "
      "DELETE FROM def_names WHERE name = old.name AND defs <= 0; END;"));
  insert(5, "addedBeforeTheKindTable", "method", 1);
  expect_same_answers();
  db.reset();
  auto reopened = open_db(db_path("/p"));
  ASSERT_TRUE(reopened) << reopened.error();
  db.emplace(std::move(*reopened));
  EXPECT_EQ(test::rows(db->db, "SELECT kind, defs FROM def_name_kinds WHERE name = 'addedBeforeTheKindTable'"),
            (Rows{{"method", "1"}}));
  insert(6, "addedAfterwards", "class", 1);
  ASSERT_TRUE(db->db.exec("DELETE FROM files WHERE id = 8"));
  ASSERT_TRUE(db->db.exec("UPDATE symbols SET kind = 'class' WHERE id % 19 = 0"));
  expect_names_in_step();
  expect_same_answers();
}

TEST_F(SymbolSearch, AnOldVersionDropsTheNameTableWithTheRest) {
  ASSERT_TRUE(db->db.exec("PRAGMA user_version = 4"));
  db.reset();
  auto reopened = open_db(db_path("/p"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(test::rows(reopened->db, "SELECT COUNT(*) FROM def_names"), (Rows{{"0"}}));
  EXPECT_EQ(test::rows(reopened->db, "SELECT COUNT(*) FROM def_name_grams"), (Rows{{"0"}}));
  EXPECT_EQ(test::rows(reopened->db, "SELECT COUNT(*) FROM def_name_kinds"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace kovra::index

/*
 * Exercises the delivery store against a real SQLite file in a temporary configuration folder.
 * Rows are inserted through the shared row helpers or as raw text, then read, changed and listed
 * through the store functions. Some checks open the file directly, to see the schema or the stored
 * text without the store's own parsing. The tests cover creation and extension of the schema,
 * filtering and order of lists, failed saves, damaged rows and a lock held elsewhere.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "delivery/store.hpp"
#include "support/sqlite_lock.hpp"
#include "support/temp_dir.hpp"
#include "task_rows.hpp"

namespace kovra::delivery {
namespace {

namespace fs = std::filesystem;

class Store : public ::testing::Test {
 protected:
  fs::path data() const { return tmp / "config" / "kovra"; }
  fs::path file() const { return data() / "delivery.sqlite"; }

  // Pads to the 32 characters of a task id with 31 zeros, so `n` must be a single digit; 10 would
  // give 33 characters.
  static std::string id_of(int n) { return std::string(31, '0') + std::to_string(n); }

  Record record(int n, const std::string& project) {
    Record r;
    r.task.id = id_of(n);
    r.task.projectPath = project;
    r.task.goal = "目标 " + std::to_string(n);
    r.task.stage = "queued";
    r.task.detail = "等待后台执行";
    r.request.goal = r.task.goal;
    r.request.scope = {"src/"};
    r.request.commands = {{"npm", "test"}};
    r.source = project;
    r.base = "base";
    return r;
  }
  // Inserts a row as the starts do.
  static void insert(const Record& r, const std::string& key) { test_support::insert_task(r, key); }
  // Stores `data` as given, which lets a test plant text that `serialize_record` would never
  // produce.
  static void insert_text(const std::string& id, const std::string& project, const std::string& key,
                          const std::string& data) {
    test_support::insert_task_text(id, project, key, data);
  }
  // Uses EXPECT because ASSERT cannot leave a function that returns a value. A failed listing
  // records the failure and yields an empty vector.
  std::vector<std::string> listed_ids(const std::optional<std::string>& project) {
    auto list = delivery_store_list(project);
    EXPECT_TRUE(list) << (list ? "" : list.error());
    std::vector<std::string> ids;
    if (list)
      for (const auto& r : list->records) ids.push_back(r.task.id);
    return ids;
  }
  // Reads the raw column over a separate connection, so a comparison sees the exact stored text. A
  // missing row or a failed step gives an empty string.
  std::string stored_data(const std::string& id) {
    auto db = core::sqlite::Database::open(file().string()).value();
    auto stmt = db.prepare("SELECT data FROM tasks WHERE id=?1").value();
    (void)stmt.bind(1, std::string_view(id));
    if (stmt.step().value_or(core::sqlite::Statement::Step::done) != core::sqlite::Statement::Step::row) return "";
    return stmt.column_text(0).value_or("");
  }

  // Declared before `config`, which builds its path from it. Destruction runs the other way, so
  // the environment is restored before the folder is removed.
  test::TempDir tmp;
  test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
};

// Lists tables and views alike, sorted for comparison as a whole. SQLite's own entries, such as
// the automatic indexes behind PRIMARY KEY and UNIQUE, are left out.
std::vector<std::string> schema_names(core::sqlite::Database& db) {
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name").value();
  std::vector<std::string> names;
  while (stmt.step().value() == core::sqlite::Statement::Step::row) names.push_back(stmt.column_text(0).value());
  return names;
}

TEST_F(Store, OpenCreatesFolderTablesAndView) {
  ASSERT_FALSE(fs::exists(data()));
  auto db = delivery_store_open();
  ASSERT_TRUE(db) << db.error();
  const std::vector<std::string> all = {"current_delivery_nodes", "delivery_groups", "delivery_nodes",
                                        "revision_dispatch", "tasks"};
  EXPECT_EQ(schema_names(*db), all);
  insert(record(1, "/p"), "k1");
  auto again = delivery_store_open();
  ASSERT_TRUE(again);
  // Opening an existing file must be repeatable: the schema is unchanged and the row inserted in
  // between is still there.
  EXPECT_EQ(schema_names(*again), all);
  EXPECT_EQ(listed_ids(std::nullopt), std::vector<std::string>{id_of(1)});
}

TEST_F(Store, OlderFileGainsTheGroupTables) {
  fs::create_directories(data());
  {
    // The block closes this connection before the store opens the file, which at this point holds
    // nothing but the `tasks` table.
    auto db = core::sqlite::Database::open(file().string()).value();
    ASSERT_TRUE(db.exec("CREATE TABLE tasks (id TEXT PRIMARY KEY, project TEXT NOT NULL, "
                        "request_key TEXT NOT NULL UNIQUE, data TEXT NOT NULL);"));
  }
  insert_text(id_of(1), "/p", "k", serialize_record(record(1, "/p")).value());
  auto db = delivery_store_open();
  ASSERT_TRUE(db);
  EXPECT_EQ(schema_names(*db).size(), 5u);
  EXPECT_EQ(listed_ids("/p"), std::vector<std::string>{id_of(1)});
}

TEST_F(Store, ListFiltersProjectsAndGroupsNewestFirst) {
  insert(record(1, "/p"), "k1");
  insert(record(2, "/q"), "k2");
  insert(record(3, "/p"), "group:g:0:0");
  insert(record(4, "/p/"), "k4");
  insert(record(5, "/p"), "k5");
  // Record 3 is absent because its key begins with `group:`; the others come in reverse order of
  // insertion.
  EXPECT_EQ(listed_ids(std::nullopt), (std::vector<std::string>{id_of(5), id_of(4), id_of(2), id_of(1)}));
  // Projects are compared as exact text, so record 4 under `/p/` does not belong to `/p`.
  EXPECT_EQ(listed_ids("/p"), (std::vector<std::string>{id_of(5), id_of(1)}));
  EXPECT_TRUE(listed_ids("/none").empty());
  // A save keeps the row's place.
  auto first = record(1, "/p");
  first.task.stage = "coding";
  ASSERT_TRUE(save_record(first));
  EXPECT_EQ(listed_ids("/p"), (std::vector<std::string>{id_of(5), id_of(1)}));
  EXPECT_EQ(delivery_store_list("/p")->records[1].task.stage, "coding");
}

TEST_F(Store, LoadAndSave) {
  auto r = record(1, "/p");
  insert(r, "k1");
  r.task.stage = "ready";
  r.review_key = "rev-x";
  r.task.repairs = 1;
  r.repairs = 1;
  ASSERT_TRUE(save_record(r));
  auto loaded = load_task(r.task.id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, r);

  auto unknown = load_task(id_of(9));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "无法读取自动任务：Query returned no rows");

  // A record whose row is gone is not saved as if it were.
  auto gone = record(9, "/p");
  auto saved = save_record(gone);
  // The save only updates. The listing below confirms that no row for id 9 was created.
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find(id_of(9)), std::string::npos);
  EXPECT_EQ(listed_ids(std::nullopt), std::vector<std::string>{id_of(1)});

  // A source that cannot be written leaves the stored text as it was.
  const std::string before = stored_data(r.task.id);
  auto bad = r;
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow, so serialising the
  // path fails. The stage is changed too, so that a partial write would show in the stored text.
  bad.source = "/p/\xED\xA0\x80";
  bad.task.stage = "paused";
  auto refused = save_record(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(stored_data(r.task.id), before);
}

TEST_F(Store, CorruptRowIsSkippedAndReported) {
  insert(record(1, "/p"), "k1");
  // Well-formed JSON that lacks required fields, followed by text that is not complete JSON: both
  // kinds of damage must be survived.
  insert_text(id_of(2), "/p", "k2", R"({"task":{"id":"x"}})");
  insert_text(id_of(3), "/p", "k3", "{");
  insert(record(4, "/p"), "k4");
  auto list = delivery_store_list("/p");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->records.size(), 2u);
  EXPECT_EQ(list->records[0].task.id, id_of(4));
  EXPECT_EQ(list->records[1].task.id, id_of(1));
  // Skipped rows follow the list's order, newest first, so id 3 comes before id 2. Each message
  // names its row's id.
  ASSERT_EQ(list->skipped.size(), 2u);
  EXPECT_NE(list->skipped[0].find(id_of(3)), std::string::npos) << list->skipped[0];
  EXPECT_NE(list->skipped[1].find(id_of(2)), std::string::npos);
  EXPECT_NE(list->skipped[1].find("missing field `projectPath`"), std::string::npos) << list->skipped[1];
  // Loading the bad row names the reader's fault alone.
  auto bad = load_task(id_of(2));
  ASSERT_FALSE(bad);
  // That prefix belongs to a failed query. Here the query succeeded and only parsing the text
  // failed.
  EXPECT_EQ(bad.error().find("无法读取自动任务"), std::string::npos);
  EXPECT_NE(bad.error().find("missing field"), std::string::npos);
  EXPECT_TRUE(load_task(id_of(4)));
}

TEST_F(Store, LockHeldByAnotherProcessGivesTheBusyError) {
  insert(record(1, "/p"), "k1");
  insert(record(2, "/p"), "k2");
  auto changed = record(1, "/p");
  changed.task.stage = "coding";
  {
    // The lock lasts until the end of this block, after which the very same save has to succeed.
    test::SqliteLock holder(file());
    auto saved = save_record(changed);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("database is locked"), std::string::npos) << saved.error();
    // Readers are not blocked by the writer's reservation.
    EXPECT_EQ(listed_ids("/p"), (std::vector<std::string>{id_of(2), id_of(1)}));
  }
  // The refused save left the old stage in place, with nothing half written.
  EXPECT_EQ(load_task(id_of(1))->task.stage, "queued");
  ASSERT_TRUE(save_record(changed));
  EXPECT_EQ(load_task(id_of(1))->task.stage, "coding");
  EXPECT_EQ(load_task(id_of(2))->task.stage, "queued");
}

}  // namespace
}  // namespace kovra::delivery

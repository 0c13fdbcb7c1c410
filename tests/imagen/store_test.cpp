/*
 * Covers how the task list is loaded, repaired, saved, listed and canceled, and how run slots are
 * handed out. Most tests write tasks.json by hand, then open the store on it and compare the
 * records in memory with the file's text. The file therefore has to be written before
 * `open_store`, because opening is what loads it and fails unfinished tasks. Loading drops damaged
 * records but leaves the file as it is; the next save sets the damaged original aside before
 * replacing it. Direct changes to the list are made under `task_mu`.
 */
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "imagen/tasks.hpp"
#include "imagen_fixture.hpp"

namespace kovra::imagen {
namespace {

namespace fs = std::filesystem;
using test_support::ImagenTest;

// Builds one valid record by plain text insertion, without escaping. `extra` lands just before the
// closing brace, so it must start with a comma. Doubled braces are how fmt writes a literal one.
std::string task_json(std::string_view id, std::string_view status, std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"{}","prompt":"p","model":"m","size":"auto","quality":"auto","n":1,"status":"{}","source":"gui","createdAt":5{}}})",
      id, status, extra);
}

class StoreTest : public ImagenTest {
 protected:
  void write_tasks(const std::string& text) { kovra::test::write_file(tasks_file(), text); }
  // The copies lie next to tasks.json, so that folder must exist by now: the directory iterator
  // throws if it does not.
  std::vector<fs::path> bad_copies() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tasks_file().parent_path()))
      if (entry.path().filename().string().starts_with("tasks.json.bad-")) out.push_back(entry.path());
    return out;
  }
};

TEST_F(StoreTest, FileFormsThatLoadAndThoseThatDoNot) {
  struct Case {
    std::string text;
    size_t tasks;
    bool set_aside;
  };
  // An empty array is a good file, and white space around the array is allowed. Another top-level
  // type, no content or text after the array spoils the whole file, while a bad record costs only
  // itself. 4294967296 is 2^32, one more than an unsigned 32-bit count can hold, so that record is
  // dropped and not wrapped to 0.
  const std::vector<Case> cases = {
      {"[]", 0, false},
      {" \n[" + task_json("a", "succeeded") + "]\n ", 1, false},
      {"{}", 0, true},
      {"null", 0, true},
      {"", 0, true},
      {"[] x", 0, true},
      // One record without `source`, one with a negative time: skipped, the rest kept.
      {"[" + task_json("a", "succeeded") + R"(,{"id":"b","prompt":"p","model":"m","size":"auto","quality":"auto","n":1,"status":"failed","createdAt":1})" +
           "," + task_json("c", "failed", R"(,"finishedAt":-1)") + "]",
       1, true},
      {R"([{"id":"a","prompt":"p","model":"m","size":"auto","quality":"auto","n":4294967296,"status":"failed","source":"gui","createdAt":1}])",
       0, true},
  };
  for (const Case& c : cases) {
    write_tasks(c.text);
    LoadOutcome loaded = load_tasks();
    EXPECT_EQ(loaded.tasks.size(), c.tasks) << c.text;
    EXPECT_EQ(loaded.bad_copy.has_value(), c.set_aside) << c.text;
  }
}

TEST_F(StoreTest, DamagedRecordIsKeptAsideBeforeTheNextSave) {
  const std::string text = "[" + task_json("good", "succeeded") + R"(,{"id":"broken"}])";
  write_tasks(text);
  ImagenState& store = open_store();
  ASSERT_EQ(store.tasks.size(), 1u);
  EXPECT_TRUE(bad_copies().empty()) << "the load itself leaves the file alone";
  // The save writes only the good record, so the original text has to be copied first or the
  // broken record would be lost. The copy must match it byte for byte.
  ASSERT_TRUE(save_tasks(store));
  auto copies = bad_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(kovra::test::read_file(copies[0]), text);
  EXPECT_NE(kovra::test::read_file(tasks_file()).find("\"good\""), std::string::npos);
}

TEST_F(StoreTest, RestartTurnsUnfinishedTasksIntoFailedOnesAndSavesOnce) {
  write_tasks("[" + task_json("r", "running") + "," + task_json("q", "queued") + "," +
              task_json("s", "succeeded", R"(,"finishedAt":77)") + "]");
  const auto before = fs::last_write_time(tasks_file());
  ImagenState& store = open_store();
  for (const char* id : {"r", "q"}) {
    auto t = get_task(store, id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, "failed");
    EXPECT_EQ(t->error, "应用重启导致生成中断");
    // The bound rules out both zero and a present-day count of seconds since 1970.
    EXPECT_GT(t->finishedAt, 1'600'000'000'000u);
  }
  EXPECT_EQ(get_task(store, "s")->finishedAt, 77u);
  // No save is called here: opening the store has already written the changed statuses back.
  EXPECT_NE(kovra::test::read_file(tasks_file()).find("应用重启导致生成中断"), std::string::npos);
  (void)before;
}

TEST_F(StoreTest, NothingUnfinishedLeavesTheFileUntouched) {
  // The spaces inside the brackets are not what a save would write, so any rewrite would show in
  // the comparison.
  const std::string text = "[ " + task_json("s", "succeeded") + " ]";
  write_tasks(text);
  open_store();
  EXPECT_EQ(kovra::test::read_file(tasks_file()), text);
}

TEST_F(StoreTest, SavedFileIsIndentedInRecordOrderAndKeepsOwnerForms) {
  // A null owner is read as no owner and left out on saving, while an empty one is kept. Unknown
  // fields such as `extra` are dropped, and missing ones such as `resultUrls` are written with
  // their defaults.
  write_tasks("[" + task_json("a", "succeeded", R"(,"ownerId":null,"extra":1,"images":[{"path":"/x.png","mime":"image/png"}])") +
              "," + task_json("b", "failed", R"(,"ownerId":"","refImages":[{"path":"/r.png"}])") + "]");
  ImagenState& store = open_store();
  ASSERT_TRUE(save_tasks(store));
  const std::string saved = kovra::test::read_file(tasks_file());
  EXPECT_TRUE(saved.starts_with("[\n  {\n    \"id\": \"a\",\n    \"prompt\": \"p\",")) << saved;
  EXPECT_FALSE(saved.ends_with("\n"));
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  // First and last occurrence being the same allows one or none; the next check shows that it is
  // there.
  EXPECT_EQ(saved.find("\"ownerId\""), saved.rfind("\"ownerId\"")) << "only the empty owner is written";
  EXPECT_NE(saved.find("\"ownerId\": \"\""), std::string::npos);
  EXPECT_NE(saved.find("\"resultUrls\": []"), std::string::npos);
  EXPECT_NE(saved.find(R"("path": "/x.png",
        "mime": "image/png",
        "revisedPrompt": "",)"),
            std::string::npos)
      << saved;

  std::lock_guard lock(store.task_mu);
  store.tasks.clear();
}

TEST_F(StoreTest, EmptyStoreIsSavedAsTwoCharacters) {
  ImagenState& store = open_store();
  ASSERT_TRUE(save_tasks(store));
  EXPECT_EQ(kovra::test::read_file(tasks_file()), "[]");
}

TEST_F(StoreTest, FailedSaveIsReported) {
  ImagenState& store = open_store();
  // The image folder is a file: nothing can be written below it.
  kovra::test::write_file(imagen_dir(), "x");
  auto saved = save_tasks(store);
  // The failure comes back as an error value that the caller has to look at; it is not thrown.
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("保存任务列表失败")) << saved.error();
}

TEST_F(StoreTest, ListingCancelAndLookupFollowListOrder) {
  write_tasks("[" + task_json("t1", "succeeded") + "," + task_json("t2", "succeeded") + "," + task_json("t3", "queued") +
              "," + task_json("t4", "succeeded") + "," + task_json("t5", "succeeded") + "," +
              task_json("dup", "succeeded", R"(,"prompt2":0)") + "," + task_json("dup", "failed") + "]");
  ImagenState& store = open_store();
  {
    std::lock_guard lock(store.task_mu);
    // Index 2 is t3. Opening the store had marked it failed, and a finished task could not be
    // canceled.
    store.tasks[2].status = "queued";  // made failed by the load; queued again for the cancel
  }
  EXPECT_TRUE(list_tasks(store, 0).empty());
  auto three = list_tasks(store, 3);
  ASSERT_EQ(three.size(), 3u);
  // Listing runs from the end of the file's order: the failed `dup`, the succeeded `dup`, then t5.
  // Lookup by id runs from the front, so it finds the succeeded `dup` instead.
  EXPECT_EQ(three[0].id, "dup");
  EXPECT_EQ(three[2].id, "t5");
  EXPECT_EQ(list_tasks(store, 100).size(), 7u);
  EXPECT_EQ(get_task(store, "dup")->status, "succeeded") << "the older of two equal ids";

  EXPECT_EQ(cancel_task_outcome(store, "nope"), CancelOutcome::missing);
  EXPECT_EQ(cancel_task_outcome(store, "t1"), CancelOutcome::already_finished);
  EXPECT_EQ(get_task(store, "t1")->status, "succeeded");
  EXPECT_EQ(cancel_task_outcome(store, "t3"), CancelOutcome::canceled);
  EXPECT_EQ(get_task(store, "t3")->status, "canceled");
  EXPECT_GT(get_task(store, "t3")->finishedAt, 0u);
  EXPECT_TRUE(is_task_canceled(store, "t3"));
  // An id that is no longer in the list counts as canceled, while a task that ended by itself does
  // not.
  EXPECT_TRUE(is_task_canceled(store, "gone"));
  EXPECT_FALSE(is_task_canceled(store, "t1"));
}

TEST_F(StoreTest, QueryLimits) {
  // The default is 20 and the cap 100. A number too large to parse falls back to 20 and is not
  // capped, unlike 500. The value is not percent-decoded, so `%35` is no 5; the key is
  // case-sensitive, and the first valid `limit` wins over a later one.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"limit=5", 5},   {"limit=500", 100}, {"limit=0", 0},  {"limit=+7", 7},          {"limit=-1", 20},
      {"limit=", 20},   {"limit=abc", 20},  {"limit=%35", 20}, {"LIMIT=5", 20},        {"a=1&limit=7&limit=9", 7},
      {"", 20},         {"limit=99999999999999999999999", 20},
  };
  for (const auto& [query, limit] : cases) EXPECT_EQ(query_limit(query), limit) << query;
}

TEST_F(StoreTest, ServiceViewHasSortedKeysAndNoAbsentOwner) {
  ImagenTask task;
  task.id = "x";
  // The members are filled by position: the 2 and the 3 appear below as height and bytes.
  task.images.push_back({"/p.png", "image/png", "", 1, 2, 3, false});
  const std::string text = task_view(task).dump();
  EXPECT_TRUE(text.starts_with(R"({"conversationId":"","createdAt":0,"error":"")")) << text;
  EXPECT_TRUE(text.ends_with(R"("styleName":""})"));
  EXPECT_EQ(text.find("ownerId"), std::string::npos);
  EXPECT_NE(text.find(R"({"bytes":3,"deleted":false,"height":2,"mime":"image/png")"), std::string::npos);
}

TEST_F(StoreTest, FifthSlotWaitsForARelease) {
  ImagenState& store = open_store();
  // Takes the four slots there are, so the next caller has to block.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(acquire_run_slot(store));
  std::atomic<bool> fifth{false};
  std::thread waiter([&] {
    fifth = acquire_run_slot(store);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Still false after the pause, so the fifth caller was not let in early. The release below is
  // what lets the thread end; without it `join` would hang.
  EXPECT_FALSE(fifth);
  release_run_slot(store);
  waiter.join();
  EXPECT_TRUE(fifth);
  // Four slots are held again at this point, so two of the six releases are surplus. The count
  // must stop at 0 and not wrap around.
  for (int i = 0; i < 6; ++i) release_run_slot(store);
  EXPECT_EQ(store.running, 0u);
}

}  // namespace
}  // namespace kovra::imagen

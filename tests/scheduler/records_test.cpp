// The scheduler's task and run records in their stored JSON form, and the
// store operations that read and write single rows.
#include "scheduler/records.hpp"

#include <gtest/gtest.h>

#include "scheduler/store.hpp"
#include "support/temp_dir.hpp"

namespace kovra::scheduler {
namespace {

// Eleven keys, without retryOnFailure, graceMinutes or any retry field, so reading it also
// exercises the defaults. No space stands between a key and its colon, because without() searches
// for exactly that form.
constexpr std::string_view kTask =
    R"({"id":"t1","version":3,"name":"夜间交付","projectPath":"/p","workDir":"/p","kind":"delivery",)"
    R"("expertId":null,"request":null,"schedule":{"kind":"daily","timezone":"Asia/Shanghai","value":"09:30",)"
    R"("weekday":null},"paused":false,"nextAt":1000})";

// Ten of the sixteen keys a written run has. The six left out (finishedAt, deliveryId, base,
// request, expertId, expert) must read as absent.
constexpr std::string_view kRun =
    R"({"id":"r1","taskId":"t1","version":3,"name":"夜间交付","projectPath":"/p","workDir":"/p",)"
    R"("status":"pending","scheduledAt":5,"detail":"后台交付需要逐次确认","flags":[]})";

// Inserts the extra members just before the closing brace. The record needs at least one member
// already, since a comma always goes in front. Keys are not compared, which lets the duplicate
// case add a second name.
std::string with(std::string_view record, std::string_view extra) {
  std::string text(record);
  text.insert(text.size() - 1, std::string(",") + std::string(extra));
  return text;
}

// Cuts one member out of compact JSON by scanning the text, from the key's opening quote through
// the comma behind its value. The key must be present. The first textual match counts, so a key
// that also occurs inside an earlier nested object would be taken from there.
std::string without(std::string_view record, std::string_view key) {
  std::string text(record);
  const std::string needle = "\"" + std::string(key) + "\":";
  const size_t at = text.find(needle);
  size_t end = at + needle.size();
  int depth = 0;
  // depth counts the brackets opened inside the value. For {"a":{"b":1,"c":2},"d":3} and key a,
  // the comma after 1 is seen at depth 1 and passed over, and the one after the inner brace ends
  // the cut.
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the record itself, so the value was the last
      // member and no comma follows it.
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) {
      ++end;
      break;
    }
  }
  text.erase(at, end - at);
  // Removing the last member leaves the comma that stood before it. Without nextAt, kTask would
  // end in "paused":false,} and fail as bad syntax instead of showing the rule under test.
  if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
  return text;
}

TEST(SchedulerRecords, TaskReadingRules) {
  const auto task = task_from_json(kTask);
  ASSERT_TRUE(task) << task.error();
  // These five fields are missing from kTask. Absent means off, zero or no value, not an error.
  EXPECT_FALSE(task->retryOnFailure);
  EXPECT_EQ(task->graceMinutes, 0u);
  EXPECT_EQ(task->retryCount, 0u);
  EXPECT_FALSE(task->retryAt);
  EXPECT_FALSE(task->retrySlot);
  EXPECT_EQ(task->nextAt, 1000);

  struct Case {
    std::string name, text, error;  // an empty error reads
  };
  // With several fields missing, the first in field order is reported: without schedule and paused
  // the error names schedule. 4294967296 is one more than a u32 can hold. Weekday 9 reads, so the
  // reader does not check that range, and code that uses the value cannot rely on it.
  const std::vector<Case> cases = {
      {"null retryCount", with(kTask, R"("retryCount":null)"), "invalid type: null, expected u32"},
      {"null times and ids", with(without(kTask, "nextAt"), R"("nextAt":null,"retryAt":null,"retrySlot":null)"), ""},
      {"no paused", without(kTask, "paused"), "missing field `paused`"},
      {"no schedule nor paused", without(without(kTask, "paused"), "schedule"), "missing field `schedule`"},
      {"grace -1", with(kTask, R"("graceMinutes":-1)"), "invalid value: integer `-1`, expected u32"},
      {"grace 2^32", with(kTask, R"("graceMinutes":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {"version 1.0", with(without(kTask, "version"), R"("version":1.0)"), "invalid type: floating point `1.0`, expected i64"},
      {"weekday 9", with(without(kTask, "schedule"), R"("schedule":{"kind":"weekly","timezone":"UTC","value":"08:00","weekday":9})"), ""},
      {"unknown keys skipped", with(kTask, R"("extra":{"a":[1,2]},"more":7)"), ""},
      {"duplicate", with(kTask, R"("name":"x")"), "duplicate field `name`"},
      {"trailing", std::string(kTask) + " x", "trailing characters"},
      {"not an object", "[1]", "invalid type: sequence, expected struct ScheduledTask"},
      {"schedule not an object", with(without(kTask, "schedule"), R"("schedule":"daily")"), "expected struct Schedule"},
  };
  for (const auto& c : cases) {
    const auto r = task_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      // Stops the test here, because error() below needs a failed result.
      ASSERT_FALSE(r) << c.name;
      // Compared as a part of the message, since the reader adds the place in the text behind it.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
  // A negative version reads.
  const auto negative = task_from_json(with(without(kTask, "version"), R"("version":-4)"));
  ASSERT_TRUE(negative) << negative.error();
  EXPECT_EQ(negative->version, -4);
  // A failure names its place in the text.
  EXPECT_EQ(task_from_json(without(kTask, "paused")).error(), "missing field `paused` at line 1 column " +
                                                                   std::to_string(without(kTask, "paused").size()));
}

TEST(SchedulerRecords, TaskWritingKeepsFieldOrderAndLeavesOutIdleRetries) {
  ScheduledTask task = task_from_json(kTask).value();
  const std::string idle = serialize_task(task);
  // retryAt, retryCount and retrySlot are left out while idle, whereas an absent expertId, request
  // or weekday is written as null.
  EXPECT_EQ(idle,
            R"({"id":"t1","version":3,"name":"夜间交付","projectPath":"/p","workDir":"/p","kind":"delivery",)"
            R"("expertId":null,"request":null,"schedule":{"kind":"daily","timezone":"Asia/Shanghai",)"
            R"("value":"09:30","weekday":null},"paused":false,"nextAt":1000,"retryOnFailure":false,"graceMinutes":0})");
  // The eleven keys of kTask plus retryOnFailure and graceMinutes.
  EXPECT_EQ(json::Json::parse(idle).size(), 13u);

  task.retryCount = 2;
  task.retryAt = 700;
  task.retrySlot = 600;
  // The goal holds a newline, a tab, quotes and a control character, so writing has to escape each
  // of them for the text to read back.
  task.request = Request{"目标\n\t\"引号\"\x01", {"src/"}, {{"make", "test"}}};
  const std::string retrying = serialize_task(task);
  // The closing brace in the pattern pins the three retry keys to the end of the object.
  EXPECT_NE(retrying.find(R"("graceMinutes":0,"retryAt":700,"retryCount":2,"retrySlot":600})"), std::string::npos)
      << retrying;
  EXPECT_NE(retrying.find(R"("goal":"目标\n\t\"引号\"\u0001")"), std::string::npos) << retrying;
  // Three retry keys on top of thirteen. The request adds none, as its key was already there with
  // null.
  EXPECT_EQ(json::Json::parse(retrying).size(), 16u);
  EXPECT_EQ(task_from_json(retrying).value(), task);
}

TEST(SchedulerRecords, RunReadingAndWriting) {
  const auto run = run_from_json(kRun);
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->finishedAt || run->deliveryId || run->base || run->request || run->expertId || run->expert);
  // The first 22 characters end with the space after the field name, which leaves the position out
  // of the comparison.
  EXPECT_EQ(run_from_json(without(kRun, "flags")).error().substr(0, 22), "missing field `flags` ");
  // flags has no default: a missing key, a null and an entry without its message all fail the
  // read.
  EXPECT_FALSE(run_from_json(with(without(kRun, "flags"), R"("flags":null)")));
  EXPECT_FALSE(run_from_json(with(without(kRun, "flags"), R"("flags":[{"code":"x"}])")));

  // Sixteen keys always, none as null; the expert comes back as stored.
  const std::string written = run_to_json(*run).value();
  EXPECT_EQ(written,
            R"({"id":"r1","taskId":"t1","version":3,"name":"夜间交付","projectPath":"/p","workDir":"/p",)"
            R"("status":"pending","scheduledAt":5,"finishedAt":null,"detail":"后台交付需要逐次确认",)"
            R"("deliveryId":null,"base":null,"flags":[],"request":null,"expertId":null,"expert":null})");
  // Fills a flag and the optional expert fields, so the round trip covers values as well as nulls.
  ScheduledRun full = *run;
  full.flags = {{"c1", "m1"}};
  full.expert = json::Json::parse(R"({"revision":"2","id":"e","skills":["a"]})");
  full.expertId = "e";
  full.base = "abc";
  const auto back = run_from_json(run_to_json(full).value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
  EXPECT_NE(run_to_json(full)->find(R"("flags":[{"code":"c1","message":"m1"}])"), std::string::npos);
  // A key the record does not have is not written back.
  EXPECT_EQ(run_to_json(run_from_json(with(kRun, R"("other":{"x":1})")).value()).value(), written);
}

// home is declared before env because env's initializer reads its path. Members are destroyed in
// reverse, so env goes while the folder still exists.
class SchedulerStore : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv env{"XDG_CONFIG_HOME", home.path().string()};
};

TEST_F(SchedulerStore, SingleRowOperations) {
  auto db = scheduler_store_open().value();
  // Nothing has been stored yet. A missing row is an error for the loads, with its own text for
  // tasks and for runs.
  EXPECT_EQ(load_task(db, "t1").error(), "任务已删除");
  EXPECT_EQ(load_run(db, "r1").error(), "运行记录不存在");
  ScheduledRun run = run_from_json(kRun).value();
  // No row: nothing changes, no error.
  EXPECT_TRUE(update_run(db, run));

  // The row is inserted with plain SQL because update_run does not create one. Status is held
  // twice, in its own column and inside the JSON data.
  auto insert = db.prepare("INSERT INTO runs VALUES('r1','t1','slot:t1:3:5','pending',?1)").value();
  ASSERT_TRUE(insert.bind(1, std::string_view(run_to_json(run).value())));
  ASSERT_TRUE(insert.step());
  // Taken before the call, as a lower bound for the finish time that finish_run sets itself.
  const int64_t before = now_ms();
  ASSERT_TRUE(finish_run(db, run, "failed", "原因"));
  // A reopened store keeps its rows.
  auto again = scheduler_store_open().value();
  const ScheduledRun stored = load_run(again, "r1").value();
  EXPECT_EQ(stored.status, "failed");
  EXPECT_EQ(stored.detail, "原因");
  ASSERT_TRUE(stored.finishedAt);
  EXPECT_GE(*stored.finishedAt, before);
  // Reads the column directly, since load_run above shows the JSON side. Both copies must change
  // together, or queries on status would disagree with the loaded record.
  auto status = again.prepare("SELECT status FROM runs WHERE id='r1'").value();
  ASSERT_TRUE(status.step());
  EXPECT_EQ(status.column_text(0).value(), "failed");

  // A row whose data does not read fails the load with the reader's text.
  ASSERT_TRUE(again.exec("INSERT INTO tasks VALUES('t2','/p',NULL,'{\"id\":\"t2\"}')"));
  EXPECT_EQ(load_task(again, "t2").error().substr(0, 24), "missing field `version` ");
}

}  // namespace
}  // namespace kovra::scheduler

// The scheduler store on a real scheduler.sqlite in a private data folder:
// due times, run claims and skipped occasions.
#include "scheduler/store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kovra::scheduler {
namespace {

// These tests drive the scheduler store through its own functions (saving tasks, claiming,
// updating, finishing and skipping runs), then check the result twice: through the loaders and by
// raw SQL on the same connection. The fixture opens one database per test in a private folder, so
// the rows of one test never reach another. Run keys carry the task's id, its version and the slot
// time, and most expectations follow from which keys collide and which runs still count as active.
class Store : public ::testing::Test {
 protected:
  // The id and version here are the middle of the keys the tests spell out: "t1" and 4 at slot
  // 1000 give "slot:t1:4:1000" and "skip:t1:4:1000". Changing either breaks those literals.
  static ScheduledTask task(std::string id = "t1") {
    ScheduledTask t;
    t.id = std::move(id);
    t.version = 4;
    t.name = "夜间检查";
    t.projectPath = "/p";
    t.workDir = "/p/src";
    t.kind = "todo";
    t.expertId = "e1";
    t.schedule = {"daily", "UTC", "09:00", std::nullopt};
    t.nextAt = 1000;
    return t;
  }
  // One value of the first row of a query, or none for NULL.
  std::optional<std::string> value(std::string_view sql) {
    // The query must yield a row: the check below reports a missing one but does not stop the
    // function. Integers come back as decimal text, so one return type serves both column types
    // and callers compare with strings.
    auto stmt = db.prepare(sql).value();
    EXPECT_EQ(stmt.step().value(), core::sqlite::Statement::Step::row) << sql;
    if (stmt.column_is_null(0)) return std::nullopt;
    if (stmt.column_type(0).value() == core::sqlite::Type::integer) return std::to_string(stmt.column_int64(0).value());
    return stmt.column_text(0).value();
  }
  // Only for queries that cannot give NULL, such as count(*); the inner value() throws on an empty
  // optional.
  int64_t count(std::string_view sql) { return std::stoll(value(sql).value()); }

  // Members are built in this order and destroyed in reverse. The variable must point at the
  // private folder before the store opens, or db would open in the real configuration folder; db
  // also closes before the folder object goes.
  test::TempDir home;
  test::ScopedEnv env{"XDG_CONFIG_HOME", home.path().string()};
  core::sqlite::Database db = scheduler_store_open().value();
};

TEST_F(Store, OpeningCreatesTheFolderAndKeepsRows) {
  EXPECT_TRUE(std::filesystem::exists(home / "kovra" / "scheduler.sqlite"));
  ASSERT_TRUE(upsert_task(db, task()));
  ASSERT_TRUE(claim_run(db, task(), "slot:t1:4:1000", 1000));
  // A second connection opens while the first still holds its rows, which shows that opening an
  // existing file does not reset it.
  auto again = scheduler_store_open();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(load_task(*again, "t1").value(), task());
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 1);

  // A data folder that cannot be made fails the opening with the system's text.
  test::write_file(home / "file", "");
  // The variable now names a regular file, so no folder can be created beneath it.
  test::ScopedEnv blocked{"XDG_CONFIG_HOME", (home / "file").string()};
  const auto refused = scheduler_store_open();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("(os error"), std::string::npos) << refused.error();
}

TEST_F(Store, DueFollowsPauseAndTimes) {
  struct Case {
    std::string name;
    bool paused;
    std::optional<int64_t> next_at, retry_at, due;
  };
  const std::vector<Case> cases = {
      {"next only", false, 1000, std::nullopt, 1000},
      {"retry earlier", false, 1000, 500, 500},
      {"next earlier", false, 400, 500, 400},
      {"retry only", false, std::nullopt, 500, 500},
      {"neither", false, std::nullopt, std::nullopt, std::nullopt},
      {"paused with both", true, 1000, 500, std::nullopt},
      {"paused with next", true, 1000, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScheduledTask t = task();
    t.paused = c.paused;
    t.nextAt = c.next_at;
    t.retryAt = c.retry_at;
    ASSERT_TRUE(upsert_task(db, t));
    const auto due = value("SELECT due FROM tasks WHERE id='t1'");
    EXPECT_EQ(due, c.due ? std::optional(std::to_string(*c.due)) : std::nullopt) << c.name;
    // The stored column and due_of must agree: nothing while paused, otherwise the earlier of the
    // times that are set. With next 1000 and retry 500 both give 500.
    EXPECT_EQ(due_of(t), c.due) << c.name;
  }
  // Saving again updates the row in place: same place, new project and data.
  ASSERT_TRUE(upsert_task(db, task("t2")));
  ScheduledTask moved = task();
  moved.projectPath = "/q";
  ASSERT_TRUE(upsert_task(db, moved));
  // t1 was inserted before t2, so it has the lower rowid. A save that deleted and reinserted the
  // row would move t1 behind t2, and this query would answer "t2".
  EXPECT_EQ(value("SELECT id FROM tasks ORDER BY rowid LIMIT 1"), "t1");
  EXPECT_EQ(value("SELECT project FROM tasks WHERE id='t1'"), "/q");
  EXPECT_EQ(load_task(db, "t1").value(), moved);
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 2);
}

TEST_F(Store, ClaimsOneRunPerOccasionAndOneActivePerTask) {
  const ScheduledTask t = task();
  const auto first = claim_run(db, t, "slot:t1:4:1000", 1000);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->run_id.size(), 32u);
  const ScheduledRun run = load_run(db, first->run_id).value();
  EXPECT_EQ(run.taskId, "t1");
  EXPECT_EQ(run.version, 4);
  EXPECT_EQ(run.name, t.name);
  EXPECT_EQ(run.workDir, t.workDir);
  EXPECT_EQ(run.expertId, t.expertId);
  EXPECT_EQ(run.status, "running");
  EXPECT_EQ(run.detail, "正在检查任务配置");
  EXPECT_EQ(run.scheduledAt, 1000);
  EXPECT_FALSE(run.finishedAt);
  EXPECT_TRUE(run.flags.empty());
  EXPECT_TRUE(has_active_run(db, "t1").value());
  EXPECT_FALSE(has_active_run(db, "t2").value());

  // The same key again: the first run, nothing new.
  const auto second = claim_run(db, t, "slot:t1:4:1000", 1000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->run_id, first->run_id);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 1);

  // A pending run blocks any other claim of the task.
  ScheduledRun pending = run;
  // The copy keeps the run's id, so the update changes the stored row instead of adding one.
  pending.status = "pending";
  ASSERT_TRUE(update_run(db, pending));
  EXPECT_EQ(value("SELECT status FROM runs"), "pending");
  EXPECT_TRUE(has_active_run(db, "t1").value());
  // The key is new, so the refusal can come only from the active run, not from a key already
  // taken.
  const auto blocked = claim_run(db, t, "slot:t1:4:2000", 2000);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "此任务已在运行或等待确认");
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 1);

  // Once it ends, a finished run's key still answers with that run.
  ASSERT_TRUE(finish_run(db, pending, "cancelled", "用户已取消"));
  EXPECT_FALSE(has_active_run(db, "t1").value());
  const auto old_key = claim_run(db, t, "slot:t1:4:1000", 1000);
  ASSERT_TRUE(old_key);
  EXPECT_EQ(old_key->run_id, first->run_id);
  EXPECT_FALSE(old_key->created);
  const auto next = claim_run(db, t, "slot:t1:4:2000", 2000);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->created);
  EXPECT_NE(next->run_id, first->run_id);
}

TEST_F(Store, SkippedOccasions) {
  const ScheduledTask t = task();
  ASSERT_TRUE(record_skipped_run(db, t, 1000, 8000, "错过计划超过 5 秒，已跳过"));
  // Same slot, later clock: the key is the same, so the first row stays. That is why finishedAt is
  // 8000 below and the deviation is 8000 - 1000 = 7000, not 8000.
  ASSERT_TRUE(record_skipped_run(db, t, 1000, 9000, "错过计划超过 5 秒，已跳过"));
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 1);
  EXPECT_EQ(value("SELECT claim FROM runs"), "skip:t1:4:1000");
  EXPECT_EQ(value("SELECT status FROM runs"), "skipped");
  const ScheduledRun skipped = load_run(db, value("SELECT id FROM runs").value()).value();
  EXPECT_EQ(skipped.status, "skipped");
  EXPECT_EQ(skipped.detail, "错过计划超过 5 秒，已跳过（偏差 7000 毫秒）");
  EXPECT_EQ(skipped.scheduledAt, 1000);
  EXPECT_EQ(skipped.finishedAt, 8000);
  EXPECT_EQ(skipped.expertId, t.expertId);

  // A skipped row is no active run: the same occasion can still be claimed.
  EXPECT_FALSE(has_active_run(db, "t1").value());
  // The prefixes "slot:" and "skip:" keep the two keys apart, so the skipped row does not take the
  // claim's place.
  const auto claim = claim_run(db, t, "slot:t1:4:1000", 1000);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(claim->created);

  // Deviations at the ends of the clock hold at the limits.
  struct Case {
    int64_t slot, now;
    std::string deviation;
  };
  // The deviation is now minus slot. 1000 minus the smallest int64 exceeds the range and stops at
  // the maximum, -1000 minus the largest falls below it and stops at the minimum, and 2000 - 5000
  // is plainly -3000.
  const std::vector<Case> cases = {
      {std::numeric_limits<int64_t>::min(), 1000, "9223372036854775807"},
      {std::numeric_limits<int64_t>::max(), -1000, "-9223372036854775808"},
      {5000, 2000, "-3000"},
  };
  for (const auto& c : cases) {
    // The run claimed above is still active here, and it does not keep a skip from being recorded.
    ASSERT_TRUE(record_skipped_run(db, t, c.slot, c.now, "任务已暂停，已跳过该时刻"));
    auto stmt = db.prepare("SELECT data FROM runs WHERE claim=?").value();
    ASSERT_TRUE(stmt.bind(1, std::string_view("skip:t1:4:" + std::to_string(c.slot))));
    ASSERT_EQ(stmt.step().value(), core::sqlite::Statement::Step::row);
    EXPECT_EQ(run_from_json(stmt.column_text(0).value()).value().detail,
              "任务已暂停，已跳过该时刻（偏差 " + c.deviation + " 毫秒）");
  }
}

TEST_F(Store, MissingRowsAndUnreadableData) {
  ASSERT_TRUE(upsert_task(db, task()));
  ASSERT_TRUE(db.exec("DELETE FROM tasks WHERE id='t1'"));
  EXPECT_EQ(load_task(db, "t1").error(), "任务已删除");
  EXPECT_EQ(load_run(db, "nope").error(), "运行记录不存在");

  // A task listing sets aside the rows that do not read and reads on.
  ASSERT_TRUE(upsert_task(db, task("a")));
  // Valid JSON with only an id, ten characters long, hence "column 10" in the expected error.
  ASSERT_TRUE(db.exec("INSERT INTO tasks VALUES('b','/p',1,'{\"id\":\"b\"}')"));
  ASSERT_TRUE(upsert_task(db, task("c")));
  // With a NULL id the rowid is all that identifies the row, so the listing reports both.
  ASSERT_TRUE(db.exec("INSERT INTO tasks VALUES(NULL,'/p',1,'not json')"));
  auto listing = db.prepare("SELECT data, rowid, id FROM tasks ORDER BY rowid").value();
  const auto rows = read_task_rows(listing);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->tasks, (std::vector<ScheduledTask>{task("a"), task("c")}));
  ASSERT_EQ(rows->unreadable.size(), 2u);
  EXPECT_EQ(rows->unreadable[0].row, 2);
  EXPECT_EQ(rows->unreadable[0].id, "b");
  EXPECT_EQ(rows->unreadable[0].error, "missing field `version` at line 1 column 10");
  EXPECT_EQ(rows->unreadable[1].row, 4);
  EXPECT_EQ(rows->unreadable[1].id, std::nullopt);
  EXPECT_EQ(rows->unreadable[1].error, task_from_json("not json").error());
  ASSERT_TRUE(db.exec("INSERT INTO runs VALUES('r','b','k','running','[]')"));
  auto runs = db.prepare("SELECT data FROM runs").value();
  // Unlike the task listing, reading runs fails as a whole on a row that does not read; "[]" is
  // valid JSON but not an object.
  EXPECT_TRUE(read_runs(runs).error().starts_with("invalid type: sequence, expected struct ScheduledRun"));
}

}  // namespace
}  // namespace kovra::scheduler

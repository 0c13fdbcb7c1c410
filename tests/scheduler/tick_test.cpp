// The scheduler's pass at chosen instants on a real scheduler.sqlite (and
// delivery.sqlite) in a private data folder, and the thread set-up starts.
#include "scheduler/tick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "delivery/service.hpp"
#include "delivery/task_rows.hpp"
#include "scheduler/store.hpp"
#include "support/temp_dir.hpp"
#include "times.hpp"

namespace kovra::scheduler {
namespace {

using test_support::utc;

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
// A Monday, 09:00 UTC.
const int64_t T = utc(2026, 3, 2, 9);

const Schedule kEvery10 = {"cron", "UTC", "*/10 * * * *", std::nullopt};
const Schedule kOnce = {"once", "UTC", "2026-03-02T09:00", std::nullopt};
const Schedule kMondays = {"weekly", "UTC", "09:00", 1};

class Tick : public ::testing::Test {
 protected:
  Tick() {
    app.set_event_sink([this](std::string message) {
      if (message.find("\"scheduler-changed\"") != std::string::npos) ++events;
      return Status{};
    });
    app.manage(std::make_unique<app::AppState>(app::Config{}));
    deliveries = &app.manage(std::make_unique<delivery::Delivery>());
  }

  static ScheduledTask task(const std::string& id, Schedule schedule, std::optional<int64_t> next_at,
                            uint32_t grace = 0) {
    ScheduledTask t;
    t.id = id;
    t.version = 1;
    t.name = "检查 " + id;
    t.projectPath = "/p";
    t.workDir = "/p";
    t.kind = "todo";
    t.schedule = std::move(schedule);
    t.nextAt = next_at;
    t.graceMinutes = grace;
    return t;
  }
  void save(const ScheduledTask& t) { ASSERT_TRUE(upsert_task(db, t)); }
  ScheduledTask stored(const std::string& id) { return load_task(db, id).value(); }

  std::optional<ScheduledRun> by_claim(const std::string& claim) {
    auto stmt = db.prepare("SELECT data FROM runs WHERE claim=?").value();
    EXPECT_TRUE(stmt.bind(1, std::string_view(claim)));
    if (stmt.step().value() == core::sqlite::Statement::Step::done) return std::nullopt;
    return run_from_json(stmt.column_text(0).value()).value();
  }
  std::vector<std::string> claims() {
    auto stmt = db.prepare("SELECT claim FROM runs ORDER BY rowid").value();
    std::vector<std::string> out;
    while (stmt.step().value() == core::sqlite::Statement::Step::row) out.push_back(stmt.column_text(0).value());
    return out;
  }
  // A run of the task in `status`, as if something else had made it.
  ScheduledRun active_run(const ScheduledTask& t, const std::string& status) {
    ScheduledRun run = load_run(db, claim_run(db, t, "manual:" + t.id + ":" + status, 1).value().run_id).value();
    run.status = status;
    EXPECT_TRUE(update_run(db, run));
    return run;
  }
  void clear() { ASSERT_TRUE(db.exec("DELETE FROM tasks; DELETE FROM runs;")); }

  test::TempDir home;
  test::ScopedEnv env{"XDG_CONFIG_HOME", home.path().string()};
  core::sqlite::Database db = scheduler_store_open().value();
  std::atomic<int> events{0};
  // Destroyed first: the runs a pass started have ended before the folder goes.
  app::App app;
  delivery::Delivery* deliveries = nullptr;
};

// Claimed runs start on the runtime. These tests read what the pass itself
// wrote, so the started bodies are held back from writing: they stop before
// recording while the application is quitting.
class Pass : public Tick {
 protected:
  Pass() { delivery::mark_quitting(*deliveries); }
};

TEST_F(Pass, QuietSecondsWriteNothing) {
  const ScheduledTask later = task("later", kEvery10, T + kMinute);
  save(later);
  ASSERT_TRUE(scheduler_tick(app, db, T, false, false));
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(claims().empty());
  EXPECT_EQ(stored("later"), later);

  // A running run without a delivery outside start-up, and a pending one,
  // stay as they are.
  const ScheduledRun running = active_run(task("a", kEvery10, std::nullopt), "running");
  const ScheduledRun pending = active_run(task("b", kEvery10, std::nullopt), "pending");
  ASSERT_TRUE(scheduler_tick(app, db, T, false, false));
  EXPECT_EQ(events, 0);
  EXPECT_EQ(load_run(db, running.id).value(), running);
  EXPECT_EQ(load_run(db, pending.id).value(), pending);
}

TEST_F(Pass, SlotsFireOrAreSkipped) {
  struct Case {
    std::string name;
    Schedule schedule;
    int64_t late;  // now - nextAt, with nextAt = T
    uint32_t grace;
    bool startup, gap;
    std::optional<int64_t> slot;  // the occasion that fires or is skipped; T when none
    std::string skipped;          // the reason; empty when the slot fires
    std::optional<int64_t> next;  // nextAt afterwards
  };
  const std::vector<Case> cases = {
      {"3 s late", kEvery10, 3 * kSecond, 0, false, false, {}, "", T + 10 * kMinute},
      {"5 s late", kEvery10, 5 * kSecond, 0, false, false, {}, "", T + 10 * kMinute},
      {"7 s late", kEvery10, 7 * kSecond, 0, false, false, {}, "错过计划超过 5 秒，已跳过", T + 10 * kMinute},
      {"on time after a pause",
       kEvery10,
       kSecond,
       0,
       false,
       true,
       {},
       "休眠或启动时错过计划，已跳过",
       T + 10 * kMinute},
      {"after a pause with grace", kEvery10, kSecond, 1, false, true, {}, "", T + 10 * kMinute},
      {"on time at start-up", kEvery10, kSecond, 0, true, true, {}, "休眠或启动时错过计划，已跳过", T + 10 * kMinute},
      {"7 s late with grace", kEvery10, 7 * kSecond, 1, false, false, {}, "", T + 10 * kMinute},
      {"beyond the grace",
       kEvery10,
       2 * kMinute,
       1,
       false,
       false,
       {},
       "错过计划超过补跑宽限，已跳过",
       T + 10 * kMinute},
      // Asleep two hours: the latest occurrence inside the last hour fires.
      {"asleep, grace 60", kEvery10, 2 * kHour + 3 * kMinute, 60, false, true, T + 2 * kHour, "",
       T + 2 * kHour + 10 * kMinute},
      {"asleep, no grace",
       kEvery10,
       2 * kHour + 3 * kMinute,
       0,
       false,
       true,
       {},
       "休眠或启动时错过计划，已跳过",
       T + 2 * kHour + 10 * kMinute},
      // One-time schedules are not searched and have no later time.
      {"once 30 min late at start-up", kOnce, 30 * kMinute, 60, true, true, {}, "", std::nullopt},
      {"once 90 min late at start-up",
       kOnce,
       90 * kMinute,
       60,
       true,
       true,
       {},
       "休眠或启动时错过计划，已跳过",
       std::nullopt},
      // A grace above a day counts as a day.
      {"once 23 h late, grace 5000", kOnce, 23 * kHour, 5000, true, true, {}, "", std::nullopt},
      {"once 25 h late, grace 5000",
       kOnce,
       25 * kHour,
       5000,
       true,
       true,
       {},
       "休眠或启动时错过计划，已跳过",
       std::nullopt},
      {"a Monday missed by 2 days, grace 5000",
       kMondays,
       9 * kDay,
       5000,
       false,
       false,
       {},
       "错过计划超过补跑宽限，已跳过",
       T + 14 * kDay},
      {"a Monday missed by 20 h, grace 5000", kMondays, 7 * kDay + 20 * kHour, 5000, false, false, T + 7 * kDay, "",
       T + 14 * kDay},
  };
  for (const auto& c : cases) {
    clear();
    events = 0;
    save(task("t", c.schedule, T, c.grace));
    const int64_t now = T + c.late;
    const auto pass = scheduler_tick(app, db, now, c.startup, c.gap);
    ASSERT_TRUE(pass) << c.name << ": " << pass.error();
    const int64_t slot = c.slot.value_or(T);
    const ScheduledTask after = stored("t");
    EXPECT_EQ(after.nextAt, c.next) << c.name;
    EXPECT_EQ(events, 1) << c.name;
    if (c.skipped.empty()) {
      EXPECT_EQ(claims(), std::vector<std::string>{"slot:t:1:" + std::to_string(slot)}) << c.name;
      const auto run = by_claim("slot:t:1:" + std::to_string(slot));
      ASSERT_TRUE(run) << c.name;
      EXPECT_EQ(run->scheduledAt, slot) << c.name;
    } else {
      EXPECT_EQ(claims(), std::vector<std::string>{"skip:t:1:" + std::to_string(slot)}) << c.name;
      const auto run = by_claim("skip:t:1:" + std::to_string(slot));
      ASSERT_TRUE(run) << c.name;
      EXPECT_EQ(run->status, "skipped") << c.name;
      EXPECT_EQ(run->detail, c.skipped + "（偏差 " + std::to_string(now - slot) + " 毫秒）") << c.name;
      EXPECT_EQ(run->finishedAt, now) << c.name;
    }
  }
}

TEST_F(Pass, AnActiveRunSkipsTheSlot) {
  const ScheduledTask t = task("t", kEvery10, T);
  save(t);
  active_run(t, "pending");
  ASSERT_TRUE(scheduler_tick(app, db, T + kSecond, false, false));
  const auto skipped = by_claim("skip:t:1:" + std::to_string(T));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->detail, "同一任务正在运行或等待确认，已跳过（偏差 1000 毫秒）");
  EXPECT_FALSE(by_claim("slot:t:1:" + std::to_string(T)));
  EXPECT_EQ(stored("t").nextAt, T + 10 * kMinute);
}

TEST_F(Pass, RetriesWaitForTheActiveRunThenStart) {
  ScheduledTask t = task("t", kEvery10, T + kHour);
  t.retryOnFailure = true;
  t.retryCount = 1;
  t.retryAt = T;
  t.retrySlot = T - 10 * kMinute;
  save(t);
  ScheduledRun failing = active_run(t, "running");

  // While a run is active the retry waits, and the task is not written.
  ASSERT_TRUE(scheduler_tick(app, db, T + kSecond, false, false));
  EXPECT_EQ(stored("t"), t);
  EXPECT_EQ(claims().size(), 1u);

  // Once it ends, the retry starts under its own key for the retried slot.
  ASSERT_TRUE(finish_run(db, failing, "failed", "失败"));
  ASSERT_TRUE(scheduler_tick(app, db, T + 2 * kSecond, false, false));
  const std::string key = "retry:t:1:" + std::to_string(T - 10 * kMinute) + ":1";
  const auto retry = by_claim(key);
  ASSERT_TRUE(retry) << ::testing::PrintToString(claims());
  EXPECT_EQ(retry->scheduledAt, T - 10 * kMinute);
  const ScheduledTask after = stored("t");
  EXPECT_FALSE(after.retryAt);
  EXPECT_EQ(after.retryCount, 1u);
  EXPECT_EQ(after.retrySlot, T - 10 * kMinute);
  EXPECT_EQ(after.nextAt, T + kHour);
}

TEST_F(Pass, RetryStates) {
  struct Case {
    std::string name;
    bool retry_on_failure;
    uint32_t count;
    std::optional<int64_t> slot;
    std::string claim;  // the retry's key; empty: no retry starts and the task stays as it was
  };
  const std::vector<Case> cases = {
      {"without a slot the due time stands in", true, 2, std::nullopt, "retry:t:1:" + std::to_string(T) + ":2"},
      {"retries off", false, 1, T, ""},
      {"no retry counted", true, 0, T, ""},
  };
  for (const auto& c : cases) {
    clear();
    ScheduledTask t = task("t", kEvery10, T + kHour);
    t.retryOnFailure = c.retry_on_failure;
    t.retryCount = c.count;
    t.retryAt = T;
    t.retrySlot = c.slot;
    save(t);
    ASSERT_TRUE(scheduler_tick(app, db, T + kSecond, false, false)) << c.name;
    if (c.claim.empty()) {
      EXPECT_TRUE(claims().empty()) << c.name;
      EXPECT_EQ(stored("t"), t) << c.name;
    } else {
      EXPECT_EQ(claims(), std::vector<std::string>{c.claim}) << c.name;
      EXPECT_FALSE(stored("t").retryAt) << c.name;
    }
  }
}

TEST_F(Pass, AFiredSlotClearsTheRetryState) {
  ScheduledTask t = task("t", kEvery10, T);
  t.retryOnFailure = true;
  t.retryCount = 2;
  t.retryAt = T + kHour;
  t.retrySlot = T - 10 * kMinute;
  save(t);
  ASSERT_TRUE(scheduler_tick(app, db, T + kSecond, false, false));
  auto fired = by_claim("slot:t:1:" + std::to_string(T));
  ASSERT_TRUE(fired);
  const ScheduledTask after = stored("t");
  EXPECT_FALSE(after.retryAt);
  EXPECT_EQ(after.retryCount, 0u);
  EXPECT_FALSE(after.retrySlot);
  EXPECT_EQ(after.nextAt, T + 10 * kMinute);

  // The same slot once more, after that run ended: its key is taken, so
  // nothing is claimed and the retry state stays.
  ASSERT_TRUE(finish_run(db, *fired, "failed", "失败"));
  save(t);
  ASSERT_TRUE(scheduler_tick(app, db, T + 2 * kSecond, false, false));
  EXPECT_EQ(claims().size(), 1u);
  EXPECT_EQ(stored("t").retryCount, 2u);
  EXPECT_EQ(stored("t").nextAt, T + 10 * kMinute);
}

TEST_F(Pass, RunsFollowTheirDeliveries) {
  struct Case {
    std::string stage;
    bool scheduled;  // the delivery was started by the scheduler
    bool startup;
    std::string status, detail;  // the run afterwards
  };
  const std::string cut_off = "应用退出，原运行未自动重试";
  const std::vector<Case> cases = {
      {"ready", true, false, "succeeded", "交付详情"},    {"completed", true, false, "succeeded", "交付详情"},
      {"paused", true, false, "paused", "交付详情"},      {"failed", true, false, "failed", "交付详情"},
      {"canceled", true, false, "cancelled", "交付详情"}, {"interrupted", true, false, "interrupted", "交付详情"},
      {"coding", true, false, "running", "后台交付中"},   {"coding", true, true, "interrupted", "交付详情"},
      {"ready", false, false, "running", "后台交付中"},   {"ready", false, true, "interrupted", cut_off},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    clear();
    events = 0;
    const std::string id = "d" + std::to_string(i);
    delivery::Record record;
    record.task.id = id;
    record.task.projectPath = "/p";
    record.task.goal = "整理";
    record.task.stage = c.stage;
    record.task.detail = "交付详情";
    record.task.scheduled = c.scheduled;
    record.source = "/p";
    record.base = "abc";
    delivery::test_support::insert_task(record, "scheduler:" + id);
    ScheduledRun run = active_run(task("t", kEvery10, std::nullopt), "running");
    run.deliveryId = id;
    run.detail = "后台交付中";
    ASSERT_TRUE(update_run(db, run));

    const auto pass = scheduler_tick(app, db, T, c.startup, c.startup);
    ASSERT_TRUE(pass) << c.stage << ": " << pass.error();
    const ScheduledRun after = load_run(db, run.id).value();
    const std::string name = c.stage + (c.scheduled ? "" : " unmarked") + (c.startup ? " at start-up" : "");
    EXPECT_EQ(after.status, c.status) << name;
    EXPECT_EQ(after.detail, c.detail) << name;
    EXPECT_EQ(after.finishedAt.has_value(), c.status != "running") << name;
    EXPECT_EQ(events, c.status != "running" ? 1 : 0) << name;
  }
}

TEST_F(Pass, StartUpEndsRunsTheLastProcessLeft) {
  ScheduledRun plain = active_run(task("a", kEvery10, std::nullopt), "running");
  ScheduledRun lost = active_run(task("b", kEvery10, std::nullopt), "running");
  lost.deliveryId = "gone";
  ASSERT_TRUE(update_run(db, lost));
  const ScheduledRun pending = active_run(task("c", kEvery10, std::nullopt), "pending");

  ASSERT_TRUE(scheduler_tick(app, db, T, true, true));
  for (const auto& id : {plain.id, lost.id}) {
    const ScheduledRun after = load_run(db, id).value();
    EXPECT_EQ(after.status, "interrupted");
    EXPECT_EQ(after.detail, "应用退出，原运行未自动重试");
    EXPECT_TRUE(after.finishedAt);
  }
  EXPECT_EQ(load_run(db, pending.id).value(), pending);
  EXPECT_EQ(events, 1);
}

// A stored schedule that no longer reads (its zone left the database) stops
// only its own task: its slot is skipped with the reason, it keeps no next
// time, and the other tasks of the pass go on.
TEST_F(Pass, ABrokenScheduleStopsOnlyItsOwnTask) {
  struct Case {
    std::string name;
    Schedule schedule;
    int64_t late;
    uint32_t grace;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an unknown zone", {"daily", "Mars/Olympus", "09:00", std::nullopt}, kSecond, 0, "请填写有效的 IANA 时区"},
      {"long overdue with grace",
       {"cron", "Mars/Olympus", "*/10 * * * *", std::nullopt},
       2 * kHour,
       60,
       "请填写有效的 IANA 时区"},
      {"one time", {"once", "Mars/Olympus", "2026-03-02T09:00", std::nullopt}, kSecond, 0, "请填写有效的 IANA 时区"},
      {"an unknown kind", {"hourly", "UTC", "09:00", std::nullopt}, kSecond, 0, "未知计划类型"},
  };
  for (const auto& c : cases) {
    clear();
    events = 0;
    ScheduledTask good = task("good", kEvery10, T + c.late - kSecond);
    good.projectPath = good.workDir = "/q";
    const ScheduledTask broken = task("broken", c.schedule, T, c.grace);
    save(broken);
    save(good);
    const int64_t now = T + c.late;
    const auto pass = scheduler_tick(app, db, now, false, false);
    ASSERT_TRUE(pass) << c.name << ": " << pass.error();

    // The other project's due task fired and moved on.
    const std::string fired = "slot:good:1:" + std::to_string(T + c.late - kSecond);
    EXPECT_TRUE(by_claim(fired)) << c.name;
    EXPECT_GT(stored("good").nextAt.value_or(0), now) << c.name;
    // The broken one: one skip at its slot carrying the reason, no next time.
    const std::string skip = "skip:broken:1:" + std::to_string(T);
    auto made = claims();
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{skip, fired})) << c.name;
    const auto run = by_claim(skip);
    ASSERT_TRUE(run) << c.name;
    EXPECT_EQ(run->status, "skipped") << c.name;
    EXPECT_EQ(run->detail, c.reason + "（偏差 " + std::to_string(c.late) + " 毫秒）") << c.name;
    ScheduledTask left = broken;
    left.nextAt.reset();
    EXPECT_EQ(stored("broken"), left) << c.name;
    EXPECT_EQ(events, 1) << c.name;

    // It is no longer due: later passes leave it alone.
    ASSERT_TRUE(scheduler_tick(app, db, now + kMinute, false, false)) << c.name;
    EXPECT_EQ(stored("broken"), left) << c.name;
    EXPECT_EQ(claims().size(), 2u) << c.name;
  }
}

// A due retry still starts when the task's schedule no longer reads.
TEST_F(Pass, ABrokenScheduleKeepsItsDueRetry) {
  ScheduledTask t = task("t", {"daily", "Mars/Olympus", "09:00", std::nullopt}, T);
  t.retryOnFailure = true;
  t.retryAt = T;
  t.retryCount = 1;
  t.retrySlot = T - kDay;
  save(t);
  ASSERT_TRUE(scheduler_tick(app, db, T + kSecond, false, false));
  const std::string retry = "retry:t:1:" + std::to_string(T - kDay) + ":1";
  EXPECT_EQ(claims(), (std::vector<std::string>{"skip:t:1:" + std::to_string(T), retry}));
  const ScheduledTask after = stored("t");
  EXPECT_FALSE(after.nextAt);
  EXPECT_FALSE(after.retryAt);
  EXPECT_EQ(after.retryCount, 1u);
}

TEST_F(Tick, StartUpOpensThePassesAndTheThreadEndsOnQuit) {
  // The store cannot be opened: its line, and no thread.
  {
    test::write_file(home / "file", "");
    test::ScopedEnv blocked{"XDG_CONFIG_HOME", (home / "file").string()};
    testing::internal::CaptureStderr();
    EXPECT_EQ(start_scheduler(app), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("无法打开调度库：")) << err;
    EXPECT_TRUE(err.ends_with(" (os error 20)\n")) << err;
  }
  // The start-up pass fails (the store refuses to write a due task): its
  // line, and no thread.
  save(task("refused", kEvery10, T));
  ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON tasks BEGIN SELECT RAISE(FAIL, 'refused'); END"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(start_scheduler(app), nullptr);
  const std::string failed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, "调度恢复失败：refused\n");
  ASSERT_TRUE(db.exec("DROP TRIGGER refuse"));

  // Otherwise the start-up pass ends what the last process left running, and
  // the thread's passes go on until the quit.
  clear();
  const ScheduledRun left = active_run(task("left", kEvery10, std::nullopt), "running");
  auto thread = start_scheduler(app);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(load_run(db, left.id).value().status, "interrupted");
  save(task("soon", {"cron", "UTC", "* * * * *", std::nullopt}, now_ms()));
  for (int i = 0; i < 200 && claims().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(claims().size(), 2u) << "no pass of the thread handled the due task";
  EXPECT_TRUE(thread->running());
  delivery::mark_quitting(*deliveries);
  for (int i = 0; i < 200 && thread->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(thread->running());
}

}  // namespace
}  // namespace kovra::scheduler

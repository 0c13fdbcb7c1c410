#include "scheduler/tick.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/store.hpp"
#include "scheduler/events.hpp"
#include "scheduler/run.hpp"
#include "scheduler/schedule.hpp"
#include "scheduler/store.hpp"

namespace kovra::scheduler {

namespace {

constexpr int64_t kOnTimeMs = 5000;       // this late still fires without a grace period
constexpr int64_t kSearchFromMs = 60000;  // this late, the latest missed occurrence is looked for
constexpr uint32_t kGraceCapMinutes = 1440;
constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kGapMs = 5001;  // this long between passes is a pause
constexpr auto kInterval = std::chrono::seconds(1);

// What a pass did, for after its commit.
struct Pass {
  std::vector<std::string> claimed;  // in claim order
  bool changed = false;
};

// The run status a final delivery stage gives; none while it is in progress.
std::optional<std::string_view> status_of_stage(std::string_view stage) {
  if (stage == "ready" || stage == "completed") return "succeeded";
  if (stage == "paused") return "paused";
  if (stage == "failed") return "failed";
  if (stage == "canceled") return "cancelled";
  if (stage == "interrupted") return "interrupted";
  return std::nullopt;
}

Result<bool> exists(core::sqlite::Database& db, std::string_view sql, int64_t now) {
  auto stmt = KOVRA_TRY(db.prepare(sql));
  KOVRA_TRY(stmt.bind(1, now));
  KOVRA_TRY(stmt.step());
  return KOVRA_TRY(stmt.column_int64(0)) != 0;
}

// A row that no longer reads stops only itself: `update` (bound to its rowid)
// takes it out of what the passes select, its line goes to standard error
// once, and the list shows it with its error.
Status set_aside(core::sqlite::Database& db, std::string_view update, std::string_view what,
                 const UnreadableRow& row) {
  auto stmt = KOVRA_TRY(db.prepare(update));
  KOVRA_TRY(stmt.bind(1, row.row));
  KOVRA_TRY(stmt.step());
  const std::string name = row.id ? *row.id : fmt::format("#{}", row.row);
  std::fputs(fmt::format("调度跳过无法读取的{} {}：{}\n", what, name, row.error).c_str(), stderr);
  return {};
}

// Running runs take their delivery's final stage; at start-up every other
// running run was cut off by the previous exit. Each write commits by itself.
Status mirror_runs(core::sqlite::Database& db, bool startup, Pass& pass) {
  auto stmt = KOVRA_TRY(db.prepare("SELECT data, rowid, id FROM runs WHERE status='running'"));
  RunRows running = KOVRA_TRY(read_run_rows(stmt));
  // Such a row can be neither mirrored, finished nor cancelled: it is no
  // longer running.
  for (const UnreadableRow& row : running.unreadable) {
    KOVRA_TRY(set_aside(db, "UPDATE runs SET status='interrupted' WHERE rowid=?", "运行记录", row));
    pass.changed = true;
  }
  for (ScheduledRun& run : running.runs) {
    if (const auto task = scheduled_delivery(run)) {
      auto status = status_of_stage(task->stage);
      if (!status && startup) status = "interrupted";
      if (!status) continue;
      KOVRA_TRY(finish_run(db, run, *status, task->detail));
    } else {
      if (!startup) continue;
      KOVRA_TRY(finish_run(db, run, "interrupted", "应用退出，原运行未自动重试"));
    }
    pass.changed = true;
  }
  return {};
}

// The latest occurrence of the schedule in [lo, now], or `best` when the
// window holds none.
Result<int64_t> latest_occurrence(const Schedule& schedule, int64_t lo, int64_t now, int64_t best) {
  int64_t hi = now;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2 - 1;
    const auto t = KOVRA_TRY(parse_schedule(schedule, mid));
    if (t && *t <= now) {
      best = *t;
      lo = *t + 1;
    } else {
      hi = mid;
    }
  }
  return best;
}

struct PassContext {
  core::sqlite::Database& db;
  int64_t now;
  bool startup;
  bool gap;
  Pass& pass;
};

struct SlotTimes {
  int64_t slot;
  std::optional<int64_t> next_at;
};

// The occurrence a due slot stands for (the latest one inside the grace
// window when the task is long overdue) and the task's next fire time.
Result<SlotTimes> slot_times(const ScheduledTask& task, int64_t now, int64_t grace) {
  SlotTimes times{*task.nextAt, std::nullopt};
  if (task.graceMinutes > 0 && task.schedule.kind != "once" && saturating_sub(now, times.slot) >= kSearchFromMs)
    times.slot =
        KOVRA_TRY(latest_occurrence(task.schedule, std::max(times.slot, saturating_sub(now, grace)), now, times.slot));
  times.next_at = KOVRA_TRY(parse_schedule(task.schedule, now));
  return times;
}

// The task's due slot: fired, or recorded as skipped; `nextAt` moves on. A
// stored schedule that no longer reads (its zone gone from the database)
// stops only its own task: the slot is skipped with the reason, which the
// task's card shows, and the task keeps no next time until it is edited.
Status handle_slot(const PassContext& c, ScheduledTask& task) {
  const int64_t grace = int64_t{std::min(task.graceMinutes, kGraceCapMinutes)} * kMinuteMs;
  const auto times = slot_times(task, c.now, grace);
  if (!times) {
    KOVRA_TRY(record_skipped_run(c.db, task, *task.nextAt, c.now, times.error()));
    task.nextAt.reset();
    return {};
  }
  const int64_t slot = times->slot;

  const auto skip = [&](std::string_view reason) { return record_skipped_run(c.db, task, slot, c.now, reason); };
  if (task.paused) {
    KOVRA_TRY(skip("任务已暂停，已跳过该时刻"));
  } else {
    const int64_t late = saturating_sub(c.now, slot);
    const bool fires = (!c.startup && !c.gap && late <= kOnTimeMs) || (task.graceMinutes > 0 && late <= grace);
    if (!fires) {
      KOVRA_TRY(skip(c.startup || c.gap       ? "休眠或启动时错过计划，已跳过"
                     : task.graceMinutes == 0 ? "错过计划超过 5 秒，已跳过"
                                              : "错过计划超过补跑宽限，已跳过"));
    } else if (KOVRA_TRY(has_active_run(c.db, task.id))) {
      KOVRA_TRY(skip("同一任务正在运行或等待确认，已跳过"));
    } else {
      const auto claim =
          KOVRA_TRY(claim_run(c.db, task, fmt::format("slot:{}:{}:{}", task.id, task.version, slot), slot));
      if (claim.created) {
        c.pass.claimed.push_back(claim.run_id);
        task.retryAt.reset();
        task.retryCount = 0;
        task.retrySlot.reset();
      }
    }
  }
  task.nextAt = times->next_at;
  return {};
}

// The task's due retry: started unless a run of the task is still active.
// True when the task changed.
Result<bool> handle_retry(const PassContext& c, ScheduledTask& task) {
  if (task.paused) {
    task.retryAt.reset();
    task.retryCount = 0;
    task.retrySlot.reset();
    return true;
  }
  if (KOVRA_TRY(has_active_run(c.db, task.id))) return false;  // still due next pass
  const int64_t slot = task.retrySlot ? *task.retrySlot : task.retryAt ? *task.retryAt : c.now;
  const auto claim = KOVRA_TRY(
      claim_run(c.db, task, fmt::format("retry:{}:{}:{}:{}", task.id, task.version, slot, task.retryCount), slot));
  if (claim.created) c.pass.claimed.push_back(claim.run_id);
  task.retryAt.reset();
  return true;
}

Status handle_task(const PassContext& c, ScheduledTask task) {
  bool write = false;
  if (task.nextAt && *task.nextAt <= c.now) {
    KOVRA_TRY(handle_slot(c, task));
    write = true;
  }
  if (task.retryOnFailure && task.retryCount != 0 && task.retryAt && *task.retryAt <= c.now)
    write = KOVRA_TRY(handle_retry(c, task)) || write;
  if (write) KOVRA_TRY(upsert_task(c.db, task));
  return {};
}

// Steps 4 to 7 of a pass, inside the caller's immediate transaction.
Status handle_due_tasks(const PassContext& c, core::sqlite::Transaction& tx) {
  if (KOVRA_TRY(exists(c.db, "SELECT EXISTS(SELECT 1 FROM tasks WHERE due<=?)", c.now))) c.pass.changed = true;
  auto stmt = KOVRA_TRY(c.db.prepare("SELECT data, rowid, id FROM tasks WHERE due<=?"));
  KOVRA_TRY(stmt.bind(1, c.now));
  const TaskRows due = KOVRA_TRY(read_task_rows(stmt));
  // Such a row is no longer due; the list shows it until it is deleted.
  for (const UnreadableRow& row : due.unreadable)
    KOVRA_TRY(set_aside(c.db, "UPDATE tasks SET due=NULL WHERE rowid=?", "任务", row));
  for (const ScheduledTask& task : due.tasks) KOVRA_TRY(handle_task(c, task));
  return tx.commit();
}

}  // namespace

std::optional<delivery::Task> scheduled_delivery(const ScheduledRun& run) {
  if (!run.deliveryId) return std::nullopt;
  auto record = delivery::load_task(*run.deliveryId);
  if (!record || !record->task.scheduled) return std::nullopt;
  return std::move(record->task);
}

Status scheduler_tick(app::App& app, core::sqlite::Database& db, int64_t now, bool startup, bool gap) {
  // 1. A quiet second costs this one query.
  if (!KOVRA_TRY(exists(db,
                        "SELECT EXISTS(SELECT 1 FROM tasks WHERE due<=?) OR "
                        "EXISTS(SELECT 1 FROM runs WHERE status='running')",
                        now)))
    return {};
  Pass pass;
  // 2. Running runs, outside the transaction.
  KOVRA_TRY(mirror_runs(db, startup, pass));
  // 3-7. Due tasks; the transaction rolls back when it goes uncommitted.
  {
    auto tx = KOVRA_TRY(core::sqlite::Transaction::begin(db));
    KOVRA_TRY(handle_due_tasks(PassContext{db, now, startup, gap, pass}, tx));
  }
  // 8-9. Only committed claims start.
  for (const std::string& id : pass.claimed) spawn_run(app, id);
  if (pass.changed) emit_changed(app);
  return {};
}

void TickStop::request() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool TickStop::wait_for(std::chrono::milliseconds time) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, time, [this] { return stopped_; });
}

void run_thread(app::App& app, core::sqlite::Database& db, TickStop& stop) {
  int64_t prev = now_ms();
  for (;;) {
    if (stop.wait_for(kInterval) || app_quitting(app)) return;
    const int64_t now = now_ms();
    const bool gap = saturating_sub(now, prev) >= kGapMs;
    if (auto pass = scheduler_tick(app, db, now, false, gap); !pass)
      std::fputs(fmt::format("调度失败：{}\n", pass.error()).c_str(), stderr);
    prev = now;
  }
}

SchedulerThread::SchedulerThread(app::App& app, core::sqlite::Database db)
    : thread_([this, &app, db = std::move(db)]() mutable {
        run_thread(app, db, stop_);
        running_.store(false);
      }) {}

SchedulerThread::~SchedulerThread() {
  stop_.request();
  thread_.join();
}

std::unique_ptr<SchedulerThread> start_scheduler(app::App& app) {
  auto db = scheduler_store_open();
  if (!db) {
    std::fputs(fmt::format("无法打开调度库：{}\n", db.error()).c_str(), stderr);
    return nullptr;
  }
  if (auto pass = scheduler_tick(app, *db, now_ms(), true, true); !pass) {
    std::fputs(fmt::format("调度恢复失败：{}\n", pass.error()).c_str(), stderr);
    return nullptr;
  }
  return std::make_unique<SchedulerThread>(app, std::move(*db));
}

}  // namespace kovra::scheduler

/*
 * Carries out the user's scheduler commands: listing, running now, cancelling, pausing and
 * deleting. Each opens its own store connection and works in one transaction, so an early error
 * return leaves its changes uncommitted. The commands that change something announce it after the
 * commit, when other connections can read the new state.
 */
#include "scheduler/commands.hpp"

#include "delivery/control.hpp"
#include "scheduler/events.hpp"
#include "scheduler/registry.hpp"
#include "scheduler/run.hpp"
#include "scheduler/save.hpp"
#include "scheduler/schedule.hpp"
#include "scheduler/store.hpp"
#include "scheduler/tick.hpp"

namespace kovra::scheduler {

namespace {

using core::sqlite::Transaction;

constexpr std::size_t kMaxRequestIdBytes = 128;

// `out[key]`: [{"id", "error"}] of the rows, present only when there are some.
void add_unreadable(json::Json& out, const char* key, const std::vector<UnreadableRow>& rows) {
  if (rows.empty()) return;
  json::Json& list = out[key] = json::Json::array();
  for (const auto& row : rows) {
    json::Json entry = json::Json::object();
    entry["id"] = row.id ? json::Json(*row.id) : json::Json(nullptr);
    entry["error"] = row.error;
    list.push_back(std::move(entry));
  }
}

}  // namespace

Result<json::Json> scheduler_list() {
  auto db = KOVRA_TRY(scheduler_store_open());
  // One read transaction covers both queries, so the tasks and runs come from the same state of
  // the store even if another connection writes in between.
  KOVRA_TRY(db.exec("BEGIN"));
  Result<json::Json> listed = [&]() -> Result<json::Json> {
    auto tasks_stmt = KOVRA_TRY(db.prepare("SELECT data, rowid, id FROM tasks ORDER BY rowid DESC"));
    const TaskRows tasks = KOVRA_TRY(read_task_rows(tasks_stmt));
    auto runs_stmt = KOVRA_TRY(db.prepare("SELECT data, rowid, id FROM runs ORDER BY rowid DESC"));
    const RunRows runs = KOVRA_TRY(read_run_rows(runs_stmt));
    json::Json out = json::Json::object();
    out["tasks"] = json::Json::array();
    for (const auto& t : tasks.tasks) out["tasks"].push_back(task_value(t));
    out["runs"] = json::Json::array();
    for (const auto& r : runs.runs) out["runs"].push_back(KOVRA_TRY(json::write(r)));
    // Rows that do not read, so that they can be seen (and tasks deleted).
    add_unreadable(out, "unreadableTasks", tasks.unreadable);
    add_unreadable(out, "unreadableRuns", runs.unreadable);
    return out;
  }();
  (void)db.exec(listed ? "COMMIT" : "ROLLBACK");
  return listed;
}

Result<std::string> scheduler_run(app::App& app, const std::string& task_id, const std::string& request_id) {
  // The limit counts bytes, not characters: 128 pass, 129 are refused.
  if (request_id.empty() || request_id.size() > kMaxRequestIdBytes) return fail("请提供本次请求编号");
  auto db = KOVRA_TRY(scheduler_store_open());
  auto tx = KOVRA_TRY(Transaction::begin(db));
  const ScheduledTask task = KOVRA_TRY(load_task(db, task_id));
  KOVRA_TRY(require_registered_project(app, task.projectPath));
  // The key ties the run to the request: task "t1" with request "r7" gives "manual:t1:r7".
  // Repeating a request whose run exists returns that run's id with `created` false, and nothing
  // is started twice.
  const Claim claim = KOVRA_TRY(claim_run(db, task, "manual:" + task.id + ":" + request_id, now_ms()));
  KOVRA_TRY(tx.commit());
  if (claim.created) {
    // Started after the commit, since the new run's row is not visible to other connections before
    // it.
    spawn_run(app, claim.run_id);
    emit_changed(app);
  }
  return claim.run_id;
}

Status scheduler_cancel(app::App& app, delivery::Delivery& deliveries, const std::string& run_id) {
  auto db = KOVRA_TRY(scheduler_store_open());
  auto tx = KOVRA_TRY(Transaction::begin(db));
  ScheduledRun run = KOVRA_TRY(load_run(db, run_id));
  if (run.status != "pending" && run.status != "running") return fail("本次运行已结束");
  // Approval sets deliveryId, so a run still pending has none and is ended directly in the last
  // branch.
  if (run.deliveryId) {
    // The delivery stops by itself; the tick then gives the run its final stage.
    const Status canceled = delivery::cancel_task(app, deliveries, *run.deliveryId);
    if (canceled) {
      // The status stays as it was; just the detail tells the user that the cancel is under way.
      run.detail = "正在取消交付";
      KOVRA_TRY(update_run(db, run));
    } else if (!scheduled_delivery(run) && !delivery::running_flag(deliveries, *run.deliveryId)) {
      // No delivery the tick could mirror, and none running: nothing else would end the run.
      KOVRA_TRY(finish_run(db, run, "cancelled", "用户已取消"));
    } else {
      return canceled;
    }
  } else {
    KOVRA_TRY(finish_run(db, run, "cancelled", "用户已取消"));
  }
  KOVRA_TRY(tx.commit());
  emit_changed(app);
  return {};
}

Status scheduler_pause(app::App& app, const std::string& task_id, bool paused) {
  auto db = KOVRA_TRY(scheduler_store_open());
  auto tx = KOVRA_TRY(Transaction::begin(db));
  ScheduledTask task = KOVRA_TRY(load_task(db, task_id));
  // Asking for the state the task already has changes nothing, so its version, next time and
  // retries survive.
  if (task.paused != paused) {
    KOVRA_TRY(invalidate_active_runs(db, task.id));
    task.paused = paused;
    // Approval compares this number with the one stored in the run, so runs made before the change
    // count as stale.
    ++task.version;
    task.nextAt.reset();
    // Counted from now, so times that passed during the pause are not made up. If the schedule
    // does not parse, the return comes before the commit and the task stays paused.
    if (!paused) task.nextAt = KOVRA_TRY(parse_schedule(task.schedule, now_ms()));
    task.retryAt.reset();
    task.retryCount = 0;
    task.retrySlot.reset();
    KOVRA_TRY(upsert_task(db, task));
  }
  KOVRA_TRY(tx.commit());
  emit_changed(app);
  return {};
}

Status scheduler_delete(app::App& app, const std::string& task_id) {
  auto db = KOVRA_TRY(scheduler_store_open());
  auto tx = KOVRA_TRY(Transaction::begin(db));
  // Works from the id without loading the task, so a row whose data cannot be read can still be
  // deleted. An unknown id matches no row in the DELETE, which is not an error.
  KOVRA_TRY(invalidate_active_runs(db, task_id));
  auto stmt = KOVRA_TRY(db.prepare("DELETE FROM tasks WHERE id=?"));
  KOVRA_TRY(stmt.bind(1, std::string_view(task_id)));
  KOVRA_TRY(stmt.step());
  KOVRA_TRY(tx.commit());
  emit_changed(app);
  return {};
}

}  // namespace kovra::scheduler

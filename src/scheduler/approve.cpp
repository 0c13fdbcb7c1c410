/*
 * Turns a pending scheduled run into a started delivery, or records why it could not. approve_run
 * gathers the run and a fresh check of its task, and approve_scheduled_run then claims the run id,
 * compares the snapshot and marks the run as running in one transaction. The delivery starts after
 * that commit, so a failed start needs a second transaction to mark the run failed. The order of
 * claim, expert lock, transaction and start must be kept.
 */
#include "scheduler/approve.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "agents/experts.hpp"
#include "delivery/flags.hpp"
#include "delivery/request.hpp"
#include "delivery/start.hpp"
#include "scheduler/events.hpp"
#include "scheduler/registry.hpp"
#include "scheduler/store.hpp"

namespace kovra::scheduler {

namespace {

using delivery::Delivery;
using delivery::Task;

constexpr std::string_view kChanged = "专家已修改或删除，请重新运行任务";
constexpr std::string_view kStale = "任务、工作目录、专家或仓库基线已改变，请重新运行";

// The run id's claim, released on every failure.
class RunningClaim {
 public:
  // Built right after claim_running succeeds. It keeps a reference to the delivery state, which
  // must outlive it.
  RunningClaim(Delivery& state, std::string key) : state_(state), key_(std::move(key)) {}
  RunningClaim(const RunningClaim&) = delete;
  RunningClaim& operator=(const RunningClaim&) = delete;
  ~RunningClaim() {
    if (held_) delivery::release_running(state_, key_);
  }
  void hand_over() { held_ = false; }

 private:
  Delivery& state_;
  std::string key_;
  bool held_ = true;
};

// Snapshot revision against the current presets; the lock stays held on
// success, for the first transaction.
Status check_expert(const ScheduledApproval& in, std::optional<agents::ExpertLockGuard>& lock) {
  // Needs in.expert_id to be set, which the caller tests before calling. A snapshot without a
  // string revision is refused before the lock is taken.
  const json::Json* revision = nullptr;
  if (in.expert && in.expert->is_object()) {
    auto it = in.expert->find("revision");
    if (it != in.expert->end() && it->is_string()) revision = &*it;
  }
  if (!revision) return fail("缺少专家版本，请重新运行任务");
  auto guard = agents::lock_experts();
  if (!guard) return fail(guard.error());
  const std::string& wanted = revision->get_ref<const std::string&>();
  if (wanted.empty()) return fail(std::string(kChanged));
  // Read under the lock, so the presets compared here stay the current ones until the guard goes.
  // On a mismatch the guard is still local and ends with this function.
  const agents::ExpertsMap experts = KOVRA_TRY(agents::load_experts_file());
  auto project = experts.find(in.project_path);
  const bool found = project != experts.end() &&
                     std::any_of(project->second.begin(), project->second.end(), [&](const agents::ExpertPreset& p) {
                       return p.id == *in.expert_id && p.revision == wanted;
                     });
  if (!found) return fail(std::string(kChanged));
  lock.emplace(std::move(*guard));
  return {};
}

// JSON values compare regardless of key order.
bool same_value(const std::optional<json::Json>& a, const std::optional<json::Json>& b) {
  // Two absent values are equal, one absent value is not. Reparsing into nlohmann::json sorts the
  // object keys, so {"a":1,"b":2} equals {"b":2,"a":1}; array order still counts.
  if (!a || !b) return !a && !b;
  return nlohmann::json::parse(a->dump()) == nlohmann::json::parse(b->dump());
}

// Empty when the approved snapshot is what would run now; else why not.
std::string staleness(const ScheduledRun& run, const ScheduledTask& task, const Status& expert,
                      const Result<ValidatedTask>& check) {
  // Failures of the earlier checks come first, so the user sees their specific message rather than
  // the general stale one.
  if (!expert) return expert.error();
  if (!check) return check.error();
  if (run.version != task.version || run.taskId != task.id || run.workDir != task.workDir ||
      run.projectPath != task.projectPath || run.expertId != task.expertId || !same_value(run.expert, check->expert) ||
      run.base != check->base)
    return std::string(kStale);
  auto approved = delivery::request_json_text(run.request);
  if (!approved) return approved.error();
  auto current = delivery::request_json_text(check->request);
  if (!current) return current.error();
  return *approved == *current ? std::string() : std::string(kStale);
}

void rollback(core::sqlite::Database& db) {
  (void)db.exec("ROLLBACK");
}

// Marks the run failed after a start that did not happen, in a transaction of its own.
Status record_failed_start(core::sqlite::Database& db, const std::string& run_id, const std::string& failure) {
  KOVRA_TRY(db.exec("BEGIN IMMEDIATE"));
  Status done = [&]() -> Status {
    ScheduledRun run = KOVRA_TRY(load_run(db, run_id));
    // The approval had set this to the run's own id, but no delivery was started under it.
    run.deliveryId.reset();
    KOVRA_TRY(finish_run(db, run, "failed", failure));
    return db.exec("COMMIT");
  }();
  if (!done) rollback(db);
  return done;
}

}  // namespace

Result<Task> approve_scheduled_run(app::App& app, Delivery& state, core::sqlite::Database& db, ScheduledApproval in) {
  // 1. The claim comes first; from here every failure releases it.
  KOVRA_TRY(delivery::claim_running(state, in.run_id));
  RunningClaim claim(state, in.run_id);

  // 2. The expert check; its outcome counts inside the transaction.
  std::optional<agents::ExpertLockGuard> expert_lock;
  const Status expert = in.expert_id ? check_expert(in, expert_lock) : Status{};

  // 3 to 13. The checks and the consumption in one immediate transaction.
  KOVRA_TRY(db.exec("BEGIN IMMEDIATE"));
  // Both outlive the lambda: the start below uses the run as committed, and `stale` tells a
  // recorded refusal from a real approval.
  ScheduledRun run;
  std::string stale;
  // Early returns inside the lambda all end at the one commit or rollback below.
  Status consumed = [&]() -> Status {
    run = KOVRA_TRY(load_run(db, in.run_id));
    // Tested again under the write lock: of two approvals of one run, the later finds it no longer
    // pending. It also precedes the staleness check, so a run already consumed is not overwritten
    // as failed.
    if (run.status != "pending") return fail("审批已失效或已消费");
    const ScheduledTask task = KOVRA_TRY(load_task(db, run.taskId));
    stale = staleness(run, task, expert, in.check);
    // Success here means the failure was stored. The transaction commits, and the caller gets the
    // reason after it.
    if (!stale.empty()) return finish_run(db, run, "failed", stale);
    if (!run.request) return fail("缺少请求");
    const auto missing = delivery::unacknowledged_flags(*run.request, in.ack_flags);
    // Unlike staleness, this rolls back and leaves the run pending, so the user can approve again
    // with the listed flags acknowledged.
    if (!missing.empty()) return fail(fmt::format("以下危险项需要逐项确认：{}", fmt::join(missing, "\n")));
    run.deliveryId = run.id;
    run.status = "running";
    run.detail = "后台交付中";
    return update_run(db, run);
  }();
  if (consumed) consumed = db.exec("COMMIT");
  if (!consumed) {
    rollback(db);
    return fail(consumed.error());
  }
  // Held until the commit so that the preset could not change between its check and the
  // consumption of the approval.
  expert_lock.reset();
  emit_changed(app);
  if (!stale.empty()) return fail(stale);

  // 14. The start, under the run's id.
  Result<Task> started = [&]() -> Result<Task> {
    KOVRA_TRY(require_registered_project(app, run.projectPath));
    if (!run.request) return fail("缺少请求");
    if (!run.base) return fail("缺少基线");
    return delivery::start_task(
        app, state, {run.projectPath, run.workDir, *run.request, run.base, std::nullopt, in.ack_flags, run.id});
  }();
  if (started) {
    // 16. The claim now belongs to the delivery's run.
    claim.hand_over();
    return started;
  }
  // 15.
  KOVRA_TRY(record_failed_start(db, in.run_id, started.error()));
  emit_changed(app);
  return started;
}

Result<delivery::Task> approve_run(app::App& app, delivery::Delivery& state, const std::string& run_id,
                                   std::vector<std::string> ack_flags) {
  auto db = KOVRA_TRY(scheduler_store_open());
  ScheduledRun run = KOVRA_TRY(load_run(db, run_id));
  if (run.status != "pending") return fail("审批已失效或已消费");
  const ScheduledTask task = KOVRA_TRY(load_task(db, run.taskId));
  // A failed check is not returned here but passed along, so that the transaction can mark the run
  // failed with its message.
  Result<ValidatedTask> check = validate_task(app, task);
  return approve_scheduled_run(
      app, state, db, {run_id, std::move(ack_flags), run.projectPath, run.expertId, run.expert, std::move(check)});
}

}  // namespace kovra::scheduler

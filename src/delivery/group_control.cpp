#include "delivery/group_control.hpp"

#include <mutex>
#include <vector>

#include "delivery/group_dispatch.hpp"
#include "delivery/group_nodes.hpp"
#include "delivery/service.hpp"
#include "delivery/start.hpp"
#include "delivery/store.hpp"

namespace kovra::delivery::groups {

namespace {

using core::sqlite::Database;

// The position of the node whose current attempt is `task_id`.
std::optional<std::size_t> find_current_attempt(const GroupView& group, const std::string& task_id) {
  for (std::size_t p = 0; p < group.nodes.size(); ++p) {
    const auto& attempts = group.nodes[p].attempts;
    if (!attempts.empty() && attempts.back().id == task_id) return p;
  }
  return std::nullopt;
}

// The start check of every node that would start after a resume or retry.
Status check_starts(app::App& app, Database& db, const std::string& id, const std::optional<std::string>& task_id) {
  const GroupView group = KOVRA_TRY(load_group(db, id));
  for (const auto& node : group.nodes) {
    if (node.attempts.empty()) continue;
    const Task& current = node.attempts.back();
    if (current.stage != "waiting" && current.id != task_id) continue;
    const Record record = KOVRA_TRY(load_node_record(db, current.id));
    KOVRA_TRY(check_node_start(app, record));
  }
  return {};
}

// Inside the transaction: the new stored mode, and the cancel flags to set
// once it is committed.
Result<std::string> change(Database& db, const RunningTable& running, const GroupView& group, const std::string& action,
                           const std::optional<std::string>& task_id, std::vector<CancelFlag>& flags) {
  if (action == "cancel") {
    for (const auto& node : group.nodes) {
      if (node.attempts.empty()) continue;
      const Task& current = node.attempts.back();
      if (current.stage == "waiting") {
        Record record = KOVRA_TRY(load_node_record(db, current.id));
        KOVRA_TRY(record_with_stage(db, record, "canceled", "任务组取消，未启动"));
      }
      if (auto it = running.find(current.id); it != running.end()) flags.push_back(it->second);
    }
    return std::string("canceled");
  }
  if (action == "pause") return std::string("paused");
  if (action == "resume") {
    if (group.mode != "paused") return fail("任务组状态已改变，请刷新");
    return std::string("running");
  }
  if (action == "retry") {
    if (!task_id) return fail("请选择失败的子任务");
    const auto position = find_current_attempt(group, *task_id);
    if (!position) return fail("任务尝试已更新，请刷新");
    const Record old = KOVRA_TRY(load_node_record(db, *task_id));
    const std::string& stage = old.task.stage;
    if (running.contains(*task_id) || (stage != "paused" && stage != "canceled" && stage != "interrupted"))
      return fail("当前任务不可重试");
    Record fresh = new_task(new_id(), old.task.projectPath, old.source, old.base, old.request, false);
    if (old.dag) fresh.dag = fresh_step(*old.dag);
    const auto attempt = group.nodes[*position].attempts.size() + 1;
    KOVRA_TRY(insert_node(db, group.id, *position, attempt, std::move(fresh)));
    return std::string(group.mode == "paused" ? "paused" : "running");
  }
  return fail("任务组状态已改变，请刷新");
}

}  // namespace

Step fresh_step(const Step& step) { return Step{step.dependencies, step.integration, "", "", ""}; }

Status control_group(app::App& app, const std::string& id, const std::string& action,
                     const std::optional<std::string>& task_id, std::optional<bool> confirmed_stopped) {
  if (action == "retry" && confirmed_stopped != true) return fail("请确认旧进程已结束");
  {
    std::lock_guard group_lock(GROUP_LOCK);
    auto db = KOVRA_TRY(delivery_store_open());
    if (action == "resume" || action == "retry") KOVRA_TRY(check_starts(app, db, id, task_id));
    Delivery* state = app.try_state<Delivery>();
    if (!state) return fail("任务组状态已改变，请刷新");

    std::vector<CancelFlag> flags;
    auto committed = with_running_table(*state, [&](const RunningTable& running) -> Status {
      auto done = [&]() -> Status {
        KOVRA_TRY(db.exec("BEGIN IMMEDIATE"));
        const GroupView group = KOVRA_TRY(load_group(db, id));
        if (group.mode == "canceled" || group.mode == "ready" || group.mode == "integrated")
          return fail("任务组已结束");
        const std::string mode = KOVRA_TRY(change(db, running, group, action, task_id, flags));
        auto stmt = KOVRA_TRY(db.prepare("UPDATE delivery_groups SET mode=? WHERE id=?"));
        KOVRA_TRY(stmt.bind(1, std::string_view(mode)));
        KOVRA_TRY(stmt.bind(2, std::string_view(id)));
        KOVRA_TRY(stmt.step());
        return db.exec("COMMIT");
      }();
      if (!done) {
        rollback_open(db);
        return done;
      }
      // Only what the commit made true is signalled.
      for (const auto& flag : flags) flag->store(true);
      return {};
    });
    KOVRA_TRY(committed);
  }
  return dispatch_next(app);
}

}  // namespace kovra::delivery::groups

/*
 * Waiting nodes become queued attempts here, under one limit shared by all groups. claim_next
 * picks a node and commits it as queued in one transaction; dispatch_next then checks it and hands
 * it to the queue, or pauses it so that its place is free again. dispatch_next and
 * release_idle_slots both hold GROUP_LOCK, which keeps a node between claim and enqueue from being
 * taken for an idle one. Both collect the touched group ids and send the notices after the lock is
 * released.
 */
#include "delivery/group_dispatch.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include "delivery/events.hpp"
#include "delivery/group_nodes.hpp"
#include "delivery/queue.hpp"
#include "delivery/repair.hpp"
#include "delivery/service.hpp"
#include "delivery/stages.hpp"
#include "delivery/store.hpp"
#include "delivery/validate.hpp"
#include "git/roots.hpp"
#include "hooks/notify.hpp"

namespace kovra::delivery {

namespace {

using core::sqlite::Database;
using core::sqlite::Statement;

// Counts across groups, not per group. The stage list has to match the one in kActiveAttempts: a
// stage counted here but absent there would hold a place that release_idle_slots could not free.
constexpr std::string_view kCountActive =
    "SELECT COUNT(*) FROM current_delivery_nodes\n"
    "        WHERE stage IN ('queued','coding','reviewing','verifying','committing')";

// A node qualifies when no dependency is left whose stage differs from ready. LEFT JOIN with IS
// NOT makes a position without a current node yield NULL and so block too; an empty list yields no
// rows and blocks nothing. With dependencies [0,2], 0 ready and 2 coding, the row for 2 remains
// and the node keeps waiting.
constexpr std::string_view kNextReady =
    "SELECT t.data FROM delivery_groups g\n"
    "        JOIN current_delivery_nodes n ON n.parent=g.id JOIN tasks t ON t.id=n.task\n"
    "        WHERE g.mode='running' AND n.stage='waiting'\n"
    "        AND NOT EXISTS (SELECT 1 FROM json_each(t.data,'$.dag.dependencies') dep\n"
    "          LEFT JOIN current_delivery_nodes prior ON prior.parent=n.parent AND prior.position=dep.value\n"
    "          WHERE prior.stage IS NOT 'ready')\n"
    "        ORDER BY n.seq LIMIT 1";

constexpr std::string_view kActiveAttempts =
    "SELECT t.data FROM current_delivery_nodes n JOIN tasks t ON t.id=n.task WHERE n.stage IN "
    "('queued','coding','reviewing','verifying','committing')";

constexpr std::string_view kInterrupted = "应用退出，确认旧进程已结束后再重试";
constexpr std::string_view kIdleSlot = "任务组节点未能启动，请重试";
constexpr auto kIdlePass = std::chrono::seconds(10);

// The data texts of a query without parameters.
Result<std::vector<std::string>> data_rows(Database& db, std::string_view sql) {
  auto stmt = KOVRA_TRY(db.prepare(sql));
  // The rows are copied out and the statement ends on return, so callers can update the same
  // tables while they loop.
  std::vector<std::string> rows;
  while (KOVRA_TRY(stmt.step()) == Statement::Step::row) rows.push_back(KOVRA_TRY(stmt.column_text(0)));
  return rows;
}

}  // namespace

Status record_with_stage(Database& db, Record& record, std::string_view stage, std::string_view detail) {
  record.task.stage = std::string(stage);
  record.task.detail = std::string(detail);
  const std::string text = KOVRA_TRY(serialize_record(record));
  auto stmt = KOVRA_TRY(db.prepare("UPDATE tasks SET data=? WHERE id=?"));
  KOVRA_TRY(stmt.bind(1, std::string_view(text)));
  KOVRA_TRY(stmt.bind(2, std::string_view(record.task.id)));
  KOVRA_TRY(stmt.step());
  return {};
}

void rollback_open(Database& db) {
  // SQLite ends the transaction itself on some errors, and a ROLLBACK without one is an error,
  // hence the test: autocommit is off while a transaction is open.
  if (db.handle() && !sqlite3_get_autocommit(db.handle())) (void)db.exec("ROLLBACK");
}

}  // namespace kovra::delivery

namespace kovra::delivery::groups {

namespace {

using core::sqlite::Database;
using core::sqlite::Statement;

// One pass of the dispatch inside its own transaction: the record now
// committed "queued", or nothing when no node may start.
Result<std::optional<Record>> claim_next(Database& db) {
  // IMMEDIATE takes the write lock before the count, so no other connection can queue a node
  // between the count and the update.
  KOVRA_TRY(db.exec("BEGIN IMMEDIATE"));
  // The lambda gathers the early returns, so that a failed step, a full house and an empty queue
  // all reach the rollback below.
  auto claimed = [&]() -> Result<std::optional<Record>> {
    auto count = KOVRA_TRY(db.prepare(kCountActive));
    KOVRA_TRY(count.step());
    if (KOVRA_TRY(count.column_int64(0)) >= 2) return std::nullopt;
    auto next = KOVRA_TRY(db.prepare(kNextReady));
    if (KOVRA_TRY(next.step()) != Statement::Step::row) return std::nullopt;
    Record record = KOVRA_TRY(parse_record(KOVRA_TRY(next.column_text(0))));
    KOVRA_TRY(record_with_stage(db, record, "queued", "正在准备独立工作树"));
    return record;
  }();
  if (!claimed || !*claimed) {
    rollback_open(db);
    return claimed;
  }
  if (auto done = db.exec("COMMIT"); !done) {
    rollback_open(db);
    return fail(done.error());
  }
  return claimed;
}

}  // namespace

Status check_node_start(app::App& app, const Record& record) {
  KOVRA_TRY(require_registered_project(app, record.task.projectPath));
  // The source may be a linked worktree, so the main projects are compared and not the two paths.
  if (!same_folder(git::main_project_of_worktree(record.source), git::main_project_of_worktree(record.task.projectPath)))
    return fail("来源工作树已改变");
  (void)KOVRA_TRY(check_base_commit(record.source, record.base));
  return validate_delivery_request(record.request, record.source);
}

Status dispatch_next(app::App& app) {
  Delivery* state = app.try_state<Delivery>();
  std::set<std::string> paused_groups;
  {
    std::lock_guard lock(GROUP_LOCK);
    auto db = KOVRA_TRY(delivery_store_open());
    // Each claim is committed, so the next count includes it. With one node active and A and B
    // waiting: if A fails its check it is paused, the count falls back to one and B is claimed;
    // once B is queued the count is two and the loop ends. Without a Delivery state nothing is
    // claimed, yet the refresh below is still sent.
    while (state && !state->quitting()) {
      auto claimed = KOVRA_TRY(claim_next(db));
      if (!claimed) break;
      Record& record = *claimed;
      Status started = check_node_start(app, record);
      if (started) {
        if (auto queued = enqueue_task(app, *state, record, false); !queued) started = fail(queued.error());
      }
      if (!started) {
        Record stored = KOVRA_TRY(load_task(record.task.id));
        KOVRA_TRY(save_stage(stored, "paused", started.error()));
        if (stored.group_id) paused_groups.insert(*stored.group_id);
      }
    }
  }
  for (const auto& id : paused_groups) KOVRA_TRY(update_notice(app, id));
  json::Json payload = json::Json::object();
  payload["id"] = "groups";
  payload["projectPath"] = "";
  payload["stage"] = "refresh";
  (void)app.emit("delivery-changed", payload);
  return {};
}

Status update_notice(app::App& app, const std::string& group_id) {
  auto db = KOVRA_TRY(delivery_store_open());
  const GroupView group = KOVRA_TRY(load_group(db, group_id));
  std::size_t attempts = 0;
  for (const auto& node : group.nodes) {
    const std::string_view stage = current_stage(node);
    if (is_active_stage(stage)) return {};
    // A waiting node means more is to come, except in attention mode, where the user is told
    // although nodes still wait.
    if (stage == "waiting" && group.mode != "attention") return {};
    attempts += node.attempts.size();
  }
  const bool done = group.mode == "ready" || group.mode == "integrated";
  if (!done && group.mode != "attention") return {};
  // The attempt total is part of the text, so a retry that ends in the same mode is announced
  // again: three nodes with one attempt each give attention:3, after one retry attention:4.
  const std::string notice = group.mode + ":" + std::to_string(attempts);
  // IS NOT also matches a NULL notice. The row changes for the first caller with a given text, and
  // the changes count below lets that caller alone notify. Stored before sending, a message is
  // lost rather than repeated if the application stops in between.
  auto stmt = KOVRA_TRY(db.prepare("UPDATE delivery_groups SET notice=?1 WHERE id=?2 AND notice IS NOT ?1"));
  KOVRA_TRY(stmt.bind(1, std::string_view(notice)));
  KOVRA_TRY(stmt.bind(2, std::string_view(group_id)));
  KOVRA_TRY(stmt.step());
  if (db.changes() == 0) return {};

  const Task* first = nullptr;
  for (const auto& node : group.nodes)
    if (!node.attempts.empty()) {
      first = &node.attempts.back();
      break;
    }
  if (!first) return fail("任务组为空");
  json::Json payload = json::Json::object();
  payload["id"] = "group:" + group_id;
  payload["projectPath"] = first->projectPath;
  payload["stage"] = done ? "ready" : "paused";
  (void)app.emit("delivery-changed", payload);
  const char* title = group.mode == "integrated" ? "任务组集成验收通过"
                      : group.mode == "ready"    ? "并行任务组待集成验证"
                                                 : "并行任务组需要处理";
  hooks::send_notification(app, !done, title, first_line_clipped(group.goal, 120));
  return {};
}

// Active attempts are marked without a look at the running flags, so a later call would interrupt
// live runs. A row that fails is reported and the loop goes on.
std::vector<std::string> repair_groups_at_startup() {
  std::vector<std::string> failures;
  auto db = delivery_store_open();
  if (!db) return {"任务组恢复失败：" + db.error()};
  auto rows = data_rows(*db, kActiveAttempts);
  if (!rows) return {"任务组恢复失败：" + rows.error()};
  for (const auto& data : *rows) {
    auto record = parse_record(data);
    Status done = record ? record_with_stage(*db, *record, "interrupted", kInterrupted) : Status(fail(record.error()));
    if (!done) failures.push_back("任务组节点恢复失败：" + done.error());
  }
  // The dispatch query takes nodes from running groups alone, so this keeps waiting nodes from
  // starting unasked after a restart. Running groups without a waiting node keep their mode.
  auto paused = db->exec(
      "UPDATE delivery_groups SET mode='paused' WHERE mode='running' AND EXISTS "
      "(SELECT 1 FROM current_delivery_nodes n WHERE n.parent=delivery_groups.id AND n.stage='waiting')");
  if (!paused) failures.push_back("任务组恢复失败：" + paused.error());
  return failures;
}

Status release_idle_slots(app::App& app) {
  Delivery* state = app.try_state<Delivery>();
  if (!state || state->quitting()) return {};
  std::set<std::string> touched;
  {
    std::lock_guard lock(GROUP_LOCK);
    auto db = KOVRA_TRY(delivery_store_open());
    for (const auto& data : KOVRA_TRY(data_rows(db, kActiveAttempts))) {
      Record record = KOVRA_TRY(parse_record(data));
      if (running_flag(*state, record.task.id)) continue;
      // Looked at again: its run may have ended since the query.
      Record stored = KOVRA_TRY(load_task(record.task.id));
      if (!is_active_stage(stored.task.stage) || running_flag(*state, stored.task.id)) continue;
      KOVRA_TRY(save_stage(stored, "paused", std::string(kIdleSlot)));
      if (stored.group_id) touched.insert(*stored.group_id);
    }
  }
  for (const auto& id : touched) KOVRA_TRY(update_notice(app, id));
  return {};
}

namespace {

void idle_pass(app::App& app) {
  // The next timer is set when the pass has ended, failed or not, so passes of one chain do not
  // overlap. The captured reference needs app to outlive the timer.
  app.spawn_after(std::chrono::duration_cast<std::chrono::milliseconds>(kIdlePass), [&app] {
    // Off the runtime's workers: the pass runs git for the start checks.
    app.spawn_long([&app] {
      auto moved = release_idle_slots(app);
      if (moved) moved = dispatch_next(app);
      if (!moved) std::fputs(("任务组派发失败：" + moved.error() + "\n").c_str(), stderr);
      idle_pass(app);
    });
  });
}

}  // namespace

void start_group_dispatch(app::App& app) {
  install_dispatch_next([](app::App& a) { return dispatch_next(a); });
  idle_pass(app);
}

}  // namespace kovra::delivery::groups

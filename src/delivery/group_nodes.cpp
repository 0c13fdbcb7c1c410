/*
 * Writes node attempts to the store, reads whole groups back and reduces a group's state to one
 * mode. A node attempt is two rows: the serialized record in `tasks` and a link in
 * `delivery_nodes`; load_group joins them again and rebuilds the nodes from the sorted rows. The
 * stored mode is only an input to derive_mode, which weighs it against the stage of each node's
 * last attempt. The dispatch callback is process-wide state behind its own mutex, separate from
 * GROUP_LOCK.
 */
#include "delivery/group_nodes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "app/app_state.hpp"
#include "core/uuid.hpp"
#include "fsx/paths.hpp"
#include "git/roots.hpp"

namespace kovra::delivery::groups {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::Statement;

bool in(std::string_view stage, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), stage) != names.end();
}

// Built on first use, so it exists whenever the callback is installed; read or replace it only
// while holding dispatch_slot_mu.
DispatchNext& dispatch_slot() {
  static DispatchNext slot;
  return slot;
}

std::mutex& dispatch_slot_mu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::mutex GROUP_LOCK;

std::string new_id() {
  return core::random_uuid_hex();
}

std::string node_request_key(std::string_view group_id, std::uint64_t position, std::uint64_t attempt) {
  return fmt::format("group:{}:{}:{}", group_id, position, attempt);
}

// Takes the record by value because group, stage and detail are overwritten here, whatever the
// caller set. If the second insert fails, the first is already done, so the caller's transaction
// has to undo it.
Status insert_node(Database& db, const std::string& group_id, std::uint64_t position, std::uint64_t attempt,
                   Record record) {
  // The id becomes the node's branch name.
  if (!is_task_id(record.task.id)) return fail("任务编号无效：" + record.task.id);
  record.group_id = group_id;
  record.task.stage = "waiting";
  record.task.detail = "等待任务组派发";
  // Attempt 1 of the node at position 2 in group "ab" gets "group:ab:2:1"; a second attempt ends
  // in ":2", so attempts of one node never share a key.
  const std::string key = node_request_key(group_id, position, attempt);
  const std::string data = KOVRA_TRY(serialize_record(record));
  {
    auto stmt = KOVRA_TRY(db.prepare("INSERT INTO tasks(id,project,request_key,data) VALUES(?,?,?,?)"));
    KOVRA_TRY(stmt.bind(1, std::string_view(record.task.id)));
    KOVRA_TRY(stmt.bind(2, std::string_view(record.task.projectPath)));
    KOVRA_TRY(stmt.bind(3, std::string_view(key)));
    KOVRA_TRY(stmt.bind(4, std::string_view(data)));
    KOVRA_TRY(stmt.step());
  }
  auto stmt = KOVRA_TRY(db.prepare("INSERT INTO delivery_nodes(parent,position,attempt,task) VALUES(?,?,?,?)"));
  KOVRA_TRY(stmt.bind(1, std::string_view(group_id)));
  KOVRA_TRY(stmt.bind(2, static_cast<std::int64_t>(position)));
  KOVRA_TRY(stmt.bind(3, static_cast<std::int64_t>(attempt)));
  KOVRA_TRY(stmt.bind(4, std::string_view(record.task.id)));
  KOVRA_TRY(stmt.step());
  return {};
}

Result<GroupView> load_group(Database& db, const std::string& id) {
  GroupView group;
  group.id = id;
  std::string stored;
  {
    auto stmt = KOVRA_TRY(db.prepare("SELECT goal,source,base,mode FROM delivery_groups WHERE id=?"));
    KOVRA_TRY(stmt.bind(1, std::string_view(id)));
    if (KOVRA_TRY(stmt.step()) == Statement::Step::done) return fail("Query returned no rows");
    group.goal = KOVRA_TRY(stmt.column_text(0));
    group.source = KOVRA_TRY(stmt.column_text(1));
    group.base = KOVRA_TRY(stmt.column_text(2));
    // Kept aside instead of going into the view, whose mode can only be derived once all nodes are
    // read.
    stored = KOVRA_TRY(stmt.column_text(3));
  }
  auto stmt =
      KOVRA_TRY(db.prepare("SELECT n.position,t.data FROM delivery_nodes n\n"
                           "        JOIN tasks t ON t.id=n.task WHERE n.parent=? ORDER BY n.position,n.attempt"));
  KOVRA_TRY(stmt.bind(1, std::string_view(id)));
  while (KOVRA_TRY(stmt.step()) == Statement::Step::row) {
    const std::int64_t position = KOVRA_TRY(stmt.column_int64(0));
    if (position < 0) return fail(fmt::format("任务组节点位置无效：{}", position));
    Record record = KOVRA_TRY(parse_record(KOVRA_TRY(stmt.column_text(1))));
    const auto at = static_cast<std::uint64_t>(position);
    // Rows come sorted by position and attempt, so a position either belongs to a node already
    // built or is the next new one. Positions 0, 0, 1 build two nodes, the first with two
    // attempts; a following 3 exceeds the size 2 and is reported as a gap.
    if (at > group.nodes.size()) return fail("任务组节点记录缺失");
    if (at == group.nodes.size()) {
      GroupNode node;
      // A record without a step leaves the node with no dependencies and not marked as
      // integration.
      if (record.dag) {
        node.dependencies = record.dag->dependencies;
        node.integration = record.dag->integration;
      }
      node.request = record.request;
      group.nodes.push_back(std::move(node));
    }
    // Moved out last, after the request has been copied from the same record.
    group.nodes[at].attempts.push_back(std::move(record.task));
  }
  // Two is also the smallest request count check_shape accepts, so a shorter group has lost rows.
  if (group.nodes.size() < 2) return fail("任务组记录不完整");
  group.mode = derive_mode(stored, group.nodes);
  return group;
}

// The view points into the node's last attempt; it is valid only while `attempts` stays unchanged.
std::string_view current_stage(const GroupNode& node) {
  return node.attempts.empty() ? std::string_view() : std::string_view(node.attempts.back().stage);
}

std::string derive_mode(std::string_view stored, const std::vector<GroupNode>& nodes) {
  std::vector<std::string_view> stages;
  for (const auto& node : nodes) stages.push_back(current_stage(node));
  return derive_mode(stored, stages);
}

// The order of the tests decides. Stored "paused" with stages "ready" and "integrated" gives
// "integrated", because finished nodes outrank a pause; stored "running" with "ready" and
// "interrupted" gives "attention". A node without attempts has an empty stage, which matches no
// name and so keeps the group from counting as ready.
std::string derive_mode(std::string_view stored, const std::vector<std::string_view>& stages) {
  const auto every = [&](std::initializer_list<std::string_view> names) {
    return std::all_of(stages.begin(), stages.end(), [&](std::string_view s) { return in(s, names); });
  };
  const auto some = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(stages.begin(), stages.end(), [&](std::string_view s) { return in(s, names); });
  };
  if (stored == "canceled") return "canceled";
  if (every({"ready", "integrated"})) return some({"integrated"}) ? "integrated" : "ready";
  if (stored == "paused") return "paused";
  if (some({"canceled", "paused", "interrupted"})) return "attention";
  return "running";
}

Result<Record> load_node_record(Database& db, const std::string& task_id) {
  auto stmt = KOVRA_TRY(db.prepare("SELECT data FROM tasks WHERE id=?1"));
  KOVRA_TRY(stmt.bind(1, std::string_view(task_id)));
  if (KOVRA_TRY(stmt.step()) == Statement::Step::done) return fail("Query returned no rows");
  return parse_record(KOVRA_TRY(stmt.column_text(0)));
}

bool same_folder(const fs::path& a, const fs::path& b) {
  const auto left = fsx::components_of(a.string());
  const auto right = fsx::components_of(b.string());
  return left.absolute == right.absolute && left.names == right.names;
}

Status require_registered_project(app::App& app, const fs::path& project) {
  auto* state = app.try_state<app::AppState>();
  if (!state) return fail("项目已移除，请重新核对");
  // The configuration stays locked while the folders are resolved.
  const bool found = state->with_config([&](app::Config& config) {
    for (const auto& entry : config.projects) {
      auto folder = git::canonical_work_dir(entry.path);
      // A configured project whose folder can't be resolved is passed over, so it doesn't block
      // the others.
      if (folder && same_folder(*folder, project)) return true;
    }
    return false;
  });
  if (!found) return fail("项目已移除，请重新核对");
  return {};
}

void install_dispatch_next(DispatchNext dispatch) {
  std::lock_guard lock(dispatch_slot_mu());
  dispatch_slot() = std::move(dispatch);
}

// The callback is copied under the mutex and run after its release, so a long dispatch doesn't
// hold up install_dispatch_next. With no callback installed the call succeeds.
Status call_dispatch_next(app::App& app) {
  DispatchNext dispatch;
  {
    std::lock_guard lock(dispatch_slot_mu());
    dispatch = dispatch_slot();
  }
  if (!dispatch) return {};
  return dispatch(app);
}

}  // namespace kovra::delivery::groups

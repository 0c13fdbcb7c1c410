// The stored side of task groups: the group and node rows as the tables hold
// them, the lock that serialises group start, dispatch and control, the
// insertion of one node attempt, and the reader of a group with every attempt
// of every node and its derived mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "delivery/record.hpp"
#include "delivery/request.hpp"

namespace kovra::delivery::groups {

// Held by group start, dispatch and control around their store work; it
// guards no data of its own. Taken before any lock of the Delivery state and
// before "BEGIN IMMEDIATE".
extern std::mutex GROUP_LOCK;

// A row of `delivery_groups`.
struct GroupRow {
  std::string id;
  std::string project;
  std::string source;
  std::string goal;
  std::string base;
  // "running", "paused" or "canceled".
  std::string mode;
  std::optional<std::string> notice;
};

// A row of `delivery_nodes`: one attempt of one node.
struct NodeRow {
  std::string parent;
  std::uint64_t position = 0;
  std::uint64_t attempt = 0;
  std::string task;
};

// A node of a group as read: its step and request from the first attempt,
// and the task of every attempt in attempt order (the last is current).
struct GroupNode {
  std::vector<std::uint64_t> dependencies;
  bool integration = false;
  Request request;
  std::vector<Task> attempts;

  static constexpr std::string_view json_name = "struct GroupNode";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("dependencies", &GroupNode::dependencies),
                      required("integration", &GroupNode::integration), required("request", &GroupNode::request),
                      required("attempts", &GroupNode::attempts)};
  }
};

struct GroupView {
  std::string id;
  std::string goal;
  std::string source;
  std::string base;
  // The derived mode: also "ready", "integrated" or "attention".
  std::string mode;
  std::vector<GroupNode> nodes;

  static constexpr std::string_view json_name = "struct GroupView";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("id", &GroupView::id),
                      required("goal", &GroupView::goal),
                      required("sourcePath", &GroupView::source),
                      required("base", &GroupView::base),
                      required("stage", &GroupView::mode),
                      required("nodes", &GroupView::nodes)};
  }
};

// 32 lower-case hexadecimal digits of a random version-4 UUID: task ids of
// node attempts and preview tokens (which become group ids).
std::string new_id();

// "group:{groupId}:{position}:{attempt}".
std::string node_request_key(std::string_view group_id, std::uint64_t position, std::uint64_t attempt);

// Stores one attempt of a node inside the caller's open write transaction:
// the record, made `waiting` for the dispatch and tied to the group, into
// `tasks`, and its row into `delivery_nodes`.
Status insert_node(core::sqlite::Database& db, const std::string& group_id, std::uint64_t position,
                   std::uint64_t attempt, Record record);

// The group with every attempt of every node, on the caller's connection and
// inside its transaction if any.
Result<GroupView> load_group(core::sqlite::Database& db, const std::string& id);

// The mode readers see, from the stored mode and the nodes' current attempts.
std::string derive_mode(std::string_view stored, const std::vector<GroupNode>& nodes);
// The same from the stages of the current attempts.
std::string derive_mode(std::string_view stored, const std::vector<std::string_view>& stages);

// The stage of a node's current attempt (empty for a node without one).
std::string_view current_stage(const GroupNode& node);

// A task's record by id on an open connection.
Result<Record> load_node_record(core::sqlite::Database& db, const std::string& task_id);

// Two folders are the same when their components are (repeated and trailing
// separators make no difference; letter case does).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Some registered project resolves to `project` (which is not resolved
// itself); "项目已移除，请重新核对" otherwise.
Status require_registered_project(app::App& app, const std::filesystem::path& project);

// The dispatch of waiting nodes, installed by the dispatch side at start-up;
// group start calls it after releasing GROUP_LOCK. Without one nothing runs.
using DispatchNext = std::function<Status(app::App&)>;
void install_dispatch_next(DispatchNext dispatch);
Status call_dispatch_next(app::App& app);

}  // namespace kovra::delivery::groups

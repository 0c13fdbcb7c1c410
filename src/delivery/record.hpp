// The stored delivery record: the task view the user sees, the confirmed
// request, the workspace and base, the repair state and the proofs, and for a
// node of a task group its place in the group's graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "delivery/request.hpp"

namespace kovra::delivery {

// A node of a task group.
struct Step {
  std::vector<std::uint64_t> dependencies;
  bool integration = false;
  std::string input{};
  std::string output{};
  std::string verified{};

  bool operator==(const Step&) const = default;

  static constexpr std::string_view json_name = "struct Step";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("dependencies", &Step::dependencies), required("integration", &Step::integration),
                      required("input", &Step::input), required("output", &Step::output),
                      required("verified", &Step::verified)};
  }
};

// The task view, also the shape of every task sent to the front end.
struct Task {
  std::string id{};
  std::string projectPath{};
  std::string goal{};
  std::string stage;
  std::string detail{};
  std::optional<std::string> worktree{};
  std::optional<std::string> commit{};
  std::optional<std::string> verification{};
  std::optional<std::string> review{};
  std::optional<std::string> implementation{};
  std::optional<std::string> sourceSessionId{};
  std::optional<std::string> base{};
  bool scheduled = false;
  std::optional<bool> groupActive{};
  std::optional<std::string> codingEngine{};
  std::optional<std::string> reviewEngine{};
  std::optional<std::uint8_t> repairs{};
  std::optional<std::uint64_t> durationMs{};
  std::optional<std::string> lastError{};

  bool operator==(const Task&) const = default;

  static constexpr std::string_view json_name = "struct Task";
  static constexpr auto json_fields() {
    using json::field;
    using json::required;
    return std::tuple{required("id", &Task::id),
                      required("projectPath", &Task::projectPath),
                      required("goal", &Task::goal),
                      required("stage", &Task::stage),
                      required("detail", &Task::detail),
                      field("worktree", &Task::worktree),
                      field("commit", &Task::commit),
                      field("verification", &Task::verification),
                      field("review", &Task::review),
                      field("implementation", &Task::implementation).unless_empty(),
                      field("sourceSessionId", &Task::sourceSessionId).unless_empty(),
                      field("base", &Task::base).unless_empty(),
                      field("scheduled", &Task::scheduled),
                      field("groupActive", &Task::groupActive).unless_empty(),
                      field("codingEngine", &Task::codingEngine).unless_empty(),
                      field("reviewEngine", &Task::reviewEngine).unless_empty(),
                      field("repairs", &Task::repairs).unless_empty(),
                      field("durationMs", &Task::durationMs).unless_empty(),
                      field("lastError", &Task::lastError).unless_empty()};
  }
};

struct Record {
  std::optional<std::string> group_id;
  std::optional<Step> dag;
  Task task;
  Request request;
  std::string source;
  std::string base;
  bool implemented = false;
  std::uint8_t repairs = 0;
  std::optional<std::string> last_failure_fingerprint;
  std::optional<std::string> review_key;
  std::optional<std::string> approved_tree;
  std::string feedback;
  std::optional<std::string> commit_tree;
  // Gathered while the task runs; never stored.
  std::vector<std::string> evidence;

  bool operator==(const Record&) const = default;

  static constexpr std::string_view json_name = "struct Record";
  static constexpr auto json_fields() {
    using json::field;
    using json::required;
    return std::tuple{field("group_id", &Record::group_id).unless_empty(),
                      field("dag", &Record::dag).unless_empty(),
                      required("task", &Record::task),
                      required("request", &Record::request),
                      required("source", &Record::source),
                      required("base", &Record::base),
                      field("implemented", &Record::implemented),
                      field("repairs", &Record::repairs),
                      field("last_failure_fingerprint", &Record::last_failure_fingerprint).unless_empty(),
                      field("review_key", &Record::review_key).unless_empty(),
                      field("approved_tree", &Record::approved_tree).unless_empty(),
                      field("feedback", &Record::feedback),
                      field("commit_tree", &Record::commit_tree)};
  }
};

// The stages in which a task is running or waits to run.
bool is_active_stage(std::string_view stage);

Result<Record> parse_record(std::string_view text);
// Compact JSON; fails when the source folder is not valid UTF-8.
Result<std::string> serialize_record(const Record& record);
json::Json serialize_task(const Task& task);
Result<Task> deserialize_task(const json::Node& value);
Result<Step> deserialize_step(const json::Node& value);

// 32 lower-case hexadecimal digits.
bool is_task_id(std::string_view id);
// A git object id as git writes it: 40 or 64 lower-case hexadecimal digits.
bool is_object_id(std::string_view id);
// The task's branch "kovra/delivery-{id}"; refuses any other id form.
Result<std::string> task_branch(std::string_view id);

}  // namespace kovra::delivery

// The check of a task group's plan against its source workspace before the
// group is created: the shape, the repository, the graph, every node request,
// the allowed paths of independent nodes, the integration request and the
// uncommitted files. It only reads (git and the file system).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "delivery/flags.hpp"
#include "delivery/group_graph.hpp"
#include "delivery/request.hpp"

namespace kovra::delivery::groups {

struct GroupPlan {
  DependencyLists dependencies;
  std::vector<Command> integrationCommands;

  bool operator==(const GroupPlan&) const = default;
};

struct GroupPreview {
  std::string token;
  std::string base;
  // Uncommitted files outside every node's allowed paths: kind, U+3000, path.
  std::vector<std::string> excluded;
  std::vector<Flag> flags;
  GroupPlan plan;

  bool operator==(const GroupPreview&) const = default;
};

// A valid plan's preview under a fresh token, or the first rule it breaks.
// Blocking: runs git in `source`.
Result<GroupPreview> validate_group(const std::filesystem::path& project, const std::filesystem::path& source,
                                    const std::string& goal, const std::vector<Request>& requests,
                                    const GroupPlan& plan);

// `source` is the top folder of its working tree and belongs to the
// repository of `project`; "请选择项目的 Git 根目录或关联工作树" otherwise.
Status check_source_root(const std::filesystem::path& project, const std::filesystem::path& source);

// The request of the integration node; none without integration commands.
std::optional<Request> integration_request(const std::vector<Command>& commands, const std::vector<Request>& requests);

// "集成验收：{}".
std::string integration_error(std::string_view text);
// "任务 {n}：{}".
std::string node_error(std::size_t n, std::string_view text);

// One path lies within the other, both lower-cased, by components.
bool scopes_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kovra::delivery::groups

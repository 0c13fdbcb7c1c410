/*
 * Decides whether a set of requests can run as one group, and collects what the user must know
 * before it starts. validate_group runs the checks in a fixed order and stops at the first
 * failure; later steps rely on earlier ones, such as equal list lengths before indexing. Allowed
 * paths gathered node by node in `entries` serve twice: to find overlaps between independent nodes
 * and to sort uncommitted files into blocking and merely excluded ones. Dangers don't fail the
 * check but are returned as flags to be acknowledged.
 */
#include "delivery/group_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "delivery/group_nodes.hpp"
#include "delivery/proofs.hpp"
#include "delivery/validate.hpp"
#include "fsx/paths.hpp"
#include "git/roots.hpp"

namespace kovra::delivery::groups {

namespace {

namespace fs = std::filesystem;

// Compared with goal.size(), so it counts bytes: at three UTF-8 bytes per Chinese character, 1365
// characters fit.
constexpr std::size_t kGoalLimit = 4096;
constexpr std::string_view kNotRoot = "请选择项目的 Git 根目录或关联工作树";
constexpr std::string_view kIdeographicSpace = "\u3000";

struct Kind {
  std::string_view label;
  std::vector<std::string> args;
};

// The position in this list ties each listing in uncommitted_outside to its label. Without rename
// detection a moved file shows up under both its old and its new path, so either one can hit an
// allowed path; -z keeps unusual file names unquoted.
const std::vector<Kind>& uncommitted_kinds() {
  static const std::vector<Kind> kinds = {
      {"已暂存", {"diff", "--cached", "--no-ext-diff", "--no-renames", "--name-only", "-z", "--"}},
      {"未暂存", {"diff", "--no-ext-diff", "--no-renames", "--name-only", "-z", "--"}},
      {"未跟踪", {"ls-files", "--others", "--exclude-standard", "-z"}},
  };
  return kinds;
}

// An allowed path of one node (numbered from 1).
struct Entry {
  std::size_t node;
  fs::path path;
};

// Trimming before the emptiness test rejects a goal made of whitespace alone.
Status check_shape(const std::string& goal, std::size_t count) {
  if (count < 2 || count > 8 || goal.size() > kGoalLimit || core::trim_unicode_space(goal).empty())
    return fail("请填写任务组目标，并设置 2 至 8 个任务");
  return {};
}

// The transitive prerequisites of every node.
Result<std::vector<std::set<std::uint64_t>>> prerequisite_sets(const DependencyLists& lists) {
  std::vector<std::set<std::uint64_t>> sets;
  for (std::uint64_t position = 0; position < lists.size(); ++position) {
    auto found = KOVRA_TRY(prerequisites(lists, lists.size(), position));
    sets.emplace_back(found.begin(), found.end());
  }
  return sets;
}

// `n` is the number shown to the user, starting at 1, and is used only in messages.
Status check_node_request(const Request& request, std::size_t n, const fs::path& source) {
  if (request.autoCommit || request.sourceSessionId || request.sessionModel)
    return fail("并行任务组不支持自动提交或继承会话参数");
  if (request.acceptance.empty()) return fail(fmt::format("任务 {} 缺少验收标准", n));
  if (auto valid = validate_delivery_request(request, source); !valid) return fail(node_error(n, valid.error()));
  return {};
}

// Independent nodes may not share allowed paths; ordered ones may.
Status check_overlap(std::vector<Entry>& entries, const std::vector<ScopeEntry>& scope, std::size_t n,
                     const std::vector<std::set<std::uint64_t>>& prerequisites_of) {
  for (const auto& allowed : scope) {
    for (const auto& earlier : entries) {
      // Entries hold numbers from 1 while the sets hold positions from 0. For n = 3 and an entry
      // of node 1, m is 0: the pair is skipped if set 2 contains 0 or set 0 contains 2, since then
      // one runs after the other.
      const std::uint64_t m = earlier.node - 1;
      if (prerequisites_of[n - 1].contains(m) || prerequisites_of[m].contains(n - 1)) continue;
      if (scopes_overlap(earlier.path, allowed.path))
        return fail(fmt::format("任务 {} 与任务 {} 的允许范围重叠：{}", earlier.node, n, fsx::path_text(allowed.path)));
    }
    entries.push_back({n, allowed.path});
  }
  return {};
}

void append_node_flags(std::vector<Flag>& flags, const Request& request, std::size_t n) {
  // The number in front of the code makes each node's danger a separate item: the same code in
  // nodes 1 and 2 has to be acknowledged twice.
  for (auto& flag : check_acceptance_command(request))
    flags.push_back({fmt::format("{}:{}", n, flag.code), node_error(n, flag.message)});
}

Status check_integration(std::vector<Flag>& flags, const std::optional<Request>& integration, const fs::path& source) {
  if (!integration) return {};
  if (auto valid = validate_delivery_request(*integration, source); !valid)
    return fail(integration_error(valid.error()));
  // Only flags whose code starts with "command:" are kept for the integration node; others are
  // dropped.
  for (auto& flag : check_acceptance_command(*integration))
    if (flag.code.starts_with("command:"))
      flags.push_back({"integration:" + flag.code, integration_error(flag.message)});
  return {};
}

Result<std::vector<std::string>> uncommitted_outside(const fs::path& source, const std::vector<Entry>& entries) {
  std::vector<std::set<std::string>> listings;
  // All listings are read before any path is judged. A file staged and then edited again is in two
  // of them and so appears twice in the result, under different labels.
  for (const auto& kind : uncommitted_kinds()) listings.push_back(KOVRA_TRY(git_list_z(source, kind.args)));
  std::vector<std::string> excluded;
  for (std::size_t k = 0; k < listings.size(); ++k) {
    const std::string_view label = uncommitted_kinds()[k].label;
    for (const auto& path : listings[k]) {
      const fs::path full = source / path;
      // Overlap works both ways, so a listed path also blocks when it is a parent of an allowed
      // path.
      auto inside = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& entry) { return scopes_overlap(full, entry.path); });
      if (inside != entries.end())
        return fail(fmt::format("任务 {} 范围内有{}内容：{}。新工作树只包含 HEAD，请先核对来源基线。", inside->node,
                                label, path));
      // Kinds come in list order and paths sorted within each, so an unchanged workspace gives an
      // equal list, which create_group compares.
      excluded.push_back(fmt::format("{}{}{}", label, kIdeographicSpace, path));
    }
  }
  return excluded;
}

}  // namespace

Status check_source_root(const fs::path& project, const fs::path& source) {
  const fs::path top = KOVRA_TRY(git::show_toplevel(source));
  // Rejects a subfolder of the working tree; the next test maps both folders to their main
  // project, so a linked worktree passes.
  if (!same_folder(top, source)) return fail(std::string(kNotRoot));
  if (!same_folder(git::main_project_of_worktree(source), git::main_project_of_worktree(project)))
    return fail(std::string(kNotRoot));
  return {};
}

std::string integration_error(std::string_view text) {
  return fmt::format("集成验收：{}", text);
}

std::string node_error(std::size_t n, std::string_view text) {
  return fmt::format("任务 {}：{}", n, text);
}

bool scopes_overlap(const fs::path& a, const fs::path& b) {
  // Lower-casing makes "Src/a" and "src" overlap even where the file system tells them apart,
  // erring towards a conflict.
  const std::string left = core::lower_unicode(fsx::path_text(a));
  const std::string right = core::lower_unicode(fsx::path_text(b));
  return fsx::lies_within(std::string_view(left), std::string_view(right)) ||
         fsx::lies_within(std::string_view(right), std::string_view(left));
}

std::optional<Request> integration_request(const std::vector<Command>& commands, const std::vector<Request>& requests) {
  if (commands.empty()) return std::nullopt;
  // The set merges the scopes without duplicates: {b, a} and {a, c} become a, b, c.
  std::set<std::string> scope;
  for (const auto& request : requests) scope.insert(request.scope.begin(), request.scope.end());
  Request integration;
  integration.goal = "集成验收";
  integration.scope.assign(scope.begin(), scope.end());
  integration.commands = commands;
  integration.acceptance = {"组合工作树通过全部已确认命令"};
  integration.autoCommit = false;
  return integration;
}

Result<GroupPreview> validate_group(const fs::path& project, const fs::path& source, const std::string& goal,
                                    const std::vector<Request>& requests, const GroupPlan& plan) {
  // 1 to 4.
  KOVRA_TRY(check_shape(goal, requests.size()));
  KOVRA_TRY(check_source_root(project, source));
  // prerequisites_of gets one set per dependency list but is indexed by request number in
  // check_overlap, so the counts must agree first.
  if (plan.dependencies.size() != requests.size()) return fail("任务与依赖列表数量不一致");
  // 5, 6.
  const auto prerequisites_of = KOVRA_TRY(prerequisite_sets(plan.dependencies));
  const bool ordered =
      std::any_of(prerequisites_of.begin(), prerequisites_of.end(), [](const auto& set) { return !set.empty(); });
  // insert_nodes stores a node's dependencies only when there are integration commands; an ordered
  // plan without them would lose its order.
  if (plan.integrationCommands.empty() && ordered) return fail("有依赖的任务组必须配置集成验收命令");
  // 7.
  const std::string base = KOVRA_TRY(check_base_commit(source, std::nullopt));
  // 8.
  std::vector<Entry> entries;
  std::vector<Flag> flags;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::size_t n = i + 1;
    KOVRA_TRY(check_node_request(requests[i], n, source));
    const auto scope = KOVRA_TRY(validate_scope(source, requests[i].scope));
    KOVRA_TRY(check_overlap(entries, scope, n, prerequisites_of));
    append_node_flags(flags, requests[i], n);
  }
  // 9.
  KOVRA_TRY(check_integration(flags, integration_request(plan.integrationCommands, requests), source));
  // 10, 11.
  auto excluded = KOVRA_TRY(uncommitted_outside(source, entries));
  // Hands back the commit read before the checks, so the base is looked at on both sides of the
  // file listings.
  KOVRA_TRY(check_base_commit(source, base));
  // 12.
  return GroupPreview{new_id(), base, std::move(excluded), std::move(flags), plan};
}

}  // namespace kovra::delivery::groups

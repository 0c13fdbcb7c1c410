/*
 * A node's fresh worktree receives the reviewed changes of its prerequisites here. apply_handoff
 * insists on an untouched target, find_predecessor reads the prerequisites in order,
 * check_predecessors compares their worktrees with the verified versions, and merge_trees adds
 * them one after another. The resulting tree is stored as the node's input, from which a later
 * merge can tell the node's own changes. An input already set marks a finished handoff, so a
 * second one is refused.
 */
#include "delivery/group_handoff.hpp"

#include <fmt/format.h>

#include "delivery/group_graph.hpp"
#include "delivery/group_nodes.hpp"
#include "delivery/proofs.hpp"
#include "delivery/repair.hpp"
#include "delivery/stages.hpp"
#include "delivery/store.hpp"
#include "delivery/validate.hpp"
#include "engineering/delivery.hpp"
#include "git/roots.hpp"

namespace kovra::delivery::groups::handoff {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTargetChanged = "交接目标已有改动，请新建尝试";

Status check_predecessor(const PredecessorEntry& entry) {
  const Record& record = entry.record;
  if (!record.task.worktree) return fail("前置工作树不存在");
  const fs::path folder = KOVRA_TRY(git::canonical_work_dir(*record.task.worktree));
  KOVRA_TRY(check_task_branch(record, folder));
  (void)KOVRA_TRY(check_base_commit(folder, record.base));
  if (!record.dag) return fail("缺少已审核的交接记录");
  const std::string version = KOVRA_TRY(engineering::delivery::worktree_version(folder));
  // Tested for empty first, so that a node without a verified version cannot pass by the
  // comparison.
  if (record.dag->verified.empty() || record.dag->verified != version)
    return fail("前置工作树与审核版本不同，请核对改动");
  return {};
}

}  // namespace

std::string conflict_message(const PredecessorEntry& entry, const std::string& text) {
  return fmt::format("任务 {} 交接冲突或交接树不可用：{}", entry.number, text);
}

Result<std::vector<PredecessorEntry>> find_predecessor(const Record& record) {
  auto db = KOVRA_TRY(delivery_store_open());
  // One read transaction, so that the group and the node records come from the same state; it
  // writes nothing and ends in a rollback.
  KOVRA_TRY(db.exec("BEGIN DEFERRED"));
  auto entries = [&]() -> Result<std::vector<PredecessorEntry>> {
    if (!record.group_id) return fail("找不到任务组");
    const GroupView group = KOVRA_TRY(load_group(db, *record.group_id));
    std::optional<std::uint64_t> position;
    DependencyLists lists;
    for (std::size_t p = 0; p < group.nodes.size(); ++p) {
      const auto& node = group.nodes[p];
      lists.push_back(node.dependencies);
      // The newest attempt alone counts: one that a retry has replaced finds no position and is
      // refused.
      if (!node.attempts.empty() && node.attempts.back().id == record.task.id) position = p;
    }
    if (!position) return fail("本次尝试已失效");
    const auto order = KOVRA_TRY(prerequisites(lists, lists.size(), *position));
    std::vector<PredecessorEntry> found;
    for (const std::uint64_t p : order) {
      if (p >= group.nodes.size() || group.nodes[p].attempts.empty()) return fail("前置任务缺失");
      const Task& current = group.nodes[p].attempts.back();
      if (current.stage != "ready" || current.base != std::optional<std::string>(record.base))
        return fail(fmt::format("任务 {} 未通过或基线不一致", p + 1));
      found.push_back({p + 1, KOVRA_TRY(load_node_record(db, current.id))});
    }
    return found;
  }();
  (void)db.exec("ROLLBACK");
  return entries;
}

Status check_predecessors(const std::vector<PredecessorEntry>& entries, const CancelFlag& cancel) {
  for (const auto& entry : entries) {
    if (cancel->load()) return fail(std::string(kCanceledText));
    if (auto checked = check_predecessor(entry); !checked)
      return fail(fmt::format("任务 {} 交接失效：{}", entry.number, checked.error()));
  }
  return {};
}

// Three-way merge with step.input as the common base, tree as ours and step.output as theirs, so
// just what that node itself changed is added. git resolves whole files here and merges no
// contents: a file changed differently on both sides fails. tree must match the index, as
// read-tree -m demands.
Result<std::string> merge_trees(const fs::path& worktree, const std::string& tree, const Step& step) {
  // Anything but a tree id never reaches git.
  if (!is_object_id(step.input) || !is_object_id(tree) || !is_object_id(step.output))
    return fail("交接树标识无效");
  (void)KOVRA_TRY(run_git_write_text(
      worktree, {"read-tree", "-m", "-u", "--trivial", "--aggressive", step.input, tree, step.output}));
  if (!KOVRA_TRY(run_git_text(worktree, {"ls-files", "--unmerged", "-z"})).empty())
    return fail("存在未解决的文件冲突");
  return git_write_tree(worktree);
}

Status apply_handoff(Record& record, const fs::path& worktree, const CancelFlag& cancel) {
  if (!record.dag) return {};
  if (!record.dag->input.empty()) return fail(std::string(kTargetChanged));
  if (!KOVRA_TRY(all_changes(worktree)).empty()) return fail(std::string(kTargetChanged));
  std::string tree = KOVRA_TRY(git_write_tree(worktree));
  if (record.dag->dependencies.empty()) {
    record.dag->input = tree;
    return save_record(record);
  }
  KOVRA_TRY(set_stage(record, "queued", "正在核对并交接前置任务改动"));
  const auto entries = KOVRA_TRY(find_predecessor(record));
  KOVRA_TRY(check_predecessors(entries, cancel));
  for (const auto& entry : entries) {
    KOVRA_TRY(ensure_not_canceled(*cancel));
    if (!entry.record.dag) return fail("缺少前置交接记录");
    auto merged = merge_trees(worktree, tree, *entry.record.dag);
    if (!merged) return fail(conflict_message(entry, merged.error()));
    // Say A went from T0 to T1, B, which needs A, from T1 to T2, and this node needs B. Merging A
    // onto T0 gives T1, merging B onto that gives T2, the new input. In the other order the tree
    // would still lack the changes that B's input already holds.
    tree = *merged;
  }
  if (!KOVRA_TRY(worktree_changes(worktree)).empty()) return fail("交接期间目标工作树已改变");
  KOVRA_TRY(check_task_branch(record, worktree));
  (void)KOVRA_TRY(check_base_commit(worktree, record.base));
  if (!record.dag) return fail("缺少节点记录");
  // Set after the last check, so a handoff that fails midway leaves input empty.
  record.dag->input = tree;
  return save_record(record);
}

}  // namespace kovra::delivery::groups::handoff

// The hand-over of a group node's predecessors: their reviewed, uncommitted
// changes merged tree by tree into the node's fresh worktree before it runs,
// and the checks that each predecessor still holds exactly what was reviewed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "delivery/record.hpp"
#include "delivery/service.hpp"

namespace kovra::delivery::groups::handoff {

// One prerequisite of a node: its number as shown (position + 1) and the
// record of its current attempt.
struct PredecessorEntry {
  std::uint64_t number = 0;
  Record record;
};

// Merges every prerequisite's change into the worktree and stores the
// resulting tree as the step's input. Nothing for a record without a step.
Status apply_handoff(Record& record, const std::filesystem::path& worktree, const CancelFlag& cancel);

// The prerequisites of the node's current attempt, each after its own.
Result<std::vector<PredecessorEntry>> find_predecessor(const Record& record);

// Each predecessor's worktree is on its branch at the base and still holds
// its reviewed version.
Status check_predecessors(const std::vector<PredecessorEntry>& entries, const CancelFlag& cancel);

// The predecessor's change (input to output) merged into `tree` in the
// worktree's index and files; the new tree id.
Result<std::string> merge_trees(const std::filesystem::path& worktree, const std::string& tree, const Step& step);

// "任务 {n} 交接冲突或交接树不可用：{text}".
std::string conflict_message(const PredecessorEntry& entry, const std::string& text);

}  // namespace kovra::delivery::groups::handoff

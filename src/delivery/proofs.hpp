// Proofs of a task worktree: its branch, the index tree, the change lists,
// and the verification of the run's own commit.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "delivery/record.hpp"

namespace kovra::delivery {

// Paths git prints with -z for `args`, once each, in byte order.
Result<std::set<std::string>> git_list_z(const std::filesystem::path& folder, const std::vector<std::string>& args);
// Unstaged changes and untracked files that are not ignored.
Result<std::set<std::string>> worktree_changes(const std::filesystem::path& folder);
// worktree_changes and what the index holds that HEAD does not.
Result<std::set<std::string>> all_changes(const std::filesystem::path& folder);

// The paths whose "filter" attribute names a driver of the repository's own
// configuration: the checking git calls run with those drivers off, so they
// cannot stage such a file as the repository would.
Result<std::set<std::string>> repository_filtered(const std::filesystem::path& folder,
                                                  const std::set<std::string>& paths);

// HEAD is the task branch and the folder belongs to the source's repository.
Status check_task_branch(const Record& record, const std::filesystem::path& folder);
// "write-tree" with the folder's own index.
Result<std::string> git_write_tree(const std::filesystem::path& folder);
// False while HEAD is the base. True once the run's own commit is confirmed;
// then the task's commit and the stage "completed" are set and saved.
Result<bool> verify_commit(Record& record, const std::filesystem::path& folder);

// The first line (split at line feeds) holding more than white space, as it stands.
std::optional<std::string> first_nonblank_line(std::string_view text);
// The commit subject of a goal: its first non-blank line trimmed, or
// "自动任务", cut to 72 characters.
std::string commit_subject(std::string_view goal);
// "KOVRA-Delivery: {id}".
std::string commit_trailer(std::string_view task_id);

}  // namespace kovra::delivery

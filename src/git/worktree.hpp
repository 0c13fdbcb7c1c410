// Sibling worktrees: the `.kovra-worktrees` layout beside a repository, the
// listing of the managed ones, creation, removal and merge-back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::git {

struct WorktreeInfo {
  std::string path;
  std::string branch;
  std::string head;
  bool isMain = false;
  bool isDetached = false;
  bool dirty = false;

  static constexpr std::string_view json_name = "struct WorktreeInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &WorktreeInfo::path),
                      json::field("branch", &WorktreeInfo::branch),
                      json::field("head", &WorktreeInfo::head),
                      json::field("isMain", &WorktreeInfo::isMain),
                      json::field("isDetached", &WorktreeInfo::isDetached),
                      json::field("dirty", &WorktreeInfo::dirty)};
  }
  bool operator==(const WorktreeInfo&) const = default;
};

struct WorktreeListResult {
  bool isGitRepo = false;
  std::string currentBranch;
  std::vector<WorktreeInfo> worktrees;
  std::string error;

  static constexpr std::string_view json_name = "struct WorktreeListResult";
  static constexpr auto json_fields() {
    return std::tuple{json::field("isGitRepo", &WorktreeListResult::isGitRepo),
                      json::field("currentBranch", &WorktreeListResult::currentBranch),
                      json::field("worktrees", &WorktreeListResult::worktrees),
                      json::field("error", &WorktreeListResult::error)};
  }
};

// --- layout and listing ------------------------------------------------------

// `git worktree list --porcelain -z` as records (bare ones skipped), all clean.
std::vector<WorktreeInfo> parse_worktree_porcelain(std::string_view text);

// <parent of top>/.kovra-worktrees/<name of top>; nothing for a top folder
// without a parent.
std::optional<std::string> worktree_container_dir(std::string_view top_level);

// The comparison key of a folder: canonical when it can be, "\" as "/",
// without a long-path prefix or trailing "/". Letter case is kept.
std::string worktree_path_key(std::string_view path);

// The keys of the container folders of the main worktree and of the top folder.
std::vector<std::string> managed_container_keys(const std::optional<std::string>& main_worktree,
                                                const std::optional<std::string>& top_level);

// The main working tree and the managed worktrees, with their dirty state.
WorktreeListResult list_worktrees(const std::string& folder);

// `status --porcelain` prints something; a failing git counts as clean.
bool worktree_is_dirty(const std::string& folder);

// --- creation ------------------------------------------------------------

// The folder name for a branch: ASCII letters, digits, "_", "-", "." kept,
// everything else "-", no leading or trailing "-"/"."; "worktree" when empty;
// at most 64 characters.
std::string worktree_folder_name(std::string_view branch);

// A sibling worktree on `branch` (made from `base_ref`, else HEAD, when no
// such local branch exists).
Result<WorktreeInfo> create_worktree(const std::string& project_path, std::string_view branch,
                                     const std::optional<std::string>& base_ref);

// --- removal and merge-back ----------------------------------------------

// Ends the terminal session of a tab (the trimmed tab id); empty = nothing to end.
using KillSession = std::function<void(const std::string& tab_id)>;

struct RemovalTiming {
  std::chrono::milliseconds after_kill{250};
  std::chrono::milliseconds between_attempts{250};
};

// Ends the tab's session, then `worktree remove` (four attempts) and `worktree prune`.
Status remove_worktree_dir(const KillSession& kill_session, const std::string& main_repo_path,
                           const std::string& worktree_path, bool force, const std::optional<std::string>& tab_id,
                           RemovalTiming timing = {});

// The success message, or the refusal/failure message.
Result<std::string> remove_worktree(const KillSession& kill_session, const std::string& main_repo_path,
                                    const std::string& worktree_path, const std::optional<std::string>& branch,
                                    bool force, bool delete_branch, const std::optional<std::string>& tab_id,
                                    RemovalTiming timing = {});

Result<std::string> merge_worktree(const KillSession& kill_session, const std::string& main_repo_path,
                                   const std::string& worktree_path, std::string_view branch, bool delete_branch,
                                   const std::optional<std::string>& tab_id, RemovalTiming timing = {});

}  // namespace kovra::git

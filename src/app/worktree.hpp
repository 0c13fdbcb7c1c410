// The worktree operations under the names the application's subsystems use
// (app::run_git, app::create_worktree, ...), and what removal needs of the
// terminal sessions.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "git/runner.hpp"
#include "git/worktree.hpp"

namespace kovra::app {

class App;

using git::create_worktree;
using git::list_worktrees;
using git::managed_container_keys;
using git::parse_worktree_porcelain;
using git::run_git;
using git::worktree_container_dir;
using git::worktree_folder_name;
using git::worktree_is_dirty;
using git::worktree_path_key;
using git::WorktreeInfo;
using git::WorktreeListResult;

// Managed state set at start-up: ends a tab's terminal session (the trimmed
// tab id) before its worktree is removed. Without it no session is ended.
struct WorktreeServices {
  std::function<void(const std::string& tab_id)> kill_session;
};

Status remove_worktree_dir(App& app, const std::string& main_repo_path, const std::string& worktree_path, bool force,
                           const std::optional<std::string>& tab_id);

Result<std::string> remove_worktree(App& app, const std::string& main_repo_path, const std::string& worktree_path,
                                    const std::optional<std::string>& branch, bool force, bool delete_branch,
                                    const std::optional<std::string>& tab_id);

Result<std::string> merge_worktree(App& app, const std::string& main_repo_path, const std::string& worktree_path,
                                   const std::string& branch, bool delete_branch,
                                   const std::optional<std::string>& tab_id);

}  // namespace kovra::app

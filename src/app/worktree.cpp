/*
 * Forwards worktree removal and merging to the git layer, adding the one thing that layer cannot
 * find itself: the callback that ends a tab's terminal session. Each call looks the callback up
 * anew in the application's managed state, so a service registered later is still picked up.
 */
#include "app/worktree.hpp"

#include "app/app.hpp"

namespace kovra::app {

namespace {

git::KillSession kill_session_of(App& app) {
  const auto* services = app.try_state<WorktreeServices>();
  // Two cases give an empty callback: no registered state, or a state whose member was never set.
  // The git operation is still called then.
  if (!services || !services->kill_session) return {};
  return services->kill_session;
}

}  // namespace

Status remove_worktree_dir(App& app, const std::string& main_repo_path, const std::string& worktree_path, bool force,
                           const std::optional<std::string>& tab_id) {
  return git::remove_worktree_dir(kill_session_of(app), main_repo_path, worktree_path, force, tab_id);
}

Result<std::string> remove_worktree(App& app, const std::string& main_repo_path, const std::string& worktree_path,
                                    const std::optional<std::string>& branch, bool force, bool delete_branch,
                                    const std::optional<std::string>& tab_id) {
  return git::remove_worktree(kill_session_of(app), main_repo_path, worktree_path, branch, force, delete_branch,
                              tab_id);
}

Result<std::string> merge_worktree(App& app, const std::string& main_repo_path, const std::string& worktree_path,
                                   const std::string& branch, bool delete_branch,
                                   const std::optional<std::string>& tab_id) {
  return git::merge_worktree(kill_session_of(app), main_repo_path, worktree_path, branch, delete_branch, tab_id);
}

}  // namespace kovra::app

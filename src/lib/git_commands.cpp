#include "lib/git_commands.hpp"

#include <optional>
#include <string>

#include "app/file_listing.hpp"
#include "app/worktree.hpp"
#include "gitdiff/diff.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"

namespace kovra::app {

using std::optional;
using std::string;

void register_git_commands(CommandTable& t) {
  t.add(command("git_diff", Mode::Long, params(arg<string>("projectPath")),
                [](const string& project) { return gitdiff::compute_diff(project); }));

  t.add(command("git_worktree_list", Mode::Long, params(arg<string>("projectPath")),
                [](const string& project) { return list_worktrees(project); }));

  t.add(command("git_worktree_create", Mode::Long,
                params(arg<string>("projectPath"), arg<string>("branch"), arg<optional<string>>("baseRef")),
                [](const string& project, const string& branch, const optional<string>& base) {
                  return create_worktree(project, branch, base);
                }));

  t.add(command(
      "git_worktree_remove", Mode::Long,
      params(app_handle(), arg<string>("mainRepoPath"), arg<string>("worktreePath"), arg<optional<string>>("branch"),
             arg<bool>("force"), arg<bool>("deleteBranch"), arg<optional<string>>("tabId")),
      [](App& app, const string& main, const string& worktree, const optional<string>& branch, bool force,
         bool delete_branch, const optional<string>& tab) {
        return remove_worktree(app, main, worktree, branch, force, delete_branch, tab);
      }));

  t.add(command(
      "git_worktree_merge_and_remove", Mode::Long,
      params(app_handle(), arg<string>("mainRepoPath"), arg<string>("worktreePath"), arg<string>("branch"),
             arg<bool>("deleteBranch"), arg<optional<string>>("tabId")),
      [](App& app, const string& main, const string& worktree, const string& branch, bool delete_branch,
         const optional<string>& tab) { return merge_worktree(app, main, worktree, branch, delete_branch, tab); }));

  t.add(command("fs_list_dir", Mode::Async, params(arg<string>("path")),
                [](const string& path) { return fs_list_dir(path); }));

  t.add(command("list_all_files", Mode::Long, params(arg<string>("projectPath")),
                [](const string& project) { return list_all_files(project); }));

  t.add(command("relative_path", Mode::Sync, params(arg<string>("base"), arg<string>("path")),
                [](const string& base, const string& path) { return relative_path(base, path); }));
}

}  // namespace kovra::app

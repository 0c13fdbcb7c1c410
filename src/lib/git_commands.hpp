// Front-end commands of git and the project file listings: git_diff, the
// worktree list/create/remove/merge, fs_list_dir, list_all_files, relative_path.
#pragma once

namespace kovra::app {

class CommandTable;

void register_git_commands(CommandTable& table);

}  // namespace kovra::app

// Turning a folder into a repository root: the canonical working folder, the
// top folder of its working tree and the main project a linked worktree
// belongs to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace kovra::git {

// The canonical path of an existing folder: the system's error text when it
// cannot be resolved, "工作目录不可用" when it is no folder.
Result<std::filesystem::path> canonical_work_dir(const std::filesystem::path& path);

// The canonical top folder of the working tree that holds `folder`; git's
// failure as run_git_in gives it.
Result<std::filesystem::path> show_toplevel(const std::filesystem::path& folder);

// The canonical main working tree of the repository `folder` belongs to (a
// linked worktree maps to the project it was made from); `folder` itself,
// unchanged, when git cannot tell (no repository, bare, submodule).
std::filesystem::path main_project_of_worktree(const std::filesystem::path& folder);

// The path as text without a leading "\\?\"; "项目路径不是 UTF-8" when it is not UTF-8.
Result<std::string> path_to_plain_string(const std::filesystem::path& path);

}  // namespace kovra::git

namespace kovra::sessions {

// The main project folder of `path` as plain text: its own canonical path for
// a plain folder, the main working tree's for a linked worktree; nothing when
// `path` is no usable folder.
std::optional<std::string> main_project_path(const std::filesystem::path& path);

}  // namespace kovra::sessions

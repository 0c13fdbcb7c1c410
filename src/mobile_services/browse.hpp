// The phone's folder browsing: the folders its file requests may reach, the
// folder listing, the starting points of browsing and the entry objects.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/file_listing.hpp"
#include "core/result.hpp"
#include "fsx/paths.hpp"
#include "mobile/state.hpp"

namespace kovra::mobile {

// What the phone may reach: the registered project folders (with the folder
// of their worktrees) in full, and below the home folder, folders only.
struct FileScope {
  std::vector<ProjectRef> projects;
  std::optional<std::filesystem::path> home;
};

// The projects and the home folder of this moment.
FileScope file_scope(MobileState& state);

// The confining root of `path`: a project folder or its worktree folder
// holding it, by the path guard and on real paths; else the refusal text.
Result<fsx::Root> confine(const FileScope& scope, std::string_view path);

// The entries of the folder `path`, sorted, or the error text. Below the
// home folder outside every project only its folders are listed.
Result<std::vector<app::DirEntry>> list_dir(const FileScope& scope, const std::string& path);

// `dirList` or `dirError` for a `listDir` of `path`.
Msg list_dir_reply(const FileScope& scope, const std::string& path);

namespace fs {
// The project folders, then "主目录" (the home folder) unless it is one of them.
std::vector<app::DirEntry> list_roots(const FileScope& scope);
}  // namespace fs

// One object per entry, in the given order.
Msg fs_entry_json(const std::vector<app::DirEntry>& entries);

}  // namespace kovra::mobile

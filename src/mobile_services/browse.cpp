#include "mobile_services/browse.hpp"

#include <algorithm>

#include "app/path_guard.hpp"
#include "git/worktree.hpp"
#include "platform/dirs.hpp"

namespace kovra::mobile {

namespace {

// `path` may be used inside `folder`: the guard (no "..", no link, no
// drive prefix) and the real location both say so.
Result<fsx::Root> within(const std::filesystem::path& folder, std::string_view path) {
  auto root = fsx::Root::folder(folder);
  if (!root) return fail(root.error());
  if (!fsx::components_of(path).absolute) return fail(fsx::outside_root_text(path));
  if (!fsx::lies_within(path, folder.native())) return fail(fsx::outside_root_text(path));
  if (fsx::components_of(path).names != fsx::components_of(folder.native()).names) {
    if (auto guarded = app::workdir_path_guard(folder, std::filesystem::path(path)); !guarded)
      return fail(guarded.error());
  }
  if (auto st = root->check(path, fsx::Root::Follow::kTarget); !st) return fail(st.error());
  return *root;
}

}  // namespace

FileScope file_scope(MobileState& state) {
  FileScope scope;
  if (state.projects) scope.projects = state.projects();
  scope.home = platform::home_dir();
  return scope;
}

Result<fsx::Root> confine(const FileScope& scope, std::string_view path) {
  for (const auto& project : scope.projects) {
    if (auto root = within(project.path, path)) return root;
    if (auto container = git::worktree_container_dir(project.path))
      if (auto root = within(*container, path)) return root;
  }
  return fail(fsx::outside_root_text(path));
}

Result<std::vector<app::DirEntry>> list_dir(const FileScope& scope, const std::string& path) {
  const bool in_project = confine(scope, path).has_value();
  if (!in_project && !(scope.home && within(*scope.home, path))) return fail(fsx::outside_root_text(path));
  auto entries = KOVRA_TRY(app::fs_list_dir(path));
  if (!in_project) std::erase_if(entries, [](const app::DirEntry& e) { return !e.isDir; });
  return entries;
}

Msg list_dir_reply(const FileScope& scope, const std::string& path) {
  auto entries = list_dir(scope, path);
  if (!entries) return Msg{{"message", "读取目录失败: " + entries.error()}, {"path", path}, {"type", "dirError"}};
  return Msg{{"entries", fs_entry_json(*entries)}, {"path", path}, {"type", "dirList"}};
}

std::vector<app::DirEntry> fs::list_roots(const FileScope& scope) {
  std::vector<app::DirEntry> out;
  for (const auto& project : scope.projects) out.push_back({project.name, project.path, true, 0, 0});
  if (scope.home) {
    const std::string home = fsx::path_text(*scope.home);
    if (std::none_of(out.begin(), out.end(), [&](const app::DirEntry& e) { return e.path == home; }))
      out.push_back({"主目录", home, true, 0, 0});
  }
  return out;
}

Msg fs_entry_json(const std::vector<app::DirEntry>& entries) {
  Msg out = Msg::array();
  for (const auto& e : entries)
    out.push_back(
        Msg{{"isDir", e.isDir}, {"mtimeMs", e.mtimeMs}, {"name", e.name}, {"path", e.path}, {"size", e.size}});
  return out;
}

}  // namespace kovra::mobile

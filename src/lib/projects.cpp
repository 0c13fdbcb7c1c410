#include "lib/projects.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/text.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

std::string canonical_folder_text(std::string_view text) {
  std::string_view s = core::trim_unicode_space(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  std::string out(s);
  std::error_code ec;
  if (!out.empty()) {
    fs::path canonical = fs::canonical(fs::path(out), ec);
    if (!ec) out = canonical.string();
  }
  if (out.starts_with("\\\\?\\")) out.erase(0, 4);
  return out;
}

Result<AddedProject> add_project(App& app, std::string_view folder) {
  // 1-3. The canonical folder, which must be a directory, and its name.
  const std::string path = canonical_folder_text(folder);
  std::error_code ec;
  if (path.empty() || !fs::is_directory(fs::path(path), ec)) return fail(fmt::format("目录不存在: {}", path));
  std::string name = fs::path(path).filename().string();
  if (name.empty()) name = path;

  // 5-9. Under the configuration lock: a registered folder is not new; a
  // pending clean-up refuses it; otherwise a copy is saved, then swapped in.
  return app.try_state<AppState>()->with_config([&](Config& current) -> Result<AddedProject> {
    auto same = [&](const ProjectEntry& p) { return p.path == path; };
    if (std::any_of(current.projects.begin(), current.projects.end(), same)) return AddedProject{path, name, false};
    if (current.pendingCleanup.contains(path)) return fail("上次移除的本地数据尚未清理完毕，请重启客户端后重试");
    Config next = current;
    next.projects.push_back(ProjectEntry{path, name, std::nullopt, false});
    KOVRA_TRY(save_config(next));
    current = std::move(next);
    return AddedProject{path, name, true};
  });
}

}  // namespace kovra::app

#include "lib/fs_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "fsx/ops.hpp"
#include "fsx/paths.hpp"
#include "lib/config_commands.hpp"
#include "fsx/preview.hpp"
#include "git/roots.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "platform/desktop.hpp"

namespace kovra::app {

namespace {

using fsx::Root;

constexpr std::string_view kTrustPickerTitle = "选择信任的本地目录及其子目录";

// Changes a copy of the configuration under its lock and saves it; the copy
// replaces the loaded one only when the save succeeded.
Result<json::Json> change_trusted(AppState& state, const std::function<void(std::vector<std::string>&)>& change) {
  return state.with_config([&](Config& current) -> Result<json::Json> {
    Config next = current;
    change(next.trustedLinkDirs);
    KOVRA_TRY(save_config(next));
    current = next;
    return respond_config(current);
  });
}

Result<json::Json> trusted_link_directory(App& app, AppState& state, const std::string& window,
                                          const std::optional<std::string>& remove) {
  if (remove) {
    return change_trusted(state, [&](std::vector<std::string>& dirs) { std::erase(dirs, *remove); });
  }
  std::optional<std::vector<std::string>> picked;
  if (platform::DesktopHost* desktop = app.desktop()) {
    platform::FileDialogOptions options;
    options.title = std::string(kTrustPickerTitle);
    options.directory = true;
    picked = desktop->open_dialog(window, options);
  }
  if (!picked || picked->empty()) return respond_config(state.config_copy());
  const std::string& chosen = picked->front();
  KOVRA_TRY(local_links::check_link_path(chosen));
  const std::filesystem::path real = KOVRA_TRY(git::canonical_work_dir(chosen));
  KOVRA_TRY(local_links::check_link_path(real.native()));
  if (!real.has_relative_path()) return fail("不能信任整个磁盘，请选择具体目录");
  const std::string entry = real.native();
  return change_trusted(state, [&](std::vector<std::string>& dirs) {
    if (std::find(dirs.begin(), dirs.end(), entry) == dirs.end()) dirs.push_back(entry);
  });
}

Result<json::Json> open_terminal_link(App& app, AppState& state, const std::string& window,
                                      const std::string& project_path, const std::string& root,
                                      const std::string& session_id, const std::string& target) {
  local_links::LinkServices services;
  services.desktop = app.desktop();
  services.window = window;
  if (const auto* lookup = app.try_state<LinkSessionLookup>()) services.project_sessions = lookup->project_sessions;
  auto resolved = KOVRA_TRY(local_links::resolve_terminal_link(state, services, project_path, root, session_id, target));
  if (!resolved) return json::Json(nullptr);
  return json::write(*resolved, json::Context{});
}

std::optional<std::string> clipboard_get_text(App& app) {
  platform::DesktopHost* desktop = app.desktop();
  return desktop != nullptr ? desktop->clipboard_text() : std::nullopt;
}

}  // namespace

Status write_clipboard(platform::DesktopHost* desktop, std::string_view text,
                       const std::function<void(std::chrono::milliseconds)>& sleep) {
  constexpr int kAttempts = 8;
  std::string last_error = "剪贴板不可用";
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      const std::chrono::milliseconds pause(20 * (attempt - 1));
      if (sleep)
        sleep(pause);
      else
        std::this_thread::sleep_for(pause);
    }
    if (desktop == nullptr) break;
    Status written = desktop->set_clipboard_text(text);
    if (written) return {};
    last_error = written.error();
  }
  return fail(fmt::format("剪贴板写入失败(重试 {} 次仍被占用): {}", kAttempts, last_error));
}

void register_fs_commands(CommandTable& table) {
  table.add(command("fs_create", Mode::Sync, params(arg<std::string>("path"), arg<bool>("isDir")),
                    [](const std::string& path, bool is_dir) { return fsx::create_entry(Root::any(), path, is_dir); }));
  table.add(command("fs_rename", Mode::Sync, params(arg<std::string>("path"), arg<std::string>("newName")),
                    [](const std::string& path, const std::string& new_name) {
                      return fsx::rename_entry(Root::any(), path, new_name);
                    }));
  table.add(command("fs_delete", Mode::Sync, params(arg<std::string>("path")),
                    [](const std::string& path) { return fsx::delete_to_trash(Root::any(), path); }));
  table.add(command("fs_read_preview", Mode::Async, params(arg<std::string>("path")),
                    [](const std::string& path) { return fsx::read_file_preview(Root::any(), path); }));
  table.add(command("fs_write_text", Mode::Async,
                    params(arg<std::string>("path"), arg<std::string>("content"), arg<uint64_t>("expectedMtimeMs")),
                    [](const std::string& path, const std::string& content, uint64_t expected) {
                      return fsx::write_text_checked(Root::any(), path, content, expected);
                    }));
  table.add(command("open_terminal_link", Mode::Async,
                    params(app_handle(), state<AppState>("state"), calling_window(), arg<std::string>("projectPath"),
                           arg<std::string>("root"), arg<std::string>("sessionId"), arg<std::string>("target")),
                    open_terminal_link));
  table.add(command("trusted_link_directory", Mode::Async,
                    params(app_handle(), state<AppState>("state"), calling_window(),
                           arg<std::optional<std::string>>("remove")),
                    trusted_link_directory));
  table.add(command("open_link_editor", Mode::Async,
                    params(arg<std::string>("path"), arg<std::string>("editor"), arg<std::optional<uint32_t>>("line")),
                    [](const std::string& path, const std::string& editor, std::optional<uint32_t> line) {
                      return local_links::open_link_editor(path, editor, line);
                    }));
  table.add(command("reveal_in_explorer", Mode::Sync, params(arg<std::string>("path")),
                    [](const std::string& path) { return local_links::reveal_in_file_manager(path); }));
  table.add(command("clipboard_set_text", Mode::Async, params(app_handle(), arg<std::string>("text")),
                    [](App& app, const std::string& text) { return write_clipboard(app.desktop(), text); }));
  table.add(command("clipboard_get_text", Mode::Sync, params(app_handle()), clipboard_get_text));
}

}  // namespace kovra::app

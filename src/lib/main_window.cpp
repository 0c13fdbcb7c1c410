/*
 * Reacts to window events, the tray and a second launch. A close request ends in quitting, hiding
 * or minimising, depending on the settings and on whether a tray icon is up, while a focus event
 * may submit index refreshes. A second launch brings the main window forward and then passes its
 * folder on to the same path that registers a project and tells the front end to open it.
 */
#include "lib/main_window.hpp"

#include <algorithm>
#include <filesystem>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/clock.hpp"
#include "hooks/services.hpp"
#include "index/indexer.hpp"
#include "lib/projects.hpp"
#include "lib/quit.hpp"
#include "preview/window.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

void refresh_index_on_focus(App& app, std::uint64_t now_ms) {
  auto* state = app.try_state<AppState>();
  auto* index_state = app.try_state<index::IndexState>();
  if (!state || !index_state) return;
  auto [enabled, folders] = state->with_config([](Config& c) {
    std::vector<std::string> paths;
    for (const auto& p : c.projects) paths.push_back(p.path);
    return std::pair(c.settings.indexEnabled, std::move(paths));
  });
  if (!enabled) return;
  {
    // Check and stamp share one lock, so of two focus events close together only one gets to
    // submit.
    std::lock_guard lock(index_state->focus_mu);
    const std::uint64_t last = index_state->last_focus_rescan_ms;
    // A clock that went back counts as no time passed, since the unsigned subtraction would wrap
    // to a huge value. With last at 100'000, a focus at 129'999 returns and one at 130'000 goes
    // on.
    const std::uint64_t passed = now_ms >= last ? now_ms - last : 0;
    if (passed < 30'000) return;
    index_state->last_focus_rescan_ms = now_ms;
  }
  for (const std::string& folder : folders) index::submit_refresh(*index_state, folder);
}

void on_window_event(App& app, const std::string& label, platform::WindowEvent event) {
  // The preview window only hides; it never quits the application.
  if (label == preview::kWindowLabel) {
    if (auto* preview_state = app.try_state<preview::PreviewState>();
        preview_state && event == platform::WindowEvent::CloseRequested)
      preview::on_close_requested(app, *preview_state);
    return;
  }
  if (auto* focus = app.try_state<hooks::MainWindowFocus>()) focus->on_window_event(label, event);
  if (event == platform::WindowEvent::Focused) refresh_index_on_focus(app, core::now_ms());
  if (event != platform::WindowEvent::CloseRequested) return;
  // With no tray icon on screen a hidden window could not be found again, so
  // it is minimised instead; a second launch shows it either way.
  auto* desktop = app.desktop();
  const bool to_tray = app.try_state<AppState>()->with_config([](Config& c) { return c.settings.closeToTray; });
  if (!to_tray || desktop == nullptr) {
    request_quit(app);
  } else if (desktop->tray_shown()) {
    desktop->hide_window(label);
  } else {
    desktop->minimize_window(label);
  }
}

Status build_tray(App& app) {
  auto* desktop = app.desktop();
  if (desktop == nullptr) return fail("没有桌面环境");
  return desktop->create_tray(
      "KOVRA", {{"show", "显示主窗口"}, {"quit", "退出"}},
      [&app](const std::string& id) {
        if (id == "show") show_main_window(app);
        else if (id == "quit") request_quit(app);
      },
      [&app] { show_main_window(app); });
}

std::optional<std::string> open_argument(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--open");
  // An "--open" as the last argument has nothing after it and counts as absent.
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd) {
  show_main_window(app);
  if (auto folder = open_argument(args)) open_project_request(app, *folder, cwd);
}

void open_project_request(App& app, std::string_view folder, const std::string& base) {
  const std::string path = canonical_folder_text(folder, base);
  std::error_code ec;
  // The error_code overload reports a bad path as false instead of throwing.
  if (path.empty() || !fs::is_directory(path, ec)) return;
  auto added = add_project(app, path);
  if (!added) return;
  PendingOpen open{path, added->isNew};
  // Stored before the event goes out, so whoever handles it already finds the pending folder in
  // the state.
  app.try_state<AppState>()->set_pending_open(open);
  (void)app.emit("open-project", *json::write(open));
}

}  // namespace kovra::app

// The preview window: a second top-level window with the bar webview above
// the previewed page, tied to one terminal tab. Closing only hides it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/desktop.hpp"
#include "preview/state.hpp"

namespace kovra::app {
class App;
}

namespace kovra::preview {

inline constexpr std::string_view kWindowLabel = "preview";
inline constexpr std::string_view kWindowTitle = "页面预览 - KOVRA";
inline constexpr std::string_view kBarLabel = "preview-bar";
inline constexpr std::string_view kPageLabel = "preview-page";
inline constexpr double kBarHeight = 46;

// Trimmed; "http://" in front unless it starts with http://, https://, about: or file:.
std::string normalize_url(std::string_view text);
// Why a normalised address is no URL; nothing when it is one.
std::optional<std::string> url_error(std::string_view url);

struct WindowSize {
  double width = 0, height = 0;
};
// The logical inner size for the primary monitor (1280 by 840 without one).
WindowSize preview_window_size(const std::optional<platform::MonitorInfo>& monitor);

struct OpenRequest {
  std::string tab_id, tab_title, project_path;
  std::optional<std::string> url;
};

// preview_open: shows the window (building it when needed) for a tab.
Status open_window(app::App& app, const PreviewState& state, const OpenRequest& request);
// preview_navigate.
Status navigate(app::App& app, const PreviewState& state, const std::string& url);
// preview_history: "back", "forward", anything else reloads.
void history(app::App& app, const PreviewState& state, const std::string& action);
// preview_set_picker.
Status set_picker(app::App& app, const PreviewState& state, bool on);
// preview_get_state: {open, url, pickerOn, target, cdpOk}.
json::Json get_state(const PreviewState& state);

// The window's listeners (main thread).
void on_close_requested(app::App& app, const PreviewState& state);
void on_window_resized(app::App& app, double width, double height);
// Only a new document loses the picker; a change inside one keeps it.
void on_page_navigation(app::App& app, const PreviewState& state, const std::string& url, bool new_document);

// Places the bar and the page for a logical inner size.
void layout_webviews(platform::DesktopHost& host, double width, double height);

// After a navigation: the picker again at 0.4 s and 1.1 s later.
void reinject_picker(app::App& app, const PreviewState& state);

void emit_ui_refresh(app::App& app);

}  // namespace kovra::preview

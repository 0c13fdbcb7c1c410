/*
 * Builds and steers the preview window: a bar webview on top and a page webview below it.
 * open_window reuses a live window or builds a new one and records its labels in PreviewShared;
 * navigate, history and set_picker then script the page by its recorded label, and
 * on_page_navigation writes the page's own moves back into the record. state.lock guards that
 * record, while open_gate spans a whole open_window call. Callbacks and tasks copy PreviewState,
 * whose shared pointers keep all copies on the same record.
 */
#include "preview/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "core/text.hpp"
#include "preview/design_picks.hpp"
#include "preview/page_session.hpp"
#include "preview/picker_script.hpp"

namespace kovra::preview {

namespace {

// Tests for the picker object first, so a page that never had it answers 'missing' instead of
// throwing.
constexpr std::string_view kPickerOff = "window.__kovraPicker ? window.__kovraPicker.disable() : 'missing'";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The characters a host may not hold.
bool forbidden_in_host(char c) {
  // The cast is needed where char is signed: a UTF-8 byte such as 0xE4 would be negative, fall
  // under 0x20 and refuse every non-ASCII host.
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f ||
         std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// Checks the part of an address between the scheme and the path; nullopt means no error. User
// information is cut at the last "@", so "user:pw@host:80" is judged as "host:80".
std::optional<std::string> host_port_error(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // An IPv6 host holds colons itself, so the closing bracket is found before a port is looked for:
  // "[::1]:3000" gives the host "[::1]" and the port "3000".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "invalid IPv6 address";
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return "invalid IPv6 address";
    if (!rest.empty()) port = rest.substr(1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so "a:1:2" leaves "1:2" as the port, which the digit check
    // refuses.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "empty host";
  if (!host.starts_with('[') && std::any_of(host.begin(), host.end(), forbidden_in_host))
    return "invalid domain character";
  // all_of holds for an empty range, so "host:" passes like "host".
  if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return "invalid port number";
  // Leading zeros go first, so "00080" counts as "80". The limit of five digits then keeps the
  // number small enough for std::stoul, and 65536 is refused by value.
  std::string_view digits = port;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 5 || (!digits.empty() && std::stoul(std::string(digits)) > 65535)) return "invalid port number";
  return std::nullopt;
}

// The window layer; none without a desktop.
platform::DesktopHost* host_of(app::App& app) {
  return app.desktop();
}

Status navigate_js(platform::DesktopHost& host, const std::string& page, const std::string& normalized) {
  if (normalized.empty()) return {};
  // Dumping the address as JSON quotes and escapes it, so a quote or backslash in it cannot end
  // the script's string early.
  return host.evaluate_script(page, "location.assign(" + json::Json(normalized).dump() + ")");
}

// The normalised address, empty for a blank one; refused when it does not parse.
Result<std::string> checked_url(std::string_view text) {
  std::string normalized = normalize_url(text);
  if (!normalized.empty())
    if (auto error = url_error(normalized)) return fail("URL 无效: " + *error);
  return normalized;
}

// Both values are copied under one lock, so the address belongs to the project it is returned
// with.
std::pair<std::string, std::string> current_project_url(const PreviewState& state) {
  std::lock_guard lock(*state.lock);
  return {state.shared->target ? state.shared->target->project_path : std::string(), state.shared->url};
}

// The last address of the target's project, kept in `previewUrls`.
void remember_project_url(app::App& app, const PreviewState& state) {
  // The preview lock is already released here, so the config is changed and saved without holding
  // it.
  auto [project, url] = current_project_url(state);
  if (project.empty() || url.empty()) return;
  auto* app_state = app.try_state<app::AppState>();
  if (app_state == nullptr) return;
  app_state->with_config([&](app::Config& config) {
    auto it = config.previewUrls.find(project);
    // An unchanged address returns early and spares a save.
    if (it != config.previewUrls.end() && it->second == url) return;
    config.previewUrls[project] = url;
    (void)app::save_config(config);
  });
}

platform::WebviewOptions page_view(app::App& app, const PreviewState& state, const std::string& url, double width,
                                   double height) {
  platform::WebviewOptions page;
  page.label = std::string(kPageLabel);
  page.url = url;
  page.y = kBarHeight;
  page.width = width;
  page.height = std::max(height - kBarHeight, 100.0);
  page.start_script = console_mark_relay_script();
  // state is captured by value, so its shared pointers keep the record alive for the callback; app
  // is captured by reference and has to outlive the webview.
  page.on_navigation = [&app, state](const std::string& to, bool new_document) {
    on_page_navigation(app, state, to, new_document);
  };
  page.on_message = [&app, state](const std::string& text) {
    // Only text with this prefix goes to the picker handler; other messages from the page are
    // ignored.
    if (text.starts_with("__KOVRA_")) on_picker_console(app, state, text);
  };
  return page;
}

// The picker script under the token of the last injection, so that a page
// whose picker is already installed keeps reporting with the token it holds.
std::string picker_script_again(const PreviewState& state) {
  const std::string token = state.picker_token->get();
  // An empty token means none has been set yet, so the script is made as set_picker makes it.
  return token.empty() ? picker_script_for(state) : inject_design_picker(state.hook_port, token);
}

}  // namespace

std::string normalize_url(std::string_view text) {
  std::string_view trimmed = core::trim_unicode_space(text);
  if (trimmed.empty()) return {};
  for (std::string_view scheme : {"http://", "https://", "about:", "file:"})
    if (trimmed.starts_with(scheme)) return std::string(trimmed);
  return "http://" + std::string(trimmed);
}

std::optional<std::string> url_error(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    // Without a "/", "?" or "#", find_first_of gives npos and substr takes the whole rest;
    // "a.b:80/x" passes on "a.b:80".
    return host_port_error(rest.substr(0, rest.find_first_of("/?#")));
  }
  if (url.starts_with("about:") || url.starts_with("file:")) return std::nullopt;
  return "relative URL without a base";
}

// Works in logical units. A 1920 by 1080 monitor at scale 1.5 counts as 1280 by 720, which gives
// 1177.6 by 580; one of 2560 by 1440 at scale 1 is capped at 1280 by 840.
WindowSize preview_window_size(const std::optional<platform::MonitorInfo>& monitor) {
  if (!monitor) return {1280, 840};
  // The floor keeps a scale of zero from dividing by zero.
  const double scale = std::max(monitor->scale, 0.5);
  double width = monitor->width / scale * 0.92;
  double height = monitor->height / scale - 140;
  // The lower limit is applied last and so wins on a small monitor; 720 and 480 match the minimum
  // size that open_window sets.
  width = std::max(std::min(width, 1280.0), 720.0);
  height = std::max(std::min(height, 840.0), 480.0);
  return {width, height};
}

void emit_ui_refresh(app::App& app) {
  (void)app.emit("preview-ui-refresh", nullptr);
}

// Expects logical sizes, so callers divide by the window scale first. The page keeps a height of
// at least 100 even when the window is too short for it.
void layout_webviews(platform::DesktopHost& host, double width, double height) {
  const double w = std::max(width, 1.0);
  host.set_webview_bounds(kBarLabel, 0, 0, w, kBarHeight);
  host.set_webview_bounds(kPageLabel, 0, kBarHeight, w, std::max(height - kBarHeight, 100.0));
}

Status open_window(app::App& app, const PreviewState& state, const OpenRequest& request) {
  platform::DesktopHost* host = host_of(app);
  const PreviewTarget target{request.tab_id, request.tab_title, request.project_path};
  // Taken before state.lock and held until the call returns; code that needs both must keep this
  // order or risk a deadlock. A second open waits here and then finds the window already built.
  std::lock_guard gate(*state.open_gate);
  std::optional<std::string> page;
  std::string current;
  {
    std::lock_guard lock(*state.lock);
    state.shared->target = target;
    // A window that went away is built again, and no longer named meanwhile.
    if (state.shared->window && state.shared->page && host != nullptr && host->has_window(*state.shared->window)) {
      page = state.shared->page;
      current = state.shared->url;
      host->show_window(*state.shared->window);
    } else {
      // The DevTools connection and session belong to the page that is gone, so they are cleared
      // along with the labels.
      state.shared->window.reset();
      state.shared->page.reset();
      state.shared->cdp.reset();
      state.shared->cdp_session_id.reset();
    }
  }
  if (host == nullptr) return fail("预览窗口创建失败: 没有窗口系统");

  if (page) {
    // Reuse: navigate only to a different address, one that parses.
    const std::string wanted = request.url ? KOVRA_TRY(checked_url(*request.url)) : std::string();
    // Blank or absent means "leave the page where it is", so opening again without an address only
    // shows the window and updates the target.
    if (!wanted.empty() && wanted != current) {
      KOVRA_TRY(navigate_js(*host, *page, wanted));
      std::lock_guard lock(*state.lock);
      state.shared->url = wanted;
    }
    emit_ui_refresh(app);
    remember_project_url(app, state);
    return {};
  }

  // Checked before a window is destroyed or built, so a bad address ends the call without touching
  // either.
  const std::string normalized = request.url ? KOVRA_TRY(checked_url(*request.url)) : std::string();
  const std::string initial = normalized.empty() ? std::string("about:blank") : normalized;

  // Whatever bar there was goes with its window, and its token with it.
  std::function<void()> drop_old;
  {
    std::lock_guard lock(*state.lock);
    // Taken out under the lock but called after it is released and the old window destroyed. The
    // exchange leaves null behind, so the same token is not dropped twice.
    drop_old = std::exchange(state.shared->drop_bar_token, nullptr);
  }
  if (host->has_window(kWindowLabel)) host->destroy_window(kWindowLabel);
  if (drop_old) drop_old();
  const WindowSize size = preview_window_size(host->primary_monitor());
  platform::WindowOptions window;
  window.label = std::string(kWindowLabel);
  window.title = std::string(kWindowTitle);
  window.width = static_cast<int>(size.width);
  window.height = static_cast<int>(size.height);
  window.min_width = 720;
  window.min_height = 480;
  if (auto made = host->create_view_window(window); !made) return fail("预览窗口创建失败: " + made.error());

  BarPage bar_page = state.bar_page ? state.bar_page() : BarPage{"about:blank", nullptr};
  // For failures between creating the window and recording it. Once the drop function has moved
  // into the record, this must no longer be called.
  auto undo = [&] {
    host->destroy_window(kWindowLabel);
    if (bar_page.drop) bar_page.drop();
  };
  platform::WebviewOptions bar;
  bar.label = std::string(kBarLabel);
  bar.url = bar_page.url;
  bar.width = size.width;
  bar.height = kBarHeight;
  if (auto added = host->add_webview(kWindowLabel, bar); !added) {
    undo();
    return fail("预览地址栏挂载失败: " + added.error());
  }
  if (auto added = host->add_webview(kWindowLabel, page_view(app, state, initial, size.width, size.height)); !added) {
    undo();
    return fail("预览页面挂载失败: " + added.error());
  }

  {
    std::lock_guard lock(*state.lock);
    state.shared->target = target;
    // Holds the requested address and not "about:blank", which is only what the webview loads when
    // there is none.
    state.shared->url = normalized;
    // Labels are recorded only after both webviews are in place, so other calls find either no
    // page or one they can script.
    state.shared->window = std::string(kWindowLabel);
    state.shared->page = std::string(kPageLabel);
    state.shared->cdp.reset();
    state.shared->cdp_session_id.reset();
    state.shared->drop_bar_token = std::move(bar_page.drop);
  }
  // The window may not have got the size asked for, so the views are laid out again from its real
  // inner size; an unknown scale counts as 1.
  if (auto inner = host->window_inner_size(kWindowLabel)) {
    const double scale = host->window_scale(kWindowLabel).value_or(1);
    layout_webviews(*host, inner->first / scale, inner->second / scale);
  }
  emit_ui_refresh(app);
  remember_project_url(app, state);
  return {};
}

// The label is copied out so that the lock is not held while the page is scripted. The new address
// is recorded only after that succeeds, so a refused one leaves the old record as it was.
Status navigate(app::App& app, const PreviewState& state, const std::string& url) {
  std::optional<std::string> page;
  {
    std::lock_guard lock(*state.lock);
    page = state.shared->page;
  }
  platform::DesktopHost* host = host_of(app);
  if (!page || host == nullptr) return fail("预览窗口未打开");
  const std::string normalized = KOVRA_TRY(checked_url(url));
  KOVRA_TRY(navigate_js(*host, *page, normalized));
  {
    std::lock_guard lock(*state.lock);
    state.shared->url = normalized;
  }
  remember_project_url(app, state);
  return {};
}

// Any action other than "back" or "forward" reloads. Without a window the call does nothing, where
// navigate would report an error.
void history(app::App& app, const PreviewState& state, const std::string& action) {
  std::optional<std::string> page;
  {
    std::lock_guard lock(*state.lock);
    page = state.shared->page;
  }
  platform::DesktopHost* host = host_of(app);
  if (!page || host == nullptr) return;
  const char* script = action == "back"      ? "history.back()"
                       : action == "forward" ? "history.forward()"
                                             : "location.reload()";
  (void)host->evaluate_script(*page, script);
}

// Switching on is recorded only if the script call succeeds. Switching off ignores the script's
// result, so the flag is cleared even when the page does not answer.
Status set_picker(app::App& app, const PreviewState& state, bool on) {
  std::optional<std::string> page;
  {
    std::lock_guard lock(*state.lock);
    page = state.shared->page;
  }
  platform::DesktopHost* host = host_of(app);
  if (!page || host == nullptr) return fail("预览窗口未打开");
  if (on) {
    KOVRA_TRY(host->evaluate_script(*page, picker_script_for(state)));
    app.spawn_long([&app, state] { attach_thread(app, state); });
  } else {
    (void)host->evaluate_script(*page, kPickerOff);
  }
  std::lock_guard lock(*state.lock);
  state.shared->picker_on = on;
  return {};
}

// Read under one lock, so the fields fit together. "cdpOk" follows the session id and not the
// connection, and "target" is null when none is set.
json::Json get_state(const PreviewState& state) {
  std::lock_guard lock(*state.lock);
  const PreviewShared& s = *state.shared;
  json::Json target = nullptr;
  if (s.target)
    target = json::Json{
        {"tabId", s.target->tab_id}, {"tabTitle", s.target->tab_title}, {"projectPath", s.target->project_path}};
  json::Json out = json::Json::object();
  out["open"] = s.window.has_value();
  out["url"] = s.url;
  out["pickerOn"] = s.picker_on;
  out["target"] = std::move(target);
  out["cdpOk"] = s.cdp_session_id.has_value();
  return out;
}

// The window is hidden, not destroyed, and its labels stay recorded, so the next open_window can
// show it again with its page. The picker is switched off so that it does not stay active in the
// hidden page.
void on_close_requested(app::App& app, const PreviewState& state) {
  platform::DesktopHost* host = host_of(app);
  {
    std::lock_guard lock(*state.lock);
    if (host != nullptr && state.shared->window) host->hide_window(*state.shared->window);
    if (state.shared->picker_on) {
      if (host != nullptr && state.shared->page) (void)host->evaluate_script(*state.shared->page, kPickerOff);
      state.shared->picker_on = false;
    }
  }
  emit_ui_refresh(app);
}

void on_window_resized(app::App& app, double width, double height) {
  platform::DesktopHost* host = host_of(app);
  if (host == nullptr) return;
  const double scale = host->window_scale(kWindowLabel).value_or(1);
  // A width of 2560 at scale 2 is laid out as 1280.
  layout_webviews(*host, width / scale, height / scale);
}

void on_page_navigation(app::App& app, const PreviewState& state, const std::string& url, bool new_document) {
  bool picker_on = false;
  bool has_page = false;
  {
    std::lock_guard lock(*state.lock);
    state.shared->url = url;
    picker_on = state.shared->picker_on;
    has_page = state.shared->page.has_value();
  }
  emit_ui_refresh(app);
  // A new document starts without the scripts of the last one, so the picker has to go in again; a
  // move within the same document keeps it.
  if (new_document && picker_on && has_page) app.spawn_long([&app, state] { reinject_picker(app, state); });
}

// Sleeps on the calling thread, so it belongs in a background task. The waits add up: the script
// goes in after about 400 ms and again after about 1500 ms.
void reinject_picker(app::App& app, const PreviewState& state) {
  for (auto wait : {std::chrono::milliseconds(400), std::chrono::milliseconds(1100)}) {
    std::this_thread::sleep_for(wait);
    std::optional<std::string> page;
    {
      // Switched off meanwhile: the page stays without it.
      std::lock_guard lock(*state.lock);
      if (!state.shared->picker_on) return;
      page = state.shared->page;
    }
    platform::DesktopHost* host = host_of(app);
    // A missing page does not end the loop; the second round looks it up afresh.
    if (page && host != nullptr) (void)host->evaluate_script(*page, picker_script_again(state));
  }
}

}  // namespace kovra::preview

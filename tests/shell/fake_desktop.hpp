// A window layer that records what it is asked and answers as configured.
// One place to follow DesktopHost when it grows.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"

namespace kovra::test {

// Requests are kept as plain strings, such as "create main" for a window labelled main, and
// compared by tests. The answer fields are read at the moment of the call, so a test can change
// them between calls.
struct FakeDesktop : platform::DesktopHost {
  // Guards calls, thread, the clipboard text and busy count, and the confirm lists. The other
  // fields are used without it, so set them before another thread can call in.
  std::mutex mu;
  std::vector<std::string> calls;  // what was asked, in order
  std::thread::id thread;          // where the last call ran

  std::optional<std::vector<std::string>> open_result;
  std::optional<std::string> save_result;
  // Shared by open_dialog and save_dialog; the later call overwrites the earlier options.
  platform::FileDialogOptions last_dialog;
  // Default-constructed like the {} returned by the methods that succeed, so setting a theme
  // succeeds until a test puts a failure here.
  Status theme_result;
  std::function<void()> theme_hook;  // runs inside set_window_theme (a slow window layer)
  std::optional<platform::RgbaImage> clipboard;
  std::optional<std::string> clipboard_text_value;  // what the clipboard's text is
  int clipboard_busy = 0;                           // set_clipboard_text fails this many more times
  std::vector<bool> confirm_answers;                // answers of confirm_dialog in turn; then false
  std::vector<platform::MessageDialogOptions> confirms;  // what confirm_dialog was shown
  bool tray_visible = false;                        // what tray_shown answers

  // Takes mu itself, and mu is not recursive. Methods that also need the lock therefore call
  // record first and lock afterwards.
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    thread = std::this_thread::get_id();
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    // Leaves calls empty, so a test sees what was asked since the previous take.
    return std::exchange(calls, {});
  }
  // The notifications among the calls taken, as "title: body".
  std::vector<std::string> take_notifications() {
    std::vector<std::string> out;
    // Goes through take_calls, so the entries that are not notifications are dropped as well. The
    // prefix "notify " has seven characters: "notify Done: ok" becomes "Done: ok".
    for (auto& c : take_calls())
      if (c.starts_with("notify ")) out.push_back(c.substr(7));
    return out;
  }

  // Returns at once, since there is no event loop here.
  void run() override {}
  void quit(int code) override { record(fmt::format("quit {}", code)); }
  // Runs fn on the caller's thread before returning. A caller that holds a lock which fn also
  // takes would deadlock.
  void post(std::function<void()> fn) override { fn(); }
  void set_default_icon(const platform::RgbaImage&) override {}
  Status create_window(const platform::WindowOptions& o) override {
    record(fmt::format("create {}", o.label));
    return {};
  }
  void show_window(std::string_view label) override { record(fmt::format("show {}", label)); }
  void hide_window(std::string_view label) override { record(fmt::format("hide {}", label)); }
  void minimize_window(std::string_view label) override { record(fmt::format("minimize {}", label)); }
  void destroy_window(std::string_view label) override { record(fmt::format("destroy {}", label)); }
  Status set_window_theme(std::string_view label, std::string_view theme) override {
    // The quotes keep an empty theme visible in the record, as in "theme main ''".
    record(fmt::format("theme {} '{}'", label, theme));
    // Called without mu held, so the hook may use this object. theme_result is read afterwards, so
    // the hook can still change the answer.
    if (theme_hook) theme_hook();
    return theme_result;
  }
  Status create_view_window(const platform::WindowOptions& o) override {
    record(fmt::format("create view window {}", o.label));
    return {};
  }
  Status add_webview(std::string_view window, const platform::WebviewOptions& o) override {
    record(fmt::format("webview {} in {}", o.label, window));
    return {};
  }
  void set_webview_bounds(std::string_view webview, double x, double y, double w, double h) override {
    record(fmt::format("bounds {} {} {} {} {}", webview, x, y, w, h));
  }
  Status evaluate_script(std::string_view webview, std::string_view script) override {
    record(fmt::format("eval {} {}", webview, script));
    return {};
  }
  Result<std::string> snapshot_png(std::string_view, const platform::PageClip&) override {
    return fail("no snapshots in tests");
  }
  // Windows are not tracked: this stays false even after create_window, and the size, scale and
  // monitor queries below likewise have no value.
  bool has_window(std::string_view) override { return false; }
  std::optional<std::pair<double, double>> window_inner_size(std::string_view) override { return std::nullopt; }
  std::optional<double> window_scale(std::string_view) override { return std::nullopt; }
  std::optional<platform::MonitorInfo> primary_monitor() override { return std::nullopt; }
  // This handler and the next two are dropped, so resize, window and file drop events never come
  // from this object.
  void set_window_resize_handler(std::function<void(const std::string&, double, double)>) override {}
  void set_window_event_handler(std::function<void(const std::string&, platform::WindowEvent)>) override {}
  void set_file_drop_handler(std::function<void(const std::string&, std::vector<std::string>)>) override {}
  // Keeps the id alone; the items and both callbacks are discarded. tray_shown is not affected and
  // follows tray_visible.
  Status create_tray(std::string_view id, const std::vector<platform::TrayItem>&,
                     std::function<void(const std::string&)>, std::function<void()>) override {
    record(fmt::format("tray {}", id));
    return {};
  }
  bool tray_shown() override { return tray_visible; }
  void set_tray_tooltip(std::string_view text) override { record(fmt::format("tooltip {}", text)); }
  std::optional<platform::RgbaImage> clipboard_image() override { return clipboard; }
  std::optional<std::string> clipboard_text() override {
    std::lock_guard lock(mu);
    return clipboard_text_value;
  }
  // An attempt is recorded even when it fails. With clipboard_busy at 2, two calls fail and leave
  // the old text, the third stores the new one, and calls holds three entries.
  Status set_clipboard_text(std::string_view text) override {
    record(fmt::format("clipboard {}", text));
    std::lock_guard lock(mu);
    if (clipboard_busy > 0) {
      --clipboard_busy;
      return fail("clipboard held by another program");
    }
    clipboard_text_value = std::string(text);
    return {};
  }
  // With answers {true, false} the first call gets true, the second false, and later ones false
  // because the list is empty. The options are stored before the answer is chosen, so a refused
  // dialog can be inspected too.
  bool confirm_dialog(std::string_view window, const platform::MessageDialogOptions& o) override {
    record(fmt::format("confirm {}", window));
    std::lock_guard lock(mu);
    confirms.push_back(o);
    if (confirm_answers.empty()) return false;
    bool answer = confirm_answers.front();
    confirm_answers.erase(confirm_answers.begin());
    return answer;
  }
  std::optional<std::vector<std::string>> open_dialog(std::string_view window,
                                                      const platform::FileDialogOptions& o) override {
    record(fmt::format("open {}", window));
    last_dialog = o;
    return open_result;
  }
  std::optional<std::string> save_dialog(std::string_view window, const platform::FileDialogOptions& o) override {
    record(fmt::format("save {}", window));
    last_dialog = o;
    return save_result;
  }
  // take_notifications relies on this exact prefix, so the two must change together.
  Status notify(std::string_view title, std::string_view body) override {
    record(fmt::format("notify {}: {}", title, body));
    return {};
  }
  Result<int> inhibit_idle_sleep(std::string_view) override { return fail("no idle-sleep inhibitor in tests"); }
};

}  // namespace kovra::test

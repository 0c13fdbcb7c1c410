// The desktop around the application: windows, tray, clipboard, dialogs,
// notifications and the idle-sleep inhibitor. Implemented by the window
// layer, a shared library that only the desktop mode loads, so that helper
// processes never map the toolkit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform {

enum class WindowEvent : uint8_t { CloseRequested, Focused, Unfocused };

struct WindowOptions {
  std::string label;  // "main", "preview", ...
  std::string title;
  std::string url;    // page to load
  int width = 1440;
  int height = 900;
  int min_width = 960;
  int min_height = 600;
  bool visible = true;
};

// A webview inside a window of placed views (logical pixels from the
// window's top left).
struct WebviewOptions {
  std::string label;  // "preview-bar", "preview-page", ...
  std::string url;    // a bridge page with "#token=…", or any address
  double x = 0, y = 0, width = 1, height = 1;
  // Runs in every top-level document before its own scripts.
  std::string start_script;
  // Each change of the top-level document's address; all are allowed (main
  // thread). `new_document` is true when a load starts, false for a change
  // inside the document (a fragment, history.pushState).
  std::function<void(const std::string& url, bool new_document)> on_navigation;
  // Texts the page posts to window.webkit.messageHandlers.kovra (main thread).
  std::function<void(const std::string& text)> on_message;
};

// The primary monitor: its full size in physical pixels and its scale.
struct MonitorInfo {
  double width = 0, height = 0;
  double scale = 1;
};

// A part of a page in document (CSS) pixels, with image pixels per CSS pixel.
struct PageClip {
  double x = 0, y = 0, width = 1, height = 1;
  double scale = 1;
};

struct TrayItem {
  std::string id;
  std::string text;
};

// 8-bit RGBA rows from the top.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

struct FileDialogOptions {
  std::string title;
  bool directory = false;  // choose folders instead of files
  bool multiple = false;
  std::string default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

// A message with two buttons of the caller's wording.
struct MessageDialogOptions {
  std::string title;
  std::string text;
  std::string accept_label;  // the only answer that counts as yes
  std::string cancel_label;
};

// Every call may come from any thread: the work is done on the main thread,
// and a call that answers something waits for it there (so it blocks until
// run() is looping when it comes from another thread). Create and destroy
// the host on the main thread.
class DesktopHost {
 public:
  virtual ~DesktopHost() = default;

  // The event loop on the calling (main) thread; returns after quit().
  virtual void run() = 0;
  // Ends the event loop with `exit_code`. Any thread.
  virtual void quit(int exit_code) = 0;
  // Runs `fn` on the main thread. Any thread.
  virtual void post(std::function<void()> fn) = 0;

  // The icon of every window and of the tray (32 by 32 RGBA in the manifest).
  // Call before create_window and create_tray.
  virtual void set_default_icon(const RgbaImage& icon) = 0;

  virtual Status create_window(const WindowOptions& options) = 0;
  // Shows the window, leaves the minimised state and takes the focus.
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  // Asks the window manager to minimise the window; it stays mapped without one.
  virtual void minimize_window(std::string_view label) = 0;
  // Closes the window for good (the label may be used again).
  virtual void destroy_window(std::string_view label) = 0;
  // "light", "dark" or "" (follow the system). Off the main thread it checks
  // only the theme and returns at once: the change follows on the main thread
  // after what is already queued there (a window gone by then is skipped).
  virtual Status set_window_theme(std::string_view label, std::string_view theme) = 0;
  // A window without a page of its own: its webviews are added and placed
  // by the caller. `options.url` is not used.
  virtual Status create_view_window(const WindowOptions& options) = 0;
  // Adds a webview to such a window. Labels of webviews are unique.
  virtual Status add_webview(std::string_view window, const WebviewOptions& options) = 0;
  // Moves and sizes a webview (logical pixels); unknown labels are ignored.
  virtual void set_webview_bounds(std::string_view webview, double x, double y, double width, double height) = 0;
  // Hands a script to a webview (the main window's too) without waiting for
  // it to run; fails when there is no such view.
  virtual Status evaluate_script(std::string_view webview, std::string_view script) = 0;
  // A PNG of a part of the webview's document. Not from the main thread:
  // waits for the picture.
  virtual Result<std::string> snapshot_png(std::string_view webview, const PageClip& clip) = 0;
  // Whether a window with this label exists (shown or hidden).
  virtual bool has_window(std::string_view label) = 0;
  // A window's inner size in physical pixels and its scale factor.
  virtual std::optional<std::pair<double, double>> window_inner_size(std::string_view label) = 0;
  virtual std::optional<double> window_scale(std::string_view label) = 0;
  // None when the display names no monitor.
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  // A window's new inner size in physical pixels, after the window manager resized it (main thread).
  virtual void set_window_resize_handler(
      std::function<void(const std::string& label, double width, double height)> handler) = 0;

  // Close requests are always held back; the handler decides (main thread).
  virtual void set_window_event_handler(std::function<void(const std::string& label, WindowEvent)> handler) = 0;
  // Paths of files dropped onto a window's page (main thread).
  virtual void set_file_drop_handler(std::function<void(const std::string& label, std::vector<std::string>)> handler) = 0;

  // A tray icon with a right-click menu; a left click calls `on_left_click`.
  // Works without a tray host (the icon is simply not shown). Tray hosts that
  // open the menu on a left click leave the middle click for `on_left_click`.
  // Once per host.
  virtual Status create_tray(std::string_view id, const std::vector<TrayItem>& items,
                             std::function<void(const std::string& item_id)> on_item,
                             std::function<void()> on_left_click) = 0;
  // Whether the tray icon is on screen now: a StatusNotifier host has
  // registered with the session's watcher, or an XEmbed tray holds the
  // fallback icon. False before create_tray. Main thread or any thread.
  virtual bool tray_shown() = 0;
  // The tray icon's tooltip; the empty text restores the usual one. Any thread.
  virtual void set_tray_tooltip(std::string_view text) = 0;

  // The clipboard's image, none when it holds no readable image.
  virtual std::optional<RgbaImage> clipboard_image() = 0;
  // The clipboard's text, none when it holds no text.
  virtual std::optional<std::string> clipboard_text() = 0;
  // Puts `text` on the clipboard in place of what it held; fails when the
  // clipboard could not be taken.
  virtual Status set_clipboard_text(std::string_view text) = 0;

  // Modal choosers on the main thread; none when cancelled.
  virtual std::optional<std::vector<std::string>> open_dialog(std::string_view window, const FileDialogOptions& options) = 0;
  virtual std::optional<std::string> save_dialog(std::string_view window, const FileDialogOptions& options) = 0;
  // A blocking message dialog; true only when the accept button was chosen
  // (closing it is no).
  virtual bool confirm_dialog(std::string_view window, const MessageDialogOptions& options) = 0;

  // Blocks until the notification server has answered.
  virtual Status notify(std::string_view title, std::string_view body) = 0;

  // Keeps the system from sleeping (not the display) until the returned
  // descriptor is closed: a logind "sleep" lock, else the session's
  // screensaver inhibition (which keeps the display on as well). Blocking;
  // call from a worker thread.
  virtual Result<int> inhibit_idle_sleep(std::string_view why) = 0;
};

// Loads the window layer (libkovra_desktop.so beside the executable) and
// initialises the toolkit. Fails when it cannot be loaded or there is no display.
Result<std::unique_ptr<DesktopHost>> load_desktop_host(int& argc, char**& argv);
// The same from a given library file (tests).
Result<std::unique_ptr<DesktopHost>> load_desktop_host(const std::filesystem::path& library, int& argc,
                                                       char**& argv);

}  // namespace kovra::platform

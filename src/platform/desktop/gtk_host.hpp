// The GTK 3 + WebKitGTK implementation of the desktop host (private to the
// window layer library).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/desktop.hpp"

namespace kovra::platform::gtk {

class Tray;
class InhibitWatchers;

// Owns a GObject reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A GError taken over; its message as text.
std::string take_error(GError* error);
// "message (os error N)" for an errno value.
std::string os_error_text(int code);

class GtkHost final : public DesktopHost {
 public:
  GtkHost();
  ~GtkHost() override;

  void run() override;
  void quit(int exit_code) override;
  void post(std::function<void()> fn) override;

  void set_default_icon(const RgbaImage& icon) override;
  Status create_window(const WindowOptions& options) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void minimize_window(std::string_view label) override;
  void destroy_window(std::string_view label) override;
  Status set_window_theme(std::string_view label, std::string_view theme) override;
  Status create_view_window(const WindowOptions& options) override;
  Status add_webview(std::string_view window, const WebviewOptions& options) override;
  void set_webview_bounds(std::string_view webview, double x, double y, double width, double height) override;
  Status evaluate_script(std::string_view webview, std::string_view script) override;
  Result<std::string> snapshot_png(std::string_view webview, const PageClip& clip) override;
  bool has_window(std::string_view label) override;
  std::optional<std::pair<double, double>> window_inner_size(std::string_view label) override;
  std::optional<double> window_scale(std::string_view label) override;
  std::optional<MonitorInfo> primary_monitor() override;
  void set_window_resize_handler(std::function<void(const std::string&, double, double)> handler) override;
  void set_window_event_handler(std::function<void(const std::string&, WindowEvent)> handler) override;
  void set_file_drop_handler(std::function<void(const std::string&, std::vector<std::string>)> handler) override;

  Status create_tray(std::string_view id, const std::vector<TrayItem>& items,
                     std::function<void(const std::string&)> on_item, std::function<void()> on_left_click) override;
  bool tray_shown() override;
  void set_tray_tooltip(std::string_view text) override;

  std::optional<RgbaImage> clipboard_image() override;
  std::optional<std::string> clipboard_text() override;
  Status set_clipboard_text(std::string_view text) override;

  std::optional<std::vector<std::string>> open_dialog(std::string_view window,
                                                      const FileDialogOptions& options) override;
  std::optional<std::string> save_dialog(std::string_view window, const FileDialogOptions& options) override;
  bool confirm_dialog(std::string_view window, const MessageDialogOptions& options) override;

  Status notify(std::string_view title, std::string_view body) override;

  Result<int> inhibit_idle_sleep(std::string_view why) override;

  struct Window;
  struct Child;

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `fn` on the main thread and waits for its result. Once the event
  // loop has ended nothing runs there any more: a call that did not start by
  // then is dropped and answers as failed (a false or empty value, nothing
  // for void), so a thread still at work when the program ends is not stuck.
  template <class F>
  auto on_main(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return fn();
    std::packaged_task<R()> task(std::move(fn));
    auto result = task.get_future();
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    auto taken = std::make_shared<std::atomic<bool>>(false);
    post([shared, taken] {
      if (!taken->exchange(true)) (*shared)();
    });
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      if (loop_ended_ && !taken->exchange(true)) {
        if constexpr (std::is_void_v<R>)
          return;
        else if constexpr (std::is_constructible_v<R, std::unexpected<std::string>>)
          return R(fail("窗口事件循环已结束"));
        else
          return R{};
      }
    return result.get();
  }

  // Runs `fn` now on the main thread, else posts it there.
  void on_main_later(std::function<void()> fn);
  // Posts `fn` to the main loop at a GLib priority (post() uses the default one).
  void post_at(int priority, std::function<void()> fn);

  Window* find(std::string_view label) const;
  // The webview labelled so: a child view, or a window's own page by the window's label.
  WebKitWebView* find_view(std::string_view label) const;
  GtkWindow* new_window(const WindowOptions& options, Window& w);
  GtkWindow* parent_for(std::string_view label) const;
  void report(const Window& window, WindowEvent event);
  void close(Window& window);

  friend struct WindowSignals;

  const std::thread::id main_thread_;
  std::atomic<bool> quitting_ = false;
  std::atomic<bool> loop_ended_ = false;  // run() has returned
  std::vector<std::unique_ptr<Window>> windows_;
  std::function<void(const std::string&, WindowEvent)> window_events_;
  std::function<void(const std::string&, std::vector<std::string>)> file_drops_;
  std::function<void(const std::string&, double, double)> resizes_;
  Ref<GdkPixbuf> icon_;
  gboolean system_prefers_dark_ = FALSE;
  std::unique_ptr<Tray> tray_;
  std::mutex notify_mu_;
  std::unique_ptr<InhibitWatchers> watchers_;
};

// RGBA rows from a pixbuf of 8-bit RGB or RGBA samples; none for other layouts.
std::optional<RgbaImage> pixbuf_to_rgba(GdkPixbuf* pixbuf);
// A pixbuf holding a copy of `image`; null when its size does not add up.
GdkPixbuf* rgba_to_pixbuf(const RgbaImage& image);

// The tray icon (tray.cpp).
class Tray {
 public:
  static Result<std::unique_ptr<Tray>> create(std::string_view id, GdkPixbuf* icon, const std::vector<TrayItem>& items,
                                              std::function<void(const std::string&)> on_item,
                                              std::function<void()> on_left_click);
  ~Tray();

  // A host shows the icon now (see DesktopHost::tray_shown). Main thread.
  bool shown() const;
  // The icon's title, which the tray shows as its tooltip. Main thread.
  void set_tooltip(const std::string& text);

  struct Item;
  struct Clicks;

 private:
  Tray() = default;
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string icon_dir_;
  std::vector<std::unique_ptr<Item>> items_;
  std::function<void(const std::string&)> on_item_;
  std::shared_ptr<Clicks> clicks_;
  GDBusConnection* session_ = nullptr;
  guint filter_ = 0;
};

// Screensaver inhibitions released when the caller's descriptor closes
// (sleep_inhibit.cpp).
class InhibitWatchers {
 public:
  InhibitWatchers();
  ~InhibitWatchers();
  // Hands out one end of a pipe; `release` runs once the caller closes it
  // (or the host goes away).
  Result<int> watch(std::function<void()> release);

 private:
  struct Watch;
  int shutdown_fd_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Watch>> watches_;
};

// The file choosers (dialogs.cpp).
std::optional<std::vector<std::string>> run_open_dialog(GtkWindow* parent, const FileDialogOptions& options);
std::optional<std::string> run_save_dialog(GtkWindow* parent, const FileDialogOptions& options);
// The two-button message dialog (dialogs.cpp).
bool run_confirm_dialog(GtkWindow* parent, const MessageDialogOptions& options);

// Clipboard text (clipboard_text.cpp); main thread.
std::optional<std::string> read_clipboard_text();
Status write_clipboard_text(std::string_view text);

// The idle-sleep inhibitors over D-Bus (sleep_inhibit.cpp).
Result<int> inhibit_with_logind(std::string_view why);
Result<uint32_t> inhibit_with_screensaver(std::string_view why);
void uninhibit_screensaver(uint32_t cookie);

}  // namespace kovra::platform::gtk

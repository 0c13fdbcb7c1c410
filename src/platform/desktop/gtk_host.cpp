// The GTK window layer: the event loop, the webview windows, file drops,
// the clipboard image and notifications.
#include "platform/desktop/gtk_host.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's, not ours
#endif
#include <fmt/format.h>
#include <libnotify/notify.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/desktop_entry.hpp"

namespace kovra::platform::gtk {

namespace {

#ifdef NDEBUG
// Decides whether the web inspector is offered in the views made by create_window and add_webview.
constexpr bool kDeveloperExtras = false;
#else
constexpr bool kDeveloperExtras = true;
#endif

// "scheme://host:port" of an address; empty when it has none.
std::string origin_of(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

// The page address without its "#token=…" and that token; an empty token
// when there is none (or it is not the bridge's plain form), the address then
// unchanged.
std::pair<std::string, std::string> split_token(std::string_view url) {
  const size_t at = url.find("#token=");
  if (at == std::string_view::npos) return {std::string(url), {}};
  std::string_view token = url.substr(at + 7);
  // Only ASCII letters and digits pass, because add_token_script puts the token between single
  // quotes in JavaScript, where a quote or backslash would change the script.
  const bool plain = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (!plain) return {std::string(url), {}};
  return {std::string(url.substr(0, at)), std::string(token)};
}

// Adds a script that runs in every top-level document before its own.
void add_start_script(WebKitUserContentManager* content, const std::string& source) {
  // The two null lists mean no address filter: the script runs on whatever page the top frame
  // loads. A script meant for one origin has to test for it itself, as add_token_script does.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager keeps its own reference, so ours can be dropped right after.
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Pages of `origin` find `token` in a global set before their own scripts
// run, so the token is in no address WebKit keeps (history, cache, session
// state).
void add_token_script(WebKitUserContentManager* content, const std::string& origin, const std::string& token) {
  // The doubled braces are fmt's escape for single ones in the script. Object.defineProperty
  // without "writable" makes the value read-only, and "enumerable: false" keeps it out of listings
  // of the window's properties.
  add_start_script(content, fmt::format("if (window.location.origin === '{}') Object.defineProperty(window, "
                                        "'__KOVRA_BRIDGE_TOKEN__', {{value: '{}', enumerable: false}});",
                                        origin, token));
}

// A view whose pages of `origin` get `token` (above).
WebKitWebView* view_with_token(const std::string& origin, const std::string& token) {
  // The script has to be in the manager before the view loads anything, or the first document
  // would start without its token. The view holds its own reference to the manager, so ours is
  // dropped.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_token_script(content, origin, token);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  return view;
}

// WebKit's cache and data folders of this program, private to the user.
void make_webkit_folders_private() {
  for (const char* base : {g_get_user_cache_dir(), g_get_user_data_dir()}) {
    // The chmod is needed besides the mkdir because g_mkdir_with_parents leaves the mode of an
    // existing folder alone. Both results are ignored: a failure here does not stop the program
    // from starting.
    const std::string dir = fmt::format("{}/{}", base, g_get_prgname() != nullptr ? g_get_prgname() : "kovra");
    (void)g_mkdir_with_parents(dir.c_str(), 0700);
    (void)g_chmod(dir.c_str(), 0700);
  }
}

bool same_origin(const std::string& origin, const char* uri) {
  // An empty origin matches nothing, so a window whose address had no "://" is never equal to a
  // page without one.
  return !origin.empty() && uri != nullptr && origin_of(uri) == origin;
}

// Shows, leaves the minimised state and takes the focus. The X server's time
// stands in for an input event's, so the window manager lets it come forward
// when the request comes from the tray or a second launch.
void present(GtkWindow* window) {
  // Shown first because the X11 lookup below needs the GdkWindow, which exists only once the
  // widget is realised.
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // On other display systems the time stays GDK_CURRENT_TIME, as there is no X server to ask.
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(window, time);
}

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

// A drag of files (or links) from another program; drags inside the page
// stay with the page.
bool is_outside_uri_drag(GdkDragContext* context) {
  // A source widget is known only when the drag began in this process.
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  // The target list belongs to the drag context and is not freed here.
  for (GList* l = gdk_drag_context_list_targets(context); l != nullptr; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom()) return true;
  return false;
}

std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  // The array is null when the data is not a list of addresses; the loop then ends at once and the
  // result is empty.
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);  // file:// only
    // Addresses that are not local files, such as web links, give null and are left out, so a
    // mixed drop keeps just its files.
    if (path != nullptr) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

}  // namespace

// Takes over the error: the message is copied before the error is freed, so the caller must not
// use the pointer again. Null is allowed and gives a fixed text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", g_strerror(code), code);
}

// One top-level window. GTK's signal handlers hold its raw address, so it lives behind a
// unique_ptr in windows_ and is not moved while they are connected. A page window has `view` set
// and `layout` null; a window of placed views has it the other way round. A null `window` marks a
// record whose widget is gone, which find() and find_view() skip.
struct GtkHost::Window {
  GtkHost* host = nullptr;
  std::string label;
  std::string origin;  // of the first page
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GdkDragContext* dropping = nullptr;  // a drop waiting for its data
  // A window of placed views: its layout and the views in it.
  GtkWidget* layout = nullptr;
  std::vector<std::unique_ptr<GtkHost::Child>> children;
  // The size last reported; -1 equals no real size, so the first allocation is reported too.
  int last_width = -1, last_height = -1;
};

// One placed view, owned by its window's `children`. Its address is the data of the view's and the
// content manager's signals, so close() must disconnect both before it is freed.
struct GtkHost::Child {
  GtkHost::Window* owner = nullptr;
  std::string label;
  WebKitWebView* view = nullptr;
  std::function<void(const std::string&, bool)> on_navigation;
  std::function<void(const std::string&)> on_message;
};

// The signal handlers of a window; `data` is its GtkHost::Window.
struct WindowSignals {
  using Window = GtkHost::Window;

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->host->report(*w, WindowEvent::CloseRequested);
    // TRUE keeps GTK from destroying the window. The window goes only when destroy_window() is
    // called.
    return TRUE;  // the handler decides
  }
  static gboolean focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->host->report(*w, WindowEvent::Focused);
    // FALSE lets GTK's own focus handling run as well.
    return FALSE;
  }
  static gboolean focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->host->report(*w, WindowEvent::Unfocused);
    return FALSE;
  }
  // Reached when GTK destroys the window by another way than close(), which disconnects this
  // handler first. The widgets are going away, so every pointer to them is cleared and the lookups
  // no longer return them.
  static void destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->window = nullptr;
    w->view = nullptr;
    w->layout = nullptr;
    for (auto& c : w->children) c->view = nullptr;
  }

  // The layout's new size goes to the resize handler once the allocation is done.
  static void layout_allocated(GtkWidget* widget, GdkRectangle* rect, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // GTK also allocates when nothing changed, for instance after a child moved; those calls end
    // here.
    if (rect->width == w->last_width && rect->height == w->last_height) return;
    w->last_width = rect->width;
    w->last_height = rect->height;
    const int scale = gtk_widget_get_scale_factor(widget);
    GtkHost* host = w->host;
    // GDK sizes are logical, so 800 by 600 at scale 2 is reported as 1600 by 1200. The call is
    // posted, not made here, so that a handler which moves views does not do so in the middle of
    // an allocation. By then the window may be gone, hence the copied label and the new lookup.
    host->post([host, label = w->label, width = double(rect->width) * scale, height = double(rect->height) * scale] {
      if (host->find(label) != nullptr && host->resizes_) host->resizes_(label, width, height);
    });
  }

  // Every top-level address change is reported and allowed; a load that
  // starts is reported once more as a new document.
  static void uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* c = static_cast<GtkHost::Child*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // Fires for changes inside a document as well as for loads, so it cannot tell them apart and
    // reports false; load_changed adds the report with true.
    if (uri != nullptr && c->on_navigation) c->on_navigation(uri, false);
  }
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* c = static_cast<GtkHost::Child*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // The later stages of a load (redirected, committed, finished) are not reported here; a
    // redirect still shows up through uri_changed when it changes the address.
    if (event == WEBKIT_LOAD_STARTED && uri != nullptr && c->on_navigation) c->on_navigation(uri, true);
  }
  static void script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* c = static_cast<GtkHost::Child*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only strings are passed on; a number or an object posted by the page is dropped without an
    // answer.
    if (value == nullptr || !jsc_value_is_string(value) || !c->on_message) return;
    gchar* text = jsc_value_to_string(value);
    // Copied so that GLib's buffer is freed before the callback runs.
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    c->on_message(copy);
  }

  // Dropped files go to the drop handler, not into the page: a page that
  // does not take them would otherwise navigate to the file.
  static gboolean drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    // FALSE leaves the drag to WebKit's own handler. TRUE below claims it, and the drag source is
    // told that a copy would be accepted.
    if (!is_outside_uri_drag(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }
  static void drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
    // This signal has no return value to claim it with, so stopping the emission is what keeps
    // WebKit from seeing the end of a drag it was never shown.
    if (is_outside_uri_drag(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
  }
  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    if (!is_outside_uri_drag(context)) return FALSE;
    // Remembered because the data arrives later in drag_data_received, where it is the only way to
    // tell our request from one made by WebKit.
    static_cast<Window*>(data)->dropping = context;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
  }
  static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                 guint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (context != w->dropping) return;  // the page's own request
    // Cleared at once so that later data for the same drag is not taken for a second drop.
    w->dropping = nullptr;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths = local_paths(selection);
    // The drop succeeds only if a local path came out of it. FALSE asks the source not to delete
    // its files, since this was a copy.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (!paths.empty() && w->host->file_drops_) w->host->file_drops_(w->label, std::move(paths));
  }

  // Our own pages may read the clipboard (paste into a terminal); nothing else.
  static gboolean permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The test uses the address the view shows now, not the one it started with, so a page of
    // another origin in the same window gets no clipboard access. Returning FALSE leaves the
    // request to WebKit's default, which is to deny.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && same_origin(w->origin, webkit_web_view_get_uri(view))) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
    return FALSE;
  }
};

// The constructing thread becomes the main thread for every later check, so the host must be made
// where the GTK loop will run.
GtkHost::GtkHost() : main_thread_(std::this_thread::get_id()), watchers_(std::make_unique<InhibitWatchers>()) {
  make_webkit_folders_private();
  // Read before set_window_theme can change the setting; this is the value that the theme "" goes
  // back to.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &system_prefers_dark_, nullptr);
}

GtkHost::~GtkHost() {
  tray_.reset();
  // Each window is closed before its record is freed, so no signal can reach a freed Window.
  for (auto& w : windows_) close(*w);
  windows_.clear();
  watchers_.reset();
  if (notify_is_initted()) notify_uninit();
}

void GtkHost::run() {
  // A quit() that came before the loop started must not be lost, so the loop is then not entered
  // at all.
  if (!quitting_) gtk_main();
  loop_ended_ = true;
}

void GtkHost::quit(int) {
  // The flag is set before the post. Either run() sees it and stays out of the loop, or the loop
  // is already starting and the posted call ends it.
  quitting_ = true;
  post([] {
    // Calling gtk_main_quit with no loop running is an error in GTK, hence the level check.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// For calls that return no answer. On the main thread the work is done before this returns;
// elsewhere it is queued and the caller goes on. Callers capture copies of their strings, because
// a view could be dead by the time the closure runs.
void GtkHost::on_main_later(std::function<void()> fn) {
  if (on_main_thread())
    fn();
  else
    post(std::move(fn));
}

// Queues even when called on the main thread, so `fn` never runs inside this call. Calls of equal
// priority run in the order they were queued.
void GtkHost::post(std::function<void()> fn) {
  post_at(G_PRIORITY_DEFAULT, std::move(fn));
}

void GtkHost::post_at(int priority, std::function<void()> fn) {
  using Fn = std::function<void()>;
  // The closure moves to the heap and belongs to the idle source. It is deleted by the destroy
  // callback, not after the call, so it is also freed when the source is removed without having
  // run. G_SOURCE_REMOVE makes it run once.
  g_idle_add_full(
      priority,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

GtkHost::Window* GtkHost::find(std::string_view label) const {
  // The pointer is good only on the main thread and until the window is destroyed, so code that
  // runs later looks the label up again.
  for (const auto& w : windows_)
    if (w->label == label && w->window != nullptr) return w.get();
  return nullptr;
}

WebKitWebView* GtkHost::find_view(std::string_view label) const {
  // A page window's view goes by the label of its window, a placed view by its own. Both share one
  // set of names here, which is why add_webview also refuses the label of a page window.
  for (const auto& w : windows_) {
    if (w->window == nullptr) continue;
    if (w->view != nullptr && w->label == label) return w->view;
    for (const auto& c : w->children)
      if (c->view != nullptr && c->label == label) return c->view;
  }
  return nullptr;
}

GtkWindow* GtkHost::parent_for(std::string_view label) const {
  Window* w = find(label);
  // Null for an unknown label; the dialog then simply has no parent.
  return w != nullptr ? GTK_WINDOW(w->window) : nullptr;
}

void GtkHost::report(const Window& window, WindowEvent event) {
  if (window_events_) window_events_(window.label, event);
}

// Nothing of the window may call back into `w` once it is gone.
void GtkHost::close(Window& w) {
  // Makes a second call harmless, also after GTK destroyed the window itself.
  if (w.window == nullptr) return;
  for (auto& c : w.children) {
    if (c->view == nullptr) continue;
    g_signal_handlers_disconnect_by_data(c->view, c.get());
    // Script messages are connected on the content manager, not on the view, so they need a
    // disconnect of their own.
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(c->view), c.get());
    c->view = nullptr;
  }
  if (w.layout != nullptr) g_signal_handlers_disconnect_by_data(w.layout, &w);
  w.layout = nullptr;
  if (w.view != nullptr) g_signal_handlers_disconnect_by_data(w.view, &w);
  // This also disconnects `destroyed`, so the pointers it would have cleared are cleared by hand
  // below. All disconnecting comes before gtk_widget_destroy, which emits signals such as focus
  // changes on its way.
  g_signal_handlers_disconnect_by_data(w.window, &w);
  // Destroys the layout and the views with the window, since it contains them.
  gtk_widget_destroy(w.window);
  w.window = nullptr;
  w.view = nullptr;
}

void GtkHost::set_default_icon(const RgbaImage& icon) {
  on_main([&] {
    // Kept because create_tray passes the same picture on. An image whose size does not fit its
    // pixels gives null: the old picture is dropped and GTK's default icon is left as it was.
    icon_ = Ref<GdkPixbuf>(rgba_to_pixbuf(icon));
    if (icon_) gtk_window_set_default_icon(icon_.get());
  });
}

// The part shared by both kinds of window. `w` must already be at its final address, as the four
// signals keep a pointer to it; moving the unique_ptr into windows_ later does not move the
// Window.
GtkWindow* GtkHost::new_window(const WindowOptions& options, Window& w) {
  w.host = this;
  w.label = options.label;
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w.window = GTK_WIDGET(window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(WindowSignals::delete_event), &w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(WindowSignals::focus_in), &w);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(WindowSignals::focus_out), &w);
  g_signal_connect(window, "destroy", G_CALLBACK(WindowSignals::destroyed), &w);
  return window;
}

Status GtkHost::create_window(const WindowOptions& options) {
  return on_main([&]() -> Status {
    if (find(options.label) != nullptr) return fail(fmt::format("a window labelled {} already exists", options.label));
    auto w = std::make_unique<Window>();
    // Taken from the first address and not changed afterwards: permission_request compares against
    // it for as long as the window lives.
    w->origin = origin_of(options.url);
    GtkWindow* window = new_window(options, *w);

    // The view loads the address without the token; the page gets it from the start script
    // instead.
    const auto [url, token] = split_token(options.url);
    w->view = token.empty() ? WEBKIT_WEB_VIEW(webkit_web_view_new()) : view_with_token(w->origin, token);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, kDeveloperExtras);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));

    Window* data = w.get();
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(WindowSignals::drag_motion), data);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(WindowSignals::drag_leave), data);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(WindowSignals::drag_drop), data);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(WindowSignals::drag_data_received), data);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(WindowSignals::permission_request), data);

    webkit_web_view_load_uri(w->view, url.c_str());
    // Showing the window does not show what it contains, so the view is shown on its own, even
    // when the window starts hidden.
    gtk_widget_show(GTK_WIDGET(w->view));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    if (options.visible) present(window);
    // Stored last, so a window becomes findable by label only when it is complete.
    windows_.push_back(std::move(w));
    return {};
  });
}

void GtkHost::show_window(std::string_view label) {
  on_main_later([this, label = std::string(label)] {
    if (Window* w = find(label)) present(GTK_WINDOW(w->window));
  });
}

void GtkHost::hide_window(std::string_view label) {
  on_main_later([this, label = std::string(label)] {
    if (Window* w = find(label)) gtk_widget_hide(w->window);
  });
}

void GtkHost::minimize_window(std::string_view label) {
  on_main_later([this, label = std::string(label)] {
    if (Window* w = find(label)) gtk_window_iconify(GTK_WINDOW(w->window));
  });
}

void GtkHost::destroy_window(std::string_view label) {
  on_main_later([this, label = std::string(label)] {
    // The record is closed inside the predicate, just before erase_if frees it. An unknown label
    // matches nothing and is ignored.
    std::erase_if(windows_, [&](const std::unique_ptr<Window>& w) {
      if (w->label != label) return false;
      close(*w);
      return true;
    });
  });
}

// GTK 3 has one theme for the whole application: the front end's choice
// applies to every window, and "" goes back to the desktop's preference.
Status GtkHost::set_window_theme(std::string_view label, std::string_view theme) {
  // Checked on the calling thread, so a wrong name is reported even when the change itself is only
  // queued.
  if (theme != "" && theme != "light" && theme != "dark") return fail(fmt::format("unknown theme: {}", theme));
  // Holds copies of both texts, since it may run after the caller's views are gone.
  auto apply = [this, label = std::string(label), theme = std::string(theme)]() -> Status {
    if (find(label) == nullptr) return fail(fmt::format("window not found: {}", label));
    // With a dark desktop, "light" gives FALSE and "" gives TRUE again.
    const gboolean dark = theme == "dark" ? TRUE : theme == "light" ? FALSE : system_prefers_dark_;
    GtkSettings* settings = gtk_settings_get_default();
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    // Setting it restyles every widget, which takes tens of milliseconds.
    if (!now != !dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    return {};
  };
  if (on_main_thread()) return apply();
  // After what is already queued for the main thread, without waiting for it.
  post_at(G_PRIORITY_DEFAULT_IDLE, [apply = std::move(apply)] { (void)apply(); });
  // Success here means only that the theme name was valid; a window missing by then is not
  // reported to the caller.
  return {};
}

Status GtkHost::create_view_window(const WindowOptions& options) {
  return on_main([&]() -> Status {
    if (find(options.label) != nullptr) return fail(fmt::format("a window labelled {} already exists", options.label));
    auto w = std::make_unique<Window>();
    GtkWindow* window = new_window(options, *w);
    // A GtkLayout puts children at fixed coordinates, which is what lets add_webview and
    // set_webview_bounds place the views freely.
    w->layout = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), w->layout);
    g_signal_connect(w->layout, "size-allocate", G_CALLBACK(WindowSignals::layout_allocated), w.get());
    gtk_widget_show(w->layout);
    if (options.visible) present(window);
    windows_.push_back(std::move(w));
    return {};
  });
}

Status GtkHost::add_webview(std::string_view window_label, const WebviewOptions& options) {
  return on_main([&]() -> Status {
    Window* w = find(window_label);
    // A page window has no layout and is refused with the same message as an unknown label.
    if (w == nullptr || w->layout == nullptr) return fail(fmt::format("window not found: {}", window_label));
    if (find_view(options.label) != nullptr)
      return fail(fmt::format("a webview labelled {} already exists", options.label));
    auto c = std::make_unique<Child>();
    c->owner = w;
    c->label = options.label;
    c->on_navigation = options.on_navigation;
    c->on_message = options.on_message;

    const auto [url, token] = split_token(options.url);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!token.empty()) add_token_script(content, origin_of(url), token);
    // Added after the token script, so on a bridge page the start script runs with the token
    // already set.
    if (!options.start_script.empty()) add_start_script(content, options.start_script);
    Child* data = c.get();
    if (options.on_message) {
      // The signal is connected before the handler is registered, so no message can arrive without
      // a receiver. Without a callback nothing is registered, and the page does not find the
      // handler at all.
      g_signal_connect(content, "script-message-received::kovra", G_CALLBACK(WindowSignals::script_message), data);
      webkit_user_content_manager_register_script_message_handler(content, "kovra");
    }
    c->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(c->view), kDeveloperExtras);
    g_signal_connect(c->view, "notify::uri", G_CALLBACK(WindowSignals::uri_changed), data);
    g_signal_connect(c->view, "load-changed", G_CALLBACK(WindowSignals::load_changed), data);

    // Fractions are cut off, so x = 10.9 is placed at 10. A size below 1 is raised to 1, as in
    // set_webview_bounds.
    gtk_layout_put(GTK_LAYOUT(w->layout), GTK_WIDGET(c->view), int(options.x), int(options.y));
    gtk_widget_set_size_request(GTK_WIDGET(c->view), std::max(1, int(options.width)), std::max(1, int(options.height)));
    gtk_widget_show(GTK_WIDGET(c->view));
    // The raw pointer is taken now because `c` is empty after the move on the next line.
    WebKitWebView* view = c->view;
    w->children.push_back(std::move(c));
    // Loading starts only when the child is in the list, so an on_navigation callback already
    // finds the view by its label.
    webkit_web_view_load_uri(view, url.c_str());
    return {};
  });
}

void GtkHost::set_webview_bounds(std::string_view webview, double x, double y, double width, double height) {
  on_main_later([this, label = std::string(webview), x, y, width, height] {
    for (const auto& w : windows_)
      for (const auto& c : w->children) {
        // A view that is not found is passed over without a word, so bounds sent for a view that
        // has just closed do no harm.
        if (c->label != label || c->view == nullptr || w->layout == nullptr) continue;
        gtk_layout_move(GTK_LAYOUT(w->layout), GTK_WIDGET(c->view), int(x), int(y));
        gtk_widget_set_size_request(GTK_WIDGET(c->view), std::max(1, int(width)), std::max(1, int(height)));
      }
  });
}

Status GtkHost::evaluate_script(std::string_view webview, std::string_view script) {
  return on_main([&]() -> Status {
    WebKitWebView* view = find_view(webview);
    if (view == nullptr) return fail(fmt::format("webview not found: {}", webview));
    // The length is passed because a string_view need not end in a zero byte. With no callback, an
    // error inside the script is not reported: success means only that the view exists.
    webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return {};
  });
}

namespace {

// Shared by the waiting thread and the main thread. Each way through the work sets `done` once, as
// a promise takes only one value.
struct Snapshot {
  PageClip clip;
  std::promise<Result<std::string>> done;
};

cairo_status_t append_png(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The clip of a whole-document picture, as PNG bytes.
Result<std::string> clip_png(cairo_surface_t* page, const PageClip& clip) {
  // The clip comes from the page: keep it on the picture and the scale small.
  double sx = 1, sy = 1;
  // Turns image pixels into CSS pixels: a picture 2000 pixels wide with a device scale of 2 is a
  // page of 1000.
  cairo_surface_get_device_scale(page, &sx, &sy);
  const double page_w = cairo_image_surface_get_width(page) / sx;
  const double page_h = cairo_image_surface_get_height(page) / sy;
  const double x = std::clamp(clip.x, 0.0, page_w);
  const double y = std::clamp(clip.y, 0.0, page_h);
  // The right edge is clamped, then the left one subtracted. A clip at x = -20 with width 100
  // becomes x = 0 and w = 80, so the part outside the page is cut off and not shifted in.
  const double w = std::clamp(clip.x + clip.width, 0.0, page_w) - x;
  const double h = std::clamp(clip.y + clip.height, 0.0, page_h) - y;
  const double scale = std::isfinite(clip.scale) ? std::min(clip.scale, 4.0) : 1.0;
  // Rounded up so that no partly covered pixel is lost. A clip fully outside the page has w = 0
  // and still gives an image one pixel wide.
  const int width = std::max(1, int(std::ceil(w * scale)));
  const int height = std::max(1, int(std::ceil(h * scale)));
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(out);
  cairo_scale(cr, scale, scale);
  // The offset is in page units because the scale is already set. Cairo applies the page surface's
  // device scale itself.
  cairo_set_source_surface(cr, page, -x, -y);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  // Cairo keeps the first error in the surface, so a failed allocation above shows up in this
  // status too.
  const cairo_status_t status = cairo_surface_write_to_png_stream(out, append_png, &png);
  cairo_surface_destroy(out);
  if (status != CAIRO_STATUS_SUCCESS) return fail(fmt::format("PNG 编码失败: {}", cairo_status_to_string(status)));
  return png;
}

}  // namespace

Result<std::string> GtkHost::snapshot_png(std::string_view webview, const PageClip& clip) {
  // The picture is delivered by the main loop, so waiting for it on that thread would block
  // forever.
  if (on_main_thread()) return fail("snapshot_png waits for the main thread");
  auto job = std::make_shared<Snapshot>();
  job->clip = clip;
  auto result = job->done.get_future();
  post([this, job, label = std::string(webview)] {
    WebKitWebView* view = find_view(label);
    if (view == nullptr) {
      job->done.set_value(fail(fmt::format("webview not found: {}", label)));
      return;
    }
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes back the heap-allocated shared_ptr that was passed as plain data, so it is
          // released on every return.
          std::unique_ptr<std::shared_ptr<Snapshot>> held(static_cast<std::shared_ptr<Snapshot>*>(data));
          GError* error = nullptr;
          cairo_surface_t* page = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (page == nullptr) {
            (*held)->done.set_value(fail(fmt::format("页面快照失败: {}", take_error(error))));
            return;
          }
          (*held)->done.set_value(clip_png(page, (*held)->clip));
          cairo_surface_destroy(page);
        },
        new std::shared_ptr<Snapshot>(job));
  });
  // After six seconds the caller gives up. The job is shared, not on this stack, so a picture that
  // comes later is written to a live promise and then dropped.
  if (result.wait_for(std::chrono::seconds(6)) != std::future_status::ready) return fail("页面快照超时");
  return result.get();
}

bool GtkHost::has_window(std::string_view label) {
  return on_main([&] { return find(label) != nullptr; });
}

std::optional<std::pair<double, double>> GtkHost::window_inner_size(std::string_view label) {
  return on_main([&]() -> std::optional<std::pair<double, double>> {
    Window* w = find(label);
    if (w == nullptr) return std::nullopt;
    int width = 0, height = 0;
    // GTK answers in logical pixels without the window manager's frame; 1440 by 900 at scale 2
    // becomes 2880 by 1800.
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    const int scale = gtk_widget_get_scale_factor(w->window);
    return std::pair(double(width) * scale, double(height) * scale);
  });
}

std::optional<double> GtkHost::window_scale(std::string_view label) {
  return on_main([&]() -> std::optional<double> {
    Window* w = find(label);
    if (w == nullptr) return std::nullopt;
    return double(gtk_widget_get_scale_factor(w->window));
  });
}

std::optional<MonitorInfo> GtkHost::primary_monitor() {
  return on_main([]() -> std::optional<MonitorInfo> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some displays, Wayland ones for example, name no primary monitor; the first one stands in.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorInfo{double(area.width) * scale, double(area.height) * scale, double(scale)};
  });
}

void GtkHost::set_window_resize_handler(std::function<void(const std::string&, double, double)> handler) {
  // Handlers are replaced on the thread that calls them, so a signal never meets a half-changed
  // one. Moving from the reference works because on_main finishes before this returns.
  on_main([&] { resizes_ = std::move(handler); });
}

void GtkHost::set_window_event_handler(std::function<void(const std::string&, WindowEvent)> handler) {
  on_main([&] { window_events_ = std::move(handler); });
}

void GtkHost::set_file_drop_handler(std::function<void(const std::string&, std::vector<std::string>)> handler) {
  on_main([&] { file_drops_ = std::move(handler); });
}

Status GtkHost::create_tray(std::string_view id, const std::vector<TrayItem>& items,
                            std::function<void(const std::string&)> on_item, std::function<void()> on_left_click) {
  return on_main([&]() -> Status {
    if (tray_) return fail("the tray icon exists already");
    tray_ = KOVRA_TRY(Tray::create(id, icon_.get(), items, std::move(on_item), std::move(on_left_click)));
    return {};
  });
}

bool GtkHost::tray_shown() {
  return on_main([&] { return tray_ != nullptr && tray_->shown(); });
}

void GtkHost::set_tray_tooltip(std::string_view text) {
  // Queued even on the main thread. If there is no tray when its turn comes, the text is dropped
  // and not kept for a later one.
  post([this, text = std::string(text)] {
    if (tray_) tray_->set_tooltip(text);
  });
}

std::optional<RgbaImage> pixbuf_to_rgba(GdkPixbuf* pixbuf) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // Only 8-bit RGB with 3 channels, or 4 with alpha, fits the copying below; anything else gives
  // none.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      channels != (alpha ? 4 : 3))
    return std::nullopt;
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
  RgbaImage image;
  image.width = uint32_t(width);
  image.height = uint32_t(height);
  image.pixels.resize(size_t(width) * size_t(height) * 4);
  uint8_t* out = image.pixels.data();
  for (int y = 0; y < height; ++y) {
    // Rows may be padded: 5 RGB pixels take 15 bytes, but the next row can start at 16. So each
    // row is found by the stride and not by going on from the last one.
    const guint8* row = src + size_t(y) * size_t(stride);  // the last row may be shorter than the stride
    if (alpha) {
      // With alpha the bytes already have our order, so a row is copied whole; without it, each
      // pixel gets an alpha of 255.
      std::memcpy(out, row, size_t(width) * 4);
      out += size_t(width) * 4;
      continue;
    }
    for (int x = 0; x < width; ++x) {
      *out++ = row[x * 3];
      *out++ = row[x * 3 + 1];
      *out++ = row[x * 3 + 2];
      *out++ = 255;
    }
  }
  return image;
}

GdkPixbuf* rgba_to_pixbuf(const RgbaImage& image) {
  // The size must match exactly, as GdkPixbuf will read by width and height: 32 by 32 needs 4096
  // bytes. The product is computed in size_t so it does not wrap at 32 bits.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 4)
    return nullptr;
  // g_bytes_new copies the pixels, so the result does not depend on `image`. The pixbuf holds its
  // own reference to the bytes; the caller owns the pixbuf.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                                int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

std::optional<RgbaImage> GtkHost::clipboard_image() {
  return on_main([]() -> std::optional<RgbaImage> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!gtk_clipboard_wait_is_image_available(clipboard)) return std::nullopt;
    Ref<GdkPixbuf> pixbuf(gtk_clipboard_wait_for_image(clipboard));
    // The owner can change or fail to deliver after the check above, so the picture itself is
    // tested again.
    if (!pixbuf) return std::nullopt;
    return pixbuf_to_rgba(pixbuf.get());
  });
}

std::optional<std::string> GtkHost::clipboard_text() {
  return on_main([] { return read_clipboard_text(); });
}

Status GtkHost::set_clipboard_text(std::string_view text) {
  return on_main([&] { return write_clipboard_text(text); });
}

bool GtkHost::confirm_dialog(std::string_view window, const MessageDialogOptions& options) {
  return on_main([&] { return run_confirm_dialog(parent_for(window), options); });
}

std::optional<std::vector<std::string>> GtkHost::open_dialog(std::string_view window,
                                                             const FileDialogOptions& options) {
  return on_main([&] { return run_open_dialog(parent_for(window), options); });
}

std::optional<std::string> GtkHost::save_dialog(std::string_view window, const FileDialogOptions& options) {
  return on_main([&] { return run_save_dialog(parent_for(window), options); });
}

// Any thread; blocks until the notification server has answered.
Status GtkHost::notify(std::string_view title, std::string_view body) {
  // Held for the whole call, so two threads neither initialise libnotify twice nor use it at once;
  // a second notification waits for the first.
  std::lock_guard lock(notify_mu_);
  if (!notify_is_initted() && !notify_init("KOVRA")) return fail("无法连接系统通知服务");
  const std::string t(title);
  std::string b(body);
  // A server that reads the body as markup would drop "<Button>", trip over a
  // bare "&" or show a link that a tool's output put there: the text is escaped.
  if (GList* caps = notify_get_server_caps()) {
    const bool markup = g_list_find_custom(caps, "body-markup", reinterpret_cast<GCompareFunc>(std::strcmp));
    g_list_free_full(caps, g_free);
    if (markup) {
      // "<Button>" becomes "&lt;Button&gt;", which the server shows as the original text. Only the
      // body is treated, since the ability asked about concerns the body alone.
      gchar* escaped = g_markup_escape_text(b.data(), static_cast<gssize>(b.size()));
      b = escaped;
      g_free(escaped);
    }
  }
  Ref<NotifyNotification> n(notify_notification_new(t.c_str(), b.c_str(), nullptr));
  GError* error = nullptr;
  if (!notify_notification_show(n.get(), &error)) return fail(fmt::format("无法显示系统通知: {}", take_error(error)));
  return {};
}

}  // namespace kovra::platform::gtk

extern "C" __attribute__((visibility("default"))) kovra::platform::DesktopHost* kovra_desktop_create(
    int* argc, char*** argv, std::string* error) {
  // The loader finds this function by name, where the compiler cannot compare types; the assertion
  // ties its signature to DesktopFactory at build time.
  static_assert(std::is_same_v<decltype(&kovra_desktop_create), kovra::platform::DesktopFactory>);
  // Must come before the host is made: its constructor reads the GTK settings and the program
  // name. It may also remove GTK's own options from `argv`.
  if (!gtk_init_check(argc, argv)) {
    *error = "无法初始化窗口系统: 没有可用的显示";
    return nullptr;
  }
  g_set_application_name("KOVRA");
  // Errors leave as a null result with a text in `error`, so a standard exception does not cross
  // the C interface. On success the caller owns the host.
  try {
    return new kovra::platform::gtk::GtkHost();
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

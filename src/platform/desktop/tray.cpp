// The tray icon: a StatusNotifierItem through libayatana-appindicator. With
// no tray host on the session the indicator waits silently.
//
// An indicator has no click signal of its own: hosts open the menu on a left
// click, and the indicator turns a middle click (SecondaryActivate) into the
// activation of a visible menu item. So the item's Activate and
// SecondaryActivate calls are taken off the session connection before the
// indicator sees them and reported as the left click.
#include <fmt/format.h>
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstring>

#include "platform/desktop/gtk_host.hpp"

// Xlib's macros (Status, None …) come after our own headers.
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace kovra::platform::gtk {

namespace {

constexpr const char* kIconName = "kovra-tray";
constexpr const char* kFallbackIcon = "application-x-executable";
constexpr const char* kItemPathPrefix = "/org/ayatana/NotificationItem/";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr int kWatcherTimeoutMs = 500;

// The session's StatusNotifier watcher reports a registered host.
bool watcher_has_host(GDBusConnection* session) {
  if (session == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      session, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool yes = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return yes;
}

// An XEmbed system tray (where the indicator falls back to a status icon).
bool xembed_tray_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
#else
  return false;
#endif
}

}  // namespace

struct Tray::Item {
  Tray* tray;
  std::string id;
};

// Shared with the message filter, which runs on the connection's thread.
struct Tray::Clicks {
  std::function<void()> on_left_click;
  std::atomic<bool> alive = true;
};

namespace {

bool is_click(GDBusMessage* message) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
  const char* iface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  return iface != nullptr && member != nullptr && path != nullptr &&
         std::strcmp(iface, "org.kde.StatusNotifierItem") == 0 &&
         (std::strcmp(member, "Activate") == 0 || std::strcmp(member, "SecondaryActivate") == 0) &&
         std::strncmp(path, kItemPathPrefix, std::strlen(kItemPathPrefix)) == 0;
}

GDBusMessage* take_clicks(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || !is_click(message)) return message;
  if ((g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }
  g_object_unref(message);
  auto* clicks = new std::shared_ptr<Tray::Clicks>(*static_cast<std::shared_ptr<Tray::Clicks>*>(data));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& c = **static_cast<std::shared_ptr<Tray::Clicks>*>(p);
        if (c.alive && c.on_left_click) c.on_left_click();
        return G_SOURCE_REMOVE;
      },
      clicks, [](gpointer p) { delete static_cast<std::shared_ptr<Tray::Clicks>*>(p); });
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(std::string_view id, GdkPixbuf* icon, const std::vector<TrayItem>& items,
                                           std::function<void(const std::string&)> on_item,
                                           std::function<void()> on_left_click) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->on_item_ = std::move(on_item);
  tray->clicks_ = std::make_shared<Clicks>();
  tray->clicks_->on_left_click = std::move(on_left_click);

  // The host reads the icon from a file: a private folder of our own.
  if (icon != nullptr) {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("kovra-tray-XXXXXX", &error);
    if (dir == nullptr) return fail(fmt::format("无法创建托盘图标: {}", take_error(error)));
    tray->icon_dir_ = dir;
    g_free(dir);
    const std::string file = fmt::format("{}/{}.png", tray->icon_dir_, kIconName);
    if (!gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr))
      return fail(fmt::format("无法创建托盘图标: {}", take_error(error)));
  }

  // Without a session bus there is no tray host to click on either.
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    tray->session_ = session;
    tray->filter_ = g_dbus_connection_add_filter(session, take_clicks, new std::shared_ptr<Clicks>(tray->clicks_),
                                                 [](gpointer p) { delete static_cast<std::shared_ptr<Clicks>*>(p); });
  }

  const std::string id_text(id);
  // With no StatusNotifier host the indicator falls back to a status icon,
  // whose code reads past the icon theme's search path array when a theme
  // path is set: then the icon is named by its file instead.
  const bool host = watcher_has_host(tray->session_);
  const std::string icon_file = fmt::format("{}/{}.png", tray->icon_dir_, kIconName);
  const char* icon_name = icon == nullptr ? kFallbackIcon : host ? kIconName : icon_file.c_str();
  AppIndicator* indicator = app_indicator_new(id_text.c_str(), icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return fail("无法创建托盘图标");
  tray->indicator_ = G_OBJECT(indicator);
  if (icon != nullptr && host) app_indicator_set_icon_theme_path(indicator, tray->icon_dir_.c_str());

  GtkWidget* menu = gtk_menu_new();
  tray->menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  for (const TrayItem& entry : items) {
    auto item = std::make_unique<Item>(Item{tray.get(), entry.id});
    GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* item = static_cast<Item*>(data);
                       if (item->tray->on_item_) item->tray->on_item_(item->id);
                     }),
                     item.get());
    gtk_widget_show(widget);
    tray->items_.push_back(std::move(item));
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

void Tray::set_tooltip(const std::string& text) {
  if (indicator_ != nullptr) app_indicator_set_title(APP_INDICATOR(indicator_), text.empty() ? "KOVRA" : text.c_str());
}

bool Tray::shown() const { return watcher_has_host(session_) || xembed_tray_present(); }

Tray::~Tray() {
  if (clicks_) clicks_->alive = false;
  if (session_ != nullptr) {
    if (filter_ != 0) g_dbus_connection_remove_filter(session_, filter_);
    g_object_unref(session_);
  }
  if (indicator_ != nullptr) {
    app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!icon_dir_.empty()) {
    g_unlink(fmt::format("{}/{}.png", icon_dir_, kIconName).c_str());
    g_rmdir(icon_dir_.c_str());
  }
}

}  // namespace kovra::platform::gtk

/*
 * Asks the desktop's file manager over D-Bus to show a path and, when that call fails, starts an
 * opener on the parent folder. The D-Bus part blocks until the reply, an error or the timeout; the
 * opener is not waited for.
 */
#include "platform/file_manager.hpp"

#include <gio/gio.h>

#include <string>

#include "platform/detached.hpp"

namespace kovra::platform {

namespace fs = std::filesystem;

bool show_items_over_dbus(const fs::path& path) {
  GError* error = nullptr;
  // A connection of our own for each call: no process-wide bus singleton to
  // keep alive, and a session bus given through the environment is honoured.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GFile* file = g_vfs_get_file_for_path(g_vfs_get_local(), path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  // The call takes over the floating arguments, and building them uses up `uris`, so neither is
  // freed here. It waits at most 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  const bool ok = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  // Does nothing after a success, as `error` is still null then.
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

Status show_in_file_manager(const fs::path& path, std::string_view opener) {
  if (show_items_over_dbus(path)) return {};
  fs::path folder = path.parent_path();
  // A bare name such as "a.txt" has an empty parent, and the opener needs a folder to open.
  if (folder.empty()) folder = ".";
  SpawnOptions options;
  options.program = std::string(opener);
  options.args = {folder.string()};
  options.stdout_mode = Stdio::kNull;
  options.stderr_mode = Stdio::kNull;
  return start_detached(std::move(options));
}

}  // namespace kovra::platform

#include "platform/trash.hpp"

#include <gio/gio.h>

namespace kovra::platform {

Status move_to_trash(const std::filesystem::path& path) {
  // The local file implementation directly: no desktop daemon is needed or started.
  GFile* file = g_vfs_get_file_for_path(g_vfs_get_local(), path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  std::string message = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(message));
}

}  // namespace kovra::platform

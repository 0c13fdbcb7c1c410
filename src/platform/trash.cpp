#include "platform/trash.hpp"

#include <gio/gio.h>

#include <system_error>

namespace kovra::platform {

namespace fs = std::filesystem;

namespace {

// GIO drops "." and ".." from the text, where the system resolves them after
// the links before them: the folder of the entry is resolved here first.
fs::path resolved_entry(const fs::path& path) {
  fs::path p = path;
  // "a/" and "a/." name the entry a (a link itself, not what it points to).
  while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
  const fs::path name = p.filename();
  std::error_code ec;
  if (name.empty() || name == "..") {
    fs::path real = fs::canonical(p, ec);
    return ec ? path : real;
  }
  fs::path folder = fs::canonical(p.has_parent_path() ? p.parent_path() : fs::path("."), ec);
  return ec ? path : folder / name;
}

}  // namespace

Status move_to_trash(const fs::path& path) {
  const fs::path entry = resolved_entry(path);
  // The local file implementation directly: no desktop daemon is needed or started.
  GFile* file = g_vfs_get_file_for_path(g_vfs_get_local(), entry.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  std::string message = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(message));
}

}  // namespace kovra::platform

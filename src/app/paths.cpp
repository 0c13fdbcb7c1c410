/*
 * Locates the application's data folder and reduces a folder path to a comparable key by plain
 * text edits, without touching the file system.
 */
#include "app/paths.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "platform/dirs.hpp"

namespace kovra::app {

std::filesystem::path data_dir() {
  if (auto base = platform::config_home()) return *base / "kovra";
  return std::filesystem::path(".") / "kovra";
}

std::string normalize_path_separators(std::string_view path) {
  std::string_view s = core::trim_unicode_space(path);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  // Must precede the slash replacement for the backslash form to match: `\\?\C:\a\` becomes
  // `C:\a\`, then `C:/a`.
  if (s.starts_with("\\\\?\\") || s.starts_with("//?/")) s.remove_prefix(4);
  std::string key(s);
  std::replace(key.begin(), key.end(), '\\', '/');
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace kovra::app

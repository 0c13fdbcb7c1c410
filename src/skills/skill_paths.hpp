// File system questions the skill modules share.
#pragma once

#include <filesystem>
#include <system_error>

namespace kovra::skills {

// Something of that name exists (file, folder or link).
inline bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

inline bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// A link (not what it points to).
inline bool is_link(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_symlink(p, ec);
}

// A copy in the disabled folder `disabled` that may be removed: a folder, and
// the disabled folder itself no link (one in a cloned repository could reach
// any folder of the same name elsewhere).
inline bool removable_disabled_copy(const std::filesystem::path& disabled, const std::filesystem::path& copy) {
  return !is_link(disabled) && is_dir(copy);
}

}  // namespace kovra::skills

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

}  // namespace kovra::skills

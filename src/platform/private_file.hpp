// Private files of the user in folders only the user can enter: created new,
// never through a symbolic link.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform {

// `parent`/`name`, created with mode 0700 when missing. Refused when it is a
// link, not a folder or another user's; a folder of ours open to others is
// narrowed to 0700.
Result<std::filesystem::path> ensure_private_subdir(const std::filesystem::path& parent, std::string_view name);

// Writes `contents` whole into a new file `path` of mode 0600, opened with
// O_CREAT|O_EXCL|O_NOFOLLOW. An entry already at `path` (a stale file or a
// link) is unlinked first, never followed. Failures give the system error text.
Status write_new_private_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace kovra::platform

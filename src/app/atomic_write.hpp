// The one way the application replaces a whole file.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace kovra::app {

// Writes `contents` to a temporary file beside `target` (".<name>.tmp-<pid>-<ms>"),
// flushes it and renames it over `target`; the rename is tried five times,
// 20, 40, 60 and 80 ms apart. Missing parent folders are created. A reader
// sees the old or the new contents, never a mixture.
Status atomic_write(const std::filesystem::path& target, std::string_view contents);

}  // namespace kovra::app

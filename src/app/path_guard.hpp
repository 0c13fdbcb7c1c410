// The work-directory path guard: may a path taken from a tool, an agent or a
// review be used inside a work directory?
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace kovra::app {

// `path` is absolute or relative to `root`. Answers `root` as given followed by
// the plain names of `path`, or a Chinese refusal text (or the system error
// text when `root` or an existing component cannot be examined). It only reads
// the file system.
//
// Both "/" and "\" separate names, so a backslash cannot hide a ".." step. A
// name is refused when it is "..", a leading ".", a drive prefix, contains ":",
// ends in a space or ".", equals ".git" in any case, or is an existing link, or
// an existing non-directory with names after it.
Result<std::filesystem::path> workdir_path_guard(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kovra::app

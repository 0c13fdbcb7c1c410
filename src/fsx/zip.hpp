// Zip archives for the phone: packing files and folders, unpacking into a
// folder without letting any entry out of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "fsx/paths.hpp"

namespace kovra::fsx {

// Packs `paths` (files and folders, links left out) into a new archive at
// `dest`, or at the next free name beside it; the archive's path. Files are
// deflated at level 6, folders stored; every entry has the time 1980-01-01
// and the mode 0644 (files) or 0755 (folders).
Result<std::string> zip_paths(const Root& root, const std::vector<std::string>& paths, std::string_view dest);

// What an archive may unpack to at most.
struct UnzipLimits {
  uint64_t max_entries = 100'000;
  uint64_t max_total_bytes = uint64_t{8} << 30;
};

// Whether an entry name stays inside the destination: no NUL, not absolute
// (a root, a drive or share prefix, "/" and "\" both separators), and ".."
// never climbing above the start. The components to create, ".." and "."
// resolved; none when unsafe.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name);

// Unpacks the archive `path` into the folder `dest_dir`: unsafe names are
// skipped, links already in the destination are never followed, link entries
// become plain files, files get 0644 (0755 when executable), existing files
// are overwritten. Answers `dest_dir`.
Result<std::string> unzip_into(const Root& root, std::string_view path, std::string_view dest_dir,
                               const UnzipLimits& limits = {});

}  // namespace kovra::fsx

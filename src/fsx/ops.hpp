// The file operations of the desktop front end and the phone: recycle,
// copy and move to free names, create, rename, and the checked text write.
// Paths are texts used as given; every operation first confines them to
// `root`. No state is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "fsx/paths.hpp"

namespace kovra::fsx {

// The failure text of a time-checked write whose file changed meanwhile.
inline constexpr std::string_view kConflict = "conflict";
// A checked write over a file whose bytes are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "文件不是 UTF-8 文本，保存会损坏其内容，已中止";

// Sends the file or folder (a link itself) to the trash.
Status delete_to_trash(const Root& root, std::string_view path);

// `folder`/`name` when nothing is there, else the first free
// "stem (n)ext" for n = 2..999, else "stem-<ms>ext". Never fails.
std::filesystem::path unique_target_name(const std::filesystem::path& folder, std::string_view name);

// What a copy did not take along: links, and entries that are neither files
// nor folders or could not be read.
struct CopyReport {
  std::string path;     // the new copy
  uint64_t skipped = 0;
};

// Copies `src` into `dest_dir` under a free name (folders depth first, links
// skipped); the path of the copy.
Result<CopyReport> copy_path(std::string_view src, std::string_view dest_dir);

// The checked copy of the phone: `src` into the folder `dest_dir`.
Result<std::string> copy_into(const Root& root, std::string_view src, std::string_view dest_dir);

// Moves `src` into `dest_dir` (a rename, else a copy to a free name and the
// source to the trash); the new path.
Result<std::string> move_into(const Root& root, std::string_view src, std::string_view dest_dir);

// Creates an empty file or a folder (with missing ancestors) where nothing is.
Status create_entry(const Root& root, std::string_view path, bool is_dir);

// Renames in place; the new full path.
Result<std::string> rename_entry(const Root& root, std::string_view path, std::string_view new_name);

// Writes `content` unless the file's time differs from `expected_mtime_ms`
// (0: no check), atomically; the file's time after the write. A file whose
// bytes are not UTF-8 is never written over (kNotUtf8).
Result<uint64_t> write_text_checked(const Root& root, std::string_view path, std::string_view content,
                                    uint64_t expected_mtime_ms);

}  // namespace kovra::fsx

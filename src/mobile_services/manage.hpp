// The phone's file management behind the switch: create, rename, delete,
// copy, move, zip, unzip, text editing and the watch of one folder. Every
// path must lie in a registered project (or its worktrees); the operations
// are the desktop's own file services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "mobile/state.hpp"
#include "mobile_services/browse.hpp"

namespace kovra::mobile {

inline constexpr std::string_view kTextTooLarge = "文件超过 2MB，不适合在手机上编辑";
inline constexpr std::string_view kBinaryText = "二进制文件不能编辑";
inline constexpr std::string_view kNotUtf8Text = "文件不是 UTF-8 文本，不能编辑";

namespace fs {

struct TextFile {
  std::string content;
  uint64_t mtime_ms = 0;
};

// A regular file (not through a link) of at most 2 MiB, without a zero byte
// among its first 8192 and in well-formed UTF-8, and its time.
Result<TextFile> read_text(const std::string& path);

// A watcher of the folder's own entries (not deeper) that counts every
// event into the watch; the watcher's error text when it cannot start.
Result<DirWatch> start_watch(const std::string& path);

}  // namespace fs

// Serves the file-management kinds (the switch is the session's); false for
// any other kind. Delete, copy, move, zip and unzip answer from threads of
// their own.
bool serve_manage(const FileScope& scope, const ServiceRequest& request);

}  // namespace kovra::mobile

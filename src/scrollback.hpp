// Scrollback files: the terminal text of each conversation, kept across
// restarts in the data folder's `scrollback` folder, one file per (project
// path, session id), at most 6 MiB, collected after 30 days without a write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/text.hpp"

namespace kovra::scrollback {

// The most bytes a file keeps (the tail of what was saved).
inline constexpr std::size_t kMaxBytes = 6291456;
// A file older than this (in milliseconds, strictly) is collected.
inline constexpr std::int64_t kMaxAgeMs = 2592000000;

// The file names hash with FNV-1a, 64 bits.
using core::fnv1a64;

// The data folder joined with `scrollback`.
std::filesystem::path folder();

// The file of a conversation in `dir`: the hash of "{project}|{session}" as
// 16 lower-case hex digits, then ".ansi". Creates nothing.
std::filesystem::path file_path_in(const std::filesystem::path& dir, std::string_view project_path,
                                   std::string_view session_id);
// The same in the scrollback folder.
std::filesystem::path file_path(std::string_view project_path, std::string_view session_id);

// The part of `data` a file keeps: all of it up to kMaxBytes; else the tail
// from the first character start at or after the cut, moved past the first
// line feed found there.
std::string_view tail_cap(std::string_view data);

// Saves the text (nothing for a blank session id or empty data). Fails with the
// system's error text or the atomic write's.
Status save(const std::filesystem::path& dir, std::string_view project_path, std::string_view session_id,
            std::string_view data);

// The stored text; nothing for a blank session id, a missing or unreadable
// file, or content that is not UTF-8.
std::optional<std::string> load(const std::filesystem::path& dir, std::string_view project_path,
                                std::string_view session_id);

// Deletes the file of a conversation (blank session id: nothing). Never fails.
void remove(const std::filesystem::path& dir, std::string_view project_path, std::string_view session_id);

// Deletes the ".ansi" files of `dir` last written more than 30 days before `now`.
void collect(const std::filesystem::path& dir,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kovra::scrollback

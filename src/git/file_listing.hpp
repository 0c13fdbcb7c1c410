// Browsing a project's files: one folder's entries, every file of a project
// as a relative path (ignore files honoured, hidden entries skipped), and a
// path made relative to a base folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::git {

inline constexpr std::size_t kMaxListedFiles = 50000;

struct DirEntry {
  std::string name;
  std::string path;
  bool isDir = false;
  uint64_t size = 0;
  uint64_t mtimeMs = 0;

  static constexpr std::string_view json_name = "struct DirEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &DirEntry::name), json::field("path", &DirEntry::path),
                      json::field("isDir", &DirEntry::isDir), json::field("size", &DirEntry::size),
                      json::field("mtimeMs", &DirEntry::mtimeMs)};
  }
};

// The direct entries of `folder`: folders first, then by lower-cased name;
// the system's error text when it cannot be opened.
Result<std::vector<DirEntry>> list_dir(const std::string& folder);

// Folders first, then by Unicode lower-cased name compared as bytes; stable.
void sort_entries(std::vector<DirEntry>& entries);

// Every file below `project_path` ("/"-separated, relative, sorted by bytes,
// at most kMaxListedFiles): hidden entries skipped, links not followed,
// .ignore files honoured, and inside a git repository .gitignore,
// info/exclude and the global excludes file. "目录不存在: {}" when
// `project_path` is no folder.
Result<std::vector<std::string>> list_all_files(const std::string& project_path);

// `path` less the leading components it shares with `base` ("/" and "\"
// separate), as written in `path`; `path` unchanged when `base` is no prefix.
std::string relative_path(std::string_view base, std::string_view path);

// Whether a changed path lies in one of the folders a project watch ignores
// ("out", ".git", "dist", "target", "node_modules"), tested on the components
// below `project` only, so that where the project itself lives does not count.
bool in_watch_ignored_folder(const std::filesystem::path& project, const std::filesystem::path& changed);

}  // namespace kovra::git

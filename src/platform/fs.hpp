// File writes that reach the disk; folder listings that never throw.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform {

// Creates or truncates `path` (never through a link; with `mode` exactly when
// given, else 0644 less the umask), writes all of `contents`, flushes it to
// disk and closes it. Failures give the system error text.
Status write_file_synced(const std::filesystem::path& path, std::string_view contents,
                         std::optional<std::filesystem::perms> mode = std::nullopt);
// The same for `path` taken from the open folder `dir_fd`.
Status write_file_synced_at(int dir_fd, const std::filesystem::path& path, std::string_view contents,
                            std::optional<std::filesystem::perms> mode = std::nullopt);

// Creates `path` only when no entry of that name exists (O_EXCL, never
// through a link), mode 0600, writes all of `contents`, flushes and closes it.
// False: the name is taken and nothing was touched. On a failure after the
// creation the new file is removed. Failures give the system error text.
Result<bool> write_new_file_synced(const std::filesystem::path& path, std::string_view contents);

// rename(2): replaces `to` when it exists. Failures give the system error text.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries (after a rename into it). Failures are ignored.
void sync_dir(const std::filesystem::path& dir);

// The entries of `dir` in the order the system gives them; empty when it
// cannot be read, and cut short where reading it fails.
std::vector<std::filesystem::path> list_dir(const std::filesystem::path& dir);

// For each name, whether `dir` holds an entry of that name that is neither a
// link nor a folder; the folder is looked up once. A name with a slash is
// no entry's.
std::vector<bool> plain_files_in(const std::filesystem::path& dir, const std::vector<std::string>& names);

// A folder looked up once for many lookups of its entries, from any thread;
// one that cannot be opened holds none.
class OpenFolder {
 public:
  explicit OpenFolder(const std::filesystem::path& dir);
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  // As plain_files_in, in this folder.
  std::vector<bool> plain_files(const std::vector<std::string>& names) const;

 private:
  int fd_ = -1;
};

}  // namespace kovra::platform

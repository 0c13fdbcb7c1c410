// File operations that must not race or hang: exclusive creation, renames
// that never replace, locked checked replacement, capped reads of regular
// files only (project files too), copies to new files, and writing below a folder without
// following links that are already there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform {

// Refusal of a device, FIFO, socket or other entry that is not a regular file.
inline constexpr std::string_view kNotRegularFile = "不是普通文件";

// An errno value as the failure of a call whose callers tell codes apart.
template <class T>
using SysResult = std::expected<T, int>;

enum class EntryKind : uint8_t { kRegular, kDirectory, kSymlink, kOther };

struct EntryStat {
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;  // 0 before 1970
  uint32_t mode = 0;      // permission bits
};

// stat(2) (`follow`) or lstat(2).
SysResult<EntryStat> stat_entry(const std::filesystem::path& path, bool follow);

// A file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An exclusive advisory lock on `path` (created when missing), held while
// the returned descriptor stays open; none when another open file of any
// process holds it.
Result<std::optional<Fd>> try_lock_file(const std::filesystem::path& path);

// Whether another open file holds the lock of try_lock_file on `path`;
// false when the file does not exist or cannot be opened.
bool file_locked(const std::filesystem::path& path);

// Creates the new file `path` (O_EXCL, never through a link, mode 0644 less
// the umask) holding the lock of try_lock_file; none when the name is taken,
// or when the file left the name before the lock held (another process
// removed it as unlocked).
Result<std::optional<Fd>> create_locked_file(const std::filesystem::path& path);

// Removes the file `path` (never a link) when no open file holds its lock of
// try_lock_file; whether it was removed.
bool remove_unlocked_file(const std::filesystem::path& path);

// Flushes an open file's data and metadata to the disk.
Status sync_file(const Fd& fd);

// Whether the last component of a path may be a link to what is opened.
enum class Links : uint8_t { kFollow, kRefuse };

// Opens a regular file for reading without blocking on a FIFO or device:
// O_NONBLOCK, then fstat of what was opened. A folder gives the text of
// EISDIR, anything else that is not a regular file kNotRegularFile; with
// Links::kRefuse a link gives the text of ELOOP.
Result<Fd> open_regular_for_read(const std::filesystem::path& path, EntryStat* stat = nullptr,
                                 Links links = Links::kFollow);

struct CappedRead {
  std::string bytes;      // at most `limit` bytes
  bool truncated = false;  // the file held more than `limit` bytes
};

// Reads at most limit + 1 bytes of a regular file (see open_regular_for_read).
Result<CappedRead> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                     Links links = Links::kFollow);

// The last `limit` bytes of a regular file as long as it was when opened
// (never through a link, never blocking on a FIFO or device); `truncated`
// when bytes before them were left out.
Result<CappedRead> read_regular_file_tail(const std::filesystem::path& path, std::size_t limit);

// Why a file of a project folder (input from outside) was not read.
enum class ProjectFileRefusal : uint8_t {
  kMissing,     // no entry there (a dangling link included)
  kNotRegular,  // a FIFO, device, socket or folder, or a link (out of `root`)
  kTooLarge,    // more than the limit
  kFailed,      // the system refused it
};

// The whole regular file `path` when it holds at most `limit` bytes, read
// without blocking on a FIFO or device. With a `root`, the path's real
// location must lie inside the real `root` (links within it are followed);
// without one, links are followed anywhere.
std::expected<std::string, ProjectFileRefusal> read_project_file(const std::filesystem::path& path,
                                                                 std::size_t limit,
                                                                 const std::filesystem::path& root = {});

// How open_beneath resolves a path: with openat2(2) where the kernel has it,
// else (or when asked) one component at a time.
enum class Beneath : uint8_t { kAny, kWalk };

// Opens `relative` beneath the folder `root_fd` with `flags`, following no
// link on the way nor at the end: a link there is ELOOP, an absolute path or
// a ".." component EXDEV, the folder itself EISDIR.
SysResult<Fd> open_beneath(int root_fd, const std::filesystem::path& relative, int flags, Beneath how = Beneath::kAny);

// Opens the folder `folder` (following links to it) to open files beneath it.
SysResult<Fd> open_folder(const std::filesystem::path& folder);

// The same as read_project_file for a file that a listing showed as a
// regular file `relative` to the folder `root_fd`: opened with open_beneath,
// so a link on its way or at its end (one swapped in since the listing too),
// an absolute path or a ".." step is refused as kNotRegular, never followed.
std::expected<std::string, ProjectFileRefusal> read_project_file_nofollow(int root_fd,
                                                                          const std::filesystem::path& relative,
                                                                          std::size_t limit,
                                                                          Beneath how = Beneath::kAny);
// The same beneath the folder `root`, opened for this one read.
std::expected<std::string, ProjectFileRefusal> read_project_file_nofollow(const std::filesystem::path& root,
                                                                          const std::filesystem::path& relative,
                                                                          std::size_t limit);

// Writes all of `data` to `fd`.
Status write_all(int fd, std::string_view data);

// Gives the file the permission bits `mode` when set, flushes it to the disk
// and closes it; the first failure (a late write error shows here).
Status finish_file(Fd fd, std::optional<uint32_t> mode);

// Creates an empty file that did not exist (O_CREAT|O_EXCL: never through a
// link), mode 0666 less the umask.
SysResult<void> create_file_exclusive(const std::filesystem::path& path);

// mkdir(2) with mode 0777 less the umask.
SysResult<void> make_dir(const std::filesystem::path& path);

// Renames without replacing anything: EEXIST when `to` exists.
SysResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the bytes and permission bits of the regular file `from` (a link is
// refused, not followed) into the new file `to` (O_EXCL), in the kernel where
// it can. A failure removes the partial `to`.
Status copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces the regular file `path` (or creates it) with `contents`: under an
// exclusive lock on its folder, `check` runs first (its failure ends the call
// and nothing is written), then the bytes go to a new temporary file in the
// same folder, which is flushed and renamed over `path`. Writers that go
// through here in the same folder never interleave; a reader sees the old or
// the new file. A missing folder gives the system error text.
Status replace_file_locked(const std::filesystem::path& path, std::string_view contents,
                           const std::function<Status()>& check);

// An open folder below which entries are made one component at a time,
// never through a link that is already there.
class DirHandle {
 public:
  // Opens `path` (following links: the folder the caller named).
  static Result<DirHandle> open(const std::filesystem::path& path);

  // The sub-folder `name` (one component), made with mode 0755 when missing.
  // A link or a non-folder there gives the system error text.
  Result<DirHandle> make_subdir(std::string_view name) const;

  // The regular file `name`, created with `mode` when missing, else truncated.
  // A link there gives the system error text; another non-regular entry
  // kNotRegularFile.
  Result<Fd> create_file(std::string_view name, mode_t mode) const;

  // Whether `name` is missing or a regular file that a rename may replace;
  // otherwise the error `create_file` gives for it.
  Status check_replaceable(std::string_view name) const;

  // copy_file_new of the regular file `from` into the new file `name` of
  // this folder (O_EXCL: never through a link).
  Status copy_file_new(const std::filesystem::path& from, std::string_view name) const;

  // Removes the entry `name` (not a folder) when it is there.
  void remove_file(std::string_view name) const;

  // The existing sub-folder `name`, never through a link (the errno on failure).
  SysResult<DirHandle> open_subdir(std::string_view name) const;

  // The sub-folder `name`, a link there followed wherever it leads (the
  // caller checks real_path of what it got); the errno on failure.
  SysResult<DirHandle> open_subdir_following(std::string_view name) const;

  // mkdir(2) of `name` with mode 0777 less the umask.
  SysResult<void> make_dir(std::string_view name) const;

  // lstat(2) of the entry `name`.
  SysResult<EntryStat> stat(std::string_view name) const;

  // Where the folder is now, as the kernel names it.
  Result<std::filesystem::path> real_path() const;

  // The whole regular file `name`, never through a link and never blocking on
  // a FIFO: ELOOP for a link, EISDIR for a folder, EINVAL for another entry.
  SysResult<std::string> read_file(std::string_view name) const;

  // Renames the entry `from` over `to`, both in this folder.
  Status rename_over(std::string_view from, std::string_view to) const;

  // Renames the entry `from` of this folder over the entry `to` of `into`
  // (a link at either is renamed or replaced, not followed).
  SysResult<void> rename_into(std::string_view from, const DirHandle& into, std::string_view to) const;

  // Removes the entry `name` as remove(3) does: a file, a link (never what it
  // points to) or an empty folder. `recursive` also removes a folder with all
  // it holds, walking it by descriptor and removing the links in it as links.
  // False when nothing was there.
  SysResult<bool> remove_entry(std::string_view name, bool recursive) const;

  // Flushes the folder's entries (a rename in it) to the disk.
  Status sync() const;

  // A second handle of the same folder.
  Result<DirHandle> duplicate() const;

  int fd() const { return fd_.get(); }

 private:
  explicit DirHandle(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace kovra::platform

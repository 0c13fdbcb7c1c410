/*
 * Reads, locks, creates, copies, replaces and removes files through raw descriptors. Readers of
 * regular files open first, check the type with fstat() on the open descriptor and then read, so
 * the file checked is the file read. Fd owns a descriptor and closes it when it goes out of scope,
 * which also ends a lock held through it. Project files are confined to a root either by resolving
 * links or, in open_beneath(), by refusing them. DirHandle does similar work on names relative to
 * an open folder, sharing the helpers for reading, copying and type checks.
 */
#include "platform/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/sys_error.hpp"

namespace kovra::platform {

namespace fs = std::filesystem;

namespace {

// A time before 1970 gives 0, since the result is unsigned. Seconds and nanoseconds are scaled
// apart: 1 s and 500000000 ns give 1000 + 500 = 1500.
uint64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// A device, socket or FIFO matches no branch and keeps the kind a new EntryStat has. The mode
// keeps the set-id and sticky bits but not the file type.
EntryStat entry_of(const struct stat& st) {
  EntryStat e;
  if (S_ISREG(st.st_mode))
    e.kind = EntryKind::kRegular;
  else if (S_ISDIR(st.st_mode))
    e.kind = EntryKind::kDirectory;
  else if (S_ISLNK(st.st_mode))
    e.kind = EntryKind::kSymlink;
  e.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  e.mtime_ms = mtime_ms_of(st);
  e.mode = st.st_mode & 07777;
  return e;
}

// The descriptor back in blocking mode (regular files never block anyway).
void clear_nonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

Result<EntryStat> fstat_entry(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(last_system_error());
  return entry_of(st);
}

// Reads from `fd` until end of file or `want` bytes, into `bytes` grown from
// its first size as needed; `bytes` is left holding just what was read.
SysResult<void> read_up_to(int fd, std::string& bytes, std::size_t want) {
  std::size_t got = 0;
  for (;;) {
    // The buffer grows only when full, to twice its bytes plus 4096 but not past `want`: 1 byte
    // read with a `want` of 10000 gives 4098. Callers start one byte above the file's size where
    // `want` allows, so the read that finds the end has room and an unchanged file needs no
    // growth.
    if (got == bytes.size()) {
      if (got >= want) break;
      bytes.resize(std::min(want, got * 2 + 4096));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      bytes.resize(got);
      return std::unexpected(err);
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return {};
}

// Moves bytes between two descriptors without passing them through our memory
// where the kernel can; plain reads and writes otherwise.
Status copy_bytes(int from, int to) {
  bool kernel = true;
  for (;;) {
    if (kernel) {
      // Null offsets make the kernel use and advance the descriptors' own positions. When a later
      // round turns to read and write, it therefore goes on where the kernel stopped. A short
      // count just leads to another round.
      ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
      if (n == 0) return {};
      if (n > 0) continue;
      if (errno == EINTR) continue;
      // These codes are taken to mean that the kernel cannot copy between this pair of files, so
      // the loop changes method instead of failing.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        kernel = false;
        continue;
      }
      return fail(last_system_error());
    }
    char buf[64 * 1024];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    KOVRA_TRY(write_all(to, std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

// Shared by the threads of the process, so replacements running at once get different numbers in
// their temporary names.
std::atomic<uint64_t> temp_counter{0};

}  // namespace

SysResult<EntryStat> stat_entry(const fs::path& path, bool follow) {
  struct stat st{};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(errno);
  return entry_of(st);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// An empty result means that another open of the file holds the lock, while a failure is a system
// error. The lock lasts as long as the returned Fd, so the caller keeps that for as long as it
// needs the lock.
Result<std::optional<Fd>> try_lock_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return fail(last_system_error());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<Fd>{};
    if (errno != EINTR) return fail(last_system_error());
  }
  return std::optional<Fd>(std::move(fd));
}

bool file_locked(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  // A shared lock conflicts only with an exclusive one, so two probes at once do not report each
  // other. Any error other than EWOULDBLOCK reads as not locked, as does a file that cannot be
  // opened.
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
    if (errno != EINTR) return errno == EWOULDBLOCK;
  return false;  // the shared lock goes with the descriptor
}

namespace {

// Whether `fd` is still the file that `path` names.
bool names_file(const fs::path& path, int fd) {
  struct stat by_fd{};
  struct stat by_name{};
  // Device and inode together identify a file. lstat() is used so that a link put under the name
  // does not count as the file it points to.
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
         by_fd.st_ino == by_name.st_ino;
}

}  // namespace

// Empty means that the name exists already or that another process got in between creation and
// lock. The file is left in place in that second case, as it may be in the other's use by then.
Result<std::optional<Fd>> create_locked_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EEXIST) return std::optional<Fd>{};
    return fail(last_system_error());
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<Fd>{};
    if (errno != EINTR) return fail(last_system_error());
  }
  // Between the creation and the lock the file was unlocked for others.
  if (!names_file(path, fd.get())) return std::optional<Fd>{};
  return std::optional<Fd>(std::move(fd));
}

bool remove_unlocked_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  // Holding the exclusive lock shows that no one else has the file locked. The name is compared
  // only after that, since the file may have been replaced between the open and the lock, and the
  // lock is kept until the unlink is done.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;
  return names_file(path, fd.get()) && ::unlink(path.c_str()) == 0;
}

Status sync_file(const Fd& fd) {
  if (::fsync(fd.get()) != 0) return fail(last_system_error());
  return {};
}

Result<Fd> open_regular_for_read(const fs::path& path, EntryStat* stat, Links links) {
  const int no_follow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
  // below can refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow));
  if (!fd) return fail(last_system_error());
  EntryStat st = KOVRA_TRY(fstat_entry(fd.get()));
  if (st.kind == EntryKind::kDirectory) return fail(system_error_text(EISDIR));
  if (st.kind != EntryKind::kRegular) return fail(std::string(kNotRegularFile));
  clear_nonblock(fd.get());
  // Written only on success; a caller's `stat` is untouched after a refusal.
  if (stat) *stat = st;
  return fd;
}

Result<CappedRead> read_regular_file(const fs::path& path, std::size_t limit, Links links) {
  EntryStat st;
  Fd fd = KOVRA_TRY(open_regular_for_read(path, &st, links));
  CappedRead out;
  // One byte more than the limit tells a full file from a cut one. With a limit of 10 and a file
  // of 25 bytes, 11 are read, 10 are kept and `truncated` is set; a file of exactly 10 is not
  // marked.
  const std::size_t want = limit + 1;
  out.bytes.resize(std::min<uint64_t>(want, st.size + 1));
  if (auto read = read_up_to(fd.get(), out.bytes, want); !read) return fail(system_error_text(read.error()));
  if (out.bytes.size() > limit) {
    out.bytes.resize(limit);
    out.truncated = true;
  }
  return out;
}

namespace {

// A missing name, a file used as a folder and a loop of links all count as a missing file; other
// codes are real failures.
ProjectFileRefusal refusal_of(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP ? ProjectFileRefusal::kMissing : ProjectFileRefusal::kFailed;
}

// Reads the file opened as `fd` (O_NONBLOCK among its flags) whole when it
// is a regular file of at most `limit` bytes.
std::expected<std::string, ProjectFileRefusal> read_opened_regular(Fd fd, std::size_t limit) {
  using R = ProjectFileRefusal;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(R::kFailed);
  if (!S_ISREG(st.st_mode)) return std::unexpected(R::kNotRegular);
  // Refuses by the reported size before reading anything. The size may also be 0 for a file with
  // contents, as under /proc, so the bytes really read are checked again below.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) return std::unexpected(R::kTooLarge);
  clear_nonblock(fd.get());
  std::string bytes(std::min<uint64_t>(limit + 1, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) + 1), '\0');
  if (!read_up_to(fd.get(), bytes, limit + 1)) return std::unexpected(R::kFailed);
  if (bytes.size() > limit) return std::unexpected(R::kTooLarge);  // grew while read
  return bytes;
}

std::expected<std::string, ProjectFileRefusal> read_opened_regular(const fs::path& path, int flags, std::size_t limit) {
  Fd fd(::open(path.c_str(), flags));
  // With O_NOFOLLOW, ELOOP means that the last name is a link, hence not regular, whereas
  // refusal_of() would call it missing.
  if (!fd) return std::unexpected(errno == ELOOP ? ProjectFileRefusal::kNotRegular : refusal_of(errno));
  return read_opened_regular(std::move(fd), limit);
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

std::expected<std::string, ProjectFileRefusal> read_project_file(const fs::path& path, std::size_t limit,
                                                                 const fs::path& root) {
  using R = ProjectFileRefusal;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(refusal_of(errno));
  fs::path target = path;
  int flags = kReadFlags;
  // With an empty root the path is opened as given and its links are followed. With a root both
  // paths are resolved first, so a link is accepted as long as its target lies inside.
  if (!root.empty()) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::unexpected(refusal_of(errno));
    target = real;
    std::free(real);
    char* real_root = ::realpath(root.c_str(), nullptr);
    if (!real_root) return std::unexpected(R::kFailed);
    const std::string base = real_root;
    std::free(real_root);
    const std::string& t = target.native();
    // The prefix alone is not enough: for the base "/a/b", "/a/bc" starts with it but has "c" at
    // index 4, while "/a/b/c" has the slash there. The base itself is refused for its length, and
    // "/" needs its own case because its slash is already part of the prefix.
    const bool inside = t.size() > base.size() && t.starts_with(base) && (base == "/" || t[base.size()] == '/');
    if (!inside) return std::unexpected(R::kNotRegular);
    flags |= O_NOFOLLOW;  // the resolved path has no link left, unless swapped meanwhile
  }
  return read_opened_regular(target, flags, limit);
}

namespace {

// A link met on the way (ELOOP from O_NOFOLLOW or RESOLVE_NO_SYMLINKS), a
// step out of the folder (EXDEV from RESOLVE_BENEATH), the folder itself.
ProjectFileRefusal beneath_refusal_of(int err) {
  return err == ELOOP || err == EXDEV || err == EISDIR ? ProjectFileRefusal::kNotRegular : refusal_of(err);
}

// Opens the names one by one, each folder with O_NOFOLLOW.
SysResult<Fd> open_by_walk(int root_fd, const std::vector<std::string>& names, int flags) {
  // `folder` owns the folder reached so far and `at` borrows its number; `root_fd` stays the
  // caller's. For "a/b/c" it opens a, then b inside a, then c with the caller's flags. `names`
  // must not be empty, which open_beneath() ensures.
  Fd folder;
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Fd next(::openat(at, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      struct stat st{};
      // O_DIRECTORY answers ENOTDIR for a link as for a file.
      if (err == ENOTDIR && ::fstatat(at, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(ELOOP);
      return std::unexpected(err);
    }
    folder = std::move(next);
    at = folder.get();
  }
  Fd fd(::openat(at, names.back().c_str(), flags | O_NOFOLLOW));
  if (!fd) return std::unexpected(errno);
  return fd;
}

// Once set, later calls in the process go straight to the walk.
std::atomic<bool> g_no_openat2{false};

}  // namespace

SysResult<Fd> open_beneath(int root_fd, const fs::path& relative, int flags, Beneath how) {
  // Steps out of the folder are refused before the kernel could allow one
  // that comes back in.
  std::vector<std::string> names;
  const std::string& text = relative.native();
  if (!text.empty() && text.front() == '/') return std::unexpected(EXDEV);
  // Empty and "." parts are dropped: "a//./b/" gives a and b. A ".." is refused wherever it
  // stands, so "x/../y" fails even though it would end inside.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    std::string name = text.substr(at, end - at);
    if (name == "..") return std::unexpected(EXDEV);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = end + 1;
  }
  if (names.empty()) return std::unexpected(EISDIR);
  // Relaxed order is enough, as the flag guards no other data: a thread that misses the change
  // just makes one more refused call.
  if (how == Beneath::kAny && !g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how request{};
    request.flags = static_cast<uint64_t>(flags);
    request.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, text.c_str(), &request, sizeof request);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    const int err = errno;
    // No openat2 (an old kernel, a seccomp filter) or not these flags.
    if (err != ENOSYS && err != EPERM && err != EINVAL) return std::unexpected(err);
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_by_walk(root_fd, names, flags);
}

SysResult<Fd> open_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<std::string, ProjectFileRefusal> read_project_file_nofollow(int root_fd, const fs::path& relative,
                                                                          std::size_t limit, Beneath how) {
  auto fd = open_beneath(root_fd, relative, kReadFlags, how);
  // The codes of open_beneath() need their own mapping, as here ELOOP and EXDEV mean a refused
  // path and not a missing file.
  if (!fd) return std::unexpected(beneath_refusal_of(fd.error()));
  return read_opened_regular(std::move(*fd), limit);
}

std::expected<std::string, ProjectFileRefusal> read_project_file_nofollow(const fs::path& root,
                                                                          const fs::path& relative, std::size_t limit) {
  auto folder = open_folder(root);
  // This concerns the root itself, so a root that is absent or no folder is reported as a missing
  // file.
  if (!folder) return std::unexpected(refusal_of(folder.error()));
  return read_project_file_nofollow(folder->get(), relative, limit);
}

Result<CappedRead> read_regular_file_tail(const fs::path& path, std::size_t limit) {
  EntryStat st;
  Fd fd = KOVRA_TRY(open_regular_for_read(path, &st, Links::kRefuse));
  CappedRead out;
  // A file of 25 bytes with a limit of 10 is read from offset 15 and marked truncated; one of 8
  // bytes is read from 0. The test also keeps the unsigned subtraction from wrapping.
  const uint64_t from = st.size > limit ? st.size - limit : 0;
  out.truncated = from > 0;
  out.bytes.resize(static_cast<std::size_t>(st.size - from));
  std::size_t got = 0;
  // Bytes appended since the size was taken wait for the next read.
  while (got < out.bytes.size()) {
    ssize_t n = ::pread(fd.get(), out.bytes.data() + got, out.bytes.size() - got, static_cast<off_t>(from + got));
    // The file shrank after its size was taken; the buffer is cut to what was read.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    // write() may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Takes over the descriptor and closes it on success and failure alike. The mode is set before
// fsync() so that the sync covers it too.
Status finish_file(Fd fd, std::optional<uint32_t> mode) {
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return fail(last_system_error());
  if (::fsync(fd.get()) != 0) return fail(last_system_error());
  // Released first, so that the destructor does not close the number a second time. The result
  // matters because some file systems report a failed write only at close.
  if (::close(fd.release()) != 0) return fail(last_system_error());
  return {};
}

SysResult<void> create_file_exclusive(const fs::path& path) {
  // O_EXCL also fails on a link under the name, even a dangling one. The umask takes its bits from
  // 0666.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  ::close(fd);
  return {};
}

SysResult<void> make_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EEXIST from a taken name leaves here as well; only a kernel or file system without the flag
  // goes on.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing
  // name, so files still cannot replace anything; folders take the plain rename.
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    // Another failure, as on a file system without hard links, goes on to the check and plain
    // rename below.
    if (errno == EEXIST) return std::unexpected(EEXIST);
  }
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

namespace {

// Copies the regular file `from` (a link is refused) into the new file that
// `create` opens with a mode (-1 when it fails, errno set); `drop` removes
// that file after a failure.
Status copy_regular_to(const fs::path& from, const std::function<int(mode_t)>& create,
                       const std::function<void()>& drop) {
  Fd src(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!src) return fail(last_system_error());
  EntryStat st = KOVRA_TRY(fstat_entry(src.get()));
  if (st.kind != EntryKind::kRegular) return fail(std::string(kNotRegularFile));
  clear_nonblock(src.get());
  // Set-id and sticky bits are not carried over to the copy.
  const mode_t mode = st.mode & 0777;
  // A source of mode 0444 asks for 0644 while the copy is written. The fchmod() below then sets
  // 0444 and also restores bits the umask took away.
  Fd dst(create(mode | S_IWUSR));
  // Returns without `drop`: when the creation failed, the name may belong to a file that was there
  // before.
  if (!dst) return fail(last_system_error());
  auto copied = copy_bytes(src.get(), dst.get());
  if (copied && ::fchmod(dst.get(), mode) != 0) copied = fail(last_system_error());
  if (copied && ::close(dst.release()) != 0) copied = fail(last_system_error());
  if (!copied) drop();
  return copied;
}

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC;

}  // namespace

Status copy_file_new(const fs::path& from, const fs::path& to) {
  return copy_regular_to(
      from, [&](mode_t mode) { return ::open(to.c_str(), kNewFileFlags, mode); }, [&] { ::unlink(to.c_str()); });
}

// Replaces the file by writing a temporary one in the same folder and renaming it over the name,
// so a reader finds either the old contents or the new ones. The lock is advisory and held on the
// folder: it orders only those who take it too. `check` runs under it and must not call this
// function for the same folder, since a second open of the folder would wait for the first one's
// lock.
Status replace_file_locked(const fs::path& path, std::string_view contents, const std::function<Status()>& check) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(last_system_error());
  while (::flock(dir_fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(last_system_error());
  }
  // The lock goes with the descriptor: released on every return below.
  KOVRA_TRY(check());

  mode_t mode = 0666;
  struct stat st{};
  // A file that exists passes its mode on to the replacement; a new one gets 0666 less the umask
  // and no fchmod().
  const bool existed = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (existed) mode = st.st_mode & 07777;

  const std::string name = path.filename().string();
  std::string temp_name;
  Fd temp;
  for (int attempt = 0; attempt < 100 && !temp; ++attempt) {
    // For "a.txt", process 42 and counter 0 this is ".a.txt.kovra-42-0.tmp". A leftover under that
    // name gives EEXIST and the next number is tried; any other error ends the search.
    temp_name = fmt::format(".{}.kovra-{}-{}.tmp", name, ::getpid(), temp_counter.fetch_add(1));
    temp = Fd(::openat(dir_fd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       existed ? (mode & 0777) | S_IWUSR : 0666));
    if (!temp && errno != EEXIST) return fail(last_system_error());
  }
  if (!temp) return fail(system_error_text(EEXIST));
  auto drop_temp = [&] { ::unlinkat(dir_fd.get(), temp_name.c_str(), 0); };

  // Each step runs only if the ones before it succeeded. The contents are synced before the
  // rename, as otherwise a crash could leave the name on a file whose data never reached the disk.
  Status written = write_all(temp.get(), contents);
  if (written && existed && ::fchmod(temp.get(), mode) != 0) written = fail(last_system_error());
  if (written && ::fsync(temp.get()) != 0) written = fail(last_system_error());
  if (written && ::close(temp.release()) != 0) written = fail(last_system_error());
  if (!written) {
    drop_temp();
    return written;
  }
  if (::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), name.c_str()) != 0) {
    // The text is taken before the temporary file is removed, because unlinkat() may change errno.
    std::string err = last_system_error();
    drop_temp();
    return fail(std::move(err));
  }
  ::fsync(dir_fd.get());
  return {};
}

// A link at `path` is followed. Later calls go by the descriptor, so they stay with this folder
// even when its path is renamed.
Result<DirHandle> DirHandle::open(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(last_system_error());
  return DirHandle(std::move(fd));
}

Result<DirHandle> DirHandle::duplicate() const {
  // The copy is closed on its own but shares the open folder, reading position included, with the
  // original.
  Fd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return fail(last_system_error());
  return DirHandle(std::move(fd));
}

Result<DirHandle> DirHandle::make_subdir(std::string_view name) const {
  const std::string n(name);
  // An existing name is accepted here and judged by the open below, which refuses a link or
  // anything that is no folder.
  if (::mkdirat(fd_.get(), n.c_str(), 0755) != 0 && errno != EEXIST) return fail(last_system_error());
  Fd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_system_error());
  return DirHandle(std::move(fd));
}

Result<Fd> DirHandle::create_file(std::string_view name, mode_t mode) const {
  const std::string n(name);
  // O_NONBLOCK: a FIFO planted under the name must not stall the writer.
  Fd fd(::openat(fd_.get(), n.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return fail(last_system_error());
  EntryStat st = KOVRA_TRY(fstat_entry(fd.get()));
  if (st.kind != EntryKind::kRegular) return fail(std::string(kNotRegularFile));
  clear_nonblock(fd.get());
  // Emptied only after the type check, which is why the open has no O_TRUNC. A file that was there
  // keeps its mode, since `mode` applies to a new one only.
  if (::ftruncate(fd.get(), 0) != 0) return fail(last_system_error());
  return fd;
}

Status DirHandle::check_replaceable(std::string_view name) const {
  const std::string n(name);
  // Opening for writing tests the permission without changing anything, as neither O_CREAT nor
  // O_TRUNC is given. A missing name passes, since nothing has to be replaced.
  Fd fd(::openat(fd_.get(), n.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Status{} : fail(last_system_error());
  EntryStat st = KOVRA_TRY(fstat_entry(fd.get()));
  if (st.kind != EntryKind::kRegular) return fail(std::string(kNotRegularFile));
  return {};
}

Status DirHandle::copy_file_new(const fs::path& from, std::string_view name) const {
  const std::string n(name);
  // Creation and removal both go through this folder's descriptor, so a failed copy is removed
  // from the folder it was made in.
  return copy_regular_to(
      from, [&](mode_t mode) { return ::openat(fd_.get(), n.c_str(), kNewFileFlags, mode); },
      [&] { ::unlinkat(fd_.get(), n.c_str(), 0); });
}

void DirHandle::remove_file(std::string_view name) const {
  const std::string n(name);
  (void)::unlinkat(fd_.get(), n.c_str(), 0);
}

SysResult<DirHandle> DirHandle::open_subdir(std::string_view name) const {
  const std::string n(name);
  // O_NOFOLLOW refuses a link even to a folder; open_subdir_following() differs only in accepting
  // one.
  Fd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return DirHandle(std::move(fd));
}

SysResult<DirHandle> DirHandle::open_subdir_following(std::string_view name) const {
  const std::string n(name);
  Fd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return DirHandle(std::move(fd));
}

SysResult<void> DirHandle::make_dir(std::string_view name) const {
  const std::string n(name);
  // An existing name is an error here, unlike in make_subdir().
  if (::mkdirat(fd_.get(), n.c_str(), 0777) != 0) return std::unexpected(errno);
  return {};
}

SysResult<EntryStat> DirHandle::stat(std::string_view name) const {
  const std::string n(name);
  struct stat st{};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return entry_of(st);
}

Result<fs::path> DirHandle::real_path() const {
  std::error_code ec;
  // The kernel's link for the descriptor gives the folder's present path, also after a rename
  // since it was opened.
  fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd_.get()), ec);
  if (ec) return fail(system_error_text(ec.value()));
  return real;
}

SysResult<std::string> DirHandle::read_file(std::string_view name) const {
  const std::string n(name);
  Fd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  // Stands for a FIFO, socket or device, which is refused before anything is read from it.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  clear_nonblock(fd.get());
  // One byte above the size, so that the end is found without growing the buffer. There is no
  // limit here: the file is read whole however large it is.
  std::string bytes(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  if (auto read = read_up_to(fd.get(), bytes, std::numeric_limits<std::size_t>::max()); !read)
    return std::unexpected(read.error());
  return bytes;
}

Status DirHandle::rename_over(std::string_view from, std::string_view to) const {
  const std::string f(from), t(to);
  // An existing file `to` is replaced in one step, so the name is not missing in between.
  if (::renameat(fd_.get(), f.c_str(), fd_.get(), t.c_str()) != 0) return fail(last_system_error());
  return {};
}

SysResult<void> DirHandle::rename_into(std::string_view from, const DirHandle& into, std::string_view to) const {
  const std::string f(from), t(to);
  // Both names are taken relative to open folders. A move to another file system fails with EXDEV,
  // since nothing is copied here.
  if (::renameat(fd_.get(), f.c_str(), into.fd(), t.c_str()) != 0) return std::unexpected(errno);
  return {};
}

namespace {

// Removes the entry `name` of the folder `dir` and, when it is a folder (never
// a link to one), all it holds first.
SysResult<void> remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(errno);
    return {};
  }
  // The entry may have changed since fstatat(); O_NOFOLLOW makes a link put in its place fail
  // instead of leading elsewhere.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  // The names first: removing while reading the folder may skip some.
  std::vector<std::string> names;
  {
    // closedir() closes the descriptor it was given, so the listing gets a duplicate and `fd`
    // stays open for removing the entries.
    Fd listed(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!listed) return std::unexpected(errno);
    DIR* d = ::fdopendir(listed.get());
    if (d == nullptr) return std::unexpected(errno);
    (void)listed.release();
    // readdir() returns null both at the end and on an error; only errno tells them apart, so it
    // is cleared first and read before closedir().
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int read_error = errno;
    ::closedir(d);
    if (read_error != 0) return std::unexpected(read_error);
  }
  // An entry that someone else removed in the meantime is already gone as wanted; any other error
  // stops the removal with the rest still in place.
  for (const std::string& n : names)
    if (auto removed = remove_tree_at(fd.get(), n); !removed && removed.error() != ENOENT) return removed;
  // Works on an empty folder only, so it comes after the entries and fails if one was added
  // meanwhile.
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

// True means that the entry was removed, false that there was none. Without `recursive` a folder
// goes only when it is empty.
SysResult<bool> DirHandle::remove_entry(std::string_view name, bool recursive) const {
  const std::string n(name);
  auto removed = [&]() -> SysResult<void> {
    if (recursive) return remove_tree_at(fd_.get(), n);
    if (::unlinkat(fd_.get(), n.c_str(), 0) == 0) return {};
    // Linux answers EISDIR when a folder is unlinked as a file; only then is the removal as a
    // folder tried.
    if (errno != EISDIR) return std::unexpected(errno);
    if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
    return {};
  }();
  if (!removed) {
    if (removed.error() == ENOENT) return false;
    return std::unexpected(removed.error());
  }
  return true;
}

Status DirHandle::sync() const {
  // Syncing a folder makes its entries durable, such as a name just created or renamed, and not
  // the contents of the files in it.
  if (::fsync(fd_.get()) != 0) return fail(last_system_error());
  return {};
}

}  // namespace kovra::platform

/*
 * Writes whole files through raw descriptors, reporting success only after fsync and close, and
 * checks folder entries relative to an open descriptor. Both writers loop until the last byte is
 * taken, but one truncates what is there while the other insists on a new name and unlinks its
 * file on failure. A durable replacement takes three calls in order: write a new file,
 * rename_replace it over the old one, then sync_dir the folder, since fsync on a file need not
 * flush its name.
 */
#include "platform/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sys_error.hpp"

namespace kovra::platform {

Status write_file_synced(const std::filesystem::path& path, std::string_view contents,
                         std::optional<std::filesystem::perms> mode) {
  return write_file_synced_at(AT_FDCWD, path, contents, mode);
}

Status write_file_synced_at(int dir_fd, const std::filesystem::path& path, std::string_view contents,
                            std::optional<std::filesystem::perms> mode) {
  const mode_t bits = mode ? static_cast<mode_t>(*mode) & 07777 : 0644;
  // With mode 0755 a new file starts as 0600 and fchmod then sets 0755 whatever the umask, so
  // others have no access before that. openat ignores its mode for an existing file; fchmod covers
  // that case too.
  int fd =
      ::openat(dir_fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode ? bits & 0600 : bits);
  if (fd < 0) return fail(last_system_error());
  if (mode && ::fchmod(fd, bits) != 0) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(system_error_text(err));
  }
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(system_error_text(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(system_error_text(err));
  }
  if (::close(fd) != 0) return fail(last_system_error());
  return {};
}

Result<bool> write_new_file_synced(const std::filesystem::path& path, std::string_view contents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(last_system_error());
  }
  // Takes the error by value, since close and unlink may change errno.
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(system_error_text(err));
  };
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    if (n == 0) return give_up(EIO);  // a write that accepts nothing
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  // Linux releases the descriptor even when close fails, so give_up, which would close it again,
  // is not used here.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(system_error_text(err));
  }
  return true;
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_system_error());
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::vector<std::filesystem::path> list_dir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

std::vector<bool> plain_files_in(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  return OpenFolder(dir).plain_files(names);
}

// O_PATH asks for no read permission on the folder and is enough for fstatat.
OpenFolder::OpenFolder(const std::filesystem::path& dir) : fd_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<bool> OpenFolder::plain_files(const std::vector<std::string>& names) const {
  std::vector<bool> out(names.size(), false);
  if (fd_ < 0) return out;
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat st {};
    // The order matters: st is read only after fstatat has filled it. Sockets, pipes and devices
    // count as plain here.
    out[i] = !names[i].empty() && names[i].find('/') == std::string::npos &&
             ::fstatat(fd_, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
             !S_ISDIR(st.st_mode);
  }
  return out;
}

}  // namespace kovra::platform

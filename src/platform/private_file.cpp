/*
 * Creates a folder and files meant for the current user alone. The folder is judged by what is on
 * disk after the attempt to create it, while for a file the open flags decide in one step whether
 * it is new.
 */
#include "platform/private_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/sys_error.hpp"

namespace kovra::platform {

namespace fs = std::filesystem;

Result<fs::path> ensure_private_subdir(const fs::path& parent, std::string_view name) {
  fs::path dir = parent / fs::path(std::string(name));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_system_error());
  struct stat st{};
  // EEXIST says only that the name is taken. lstat looks at the entry itself, so a link to a
  // folder fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return fail(last_system_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return fail(fmt::format("临时目录不可用: {}", dir.string()));
  // Mode 0750 & 0077 leaves 0050, so it is narrowed; 0700 leaves 0 and is kept.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(last_system_error());
  return dir;
}

Status write_new_private_file(const fs::path& path, std::string_view contents) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A file left by an earlier process, or a planted link: remove the entry itself.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_system_error());
    // One retry only: if the name is taken again by now, O_EXCL fails and that error is returned.
    fd = ::open(path.c_str(), kFlags, 0600);
  }
  if (fd < 0) return fail(last_system_error());
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close and unlink, which may change errno.
      std::string err = last_system_error();
      ::close(fd);
      ::unlink(path.c_str());
      return fail(std::move(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // close can report a delayed write error, so the file is dropped then too.
  if (::close(fd) != 0) {
    std::string err = last_system_error();
    ::unlink(path.c_str());
    return fail(std::move(err));
  }
  return {};
}

}  // namespace kovra::platform

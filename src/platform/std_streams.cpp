/*
 * Moves bytes straight between the caller and the standard descriptors, restarting calls a signal
 * interrupted; write errors are dropped, read errors reach the caller.
 */
#include "platform/std_streams.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/sys_error.hpp"

namespace kovra::platform {

namespace {

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A partial write only shortens `text`: 10 bytes with 4 taken leave 6 to write.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::size_t> read_stdin(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_system_error());
  }
}

void write_stdout(std::string_view text) {
  write_fd(STDOUT_FILENO, text);
}

void write_stderr(std::string_view text) {
  write_fd(STDERR_FILENO, text);
}

}  // namespace kovra::platform

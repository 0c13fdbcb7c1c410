/*
 * Runs one request and its answer over a non-blocking IPv4 socket: connect, send everything, then
 * read, waiting in poll whenever the socket is not ready. A single wait lasts at most its step's
 * timeout, while the optional deadline is looked at anew before each wait and so bounds them
 * together. In loopback_exchange a Socket closes the descriptor on every way out.
 * open_loopback_connection uses just the connecting part and hands its descriptor, set back to
 * blocking, to the caller.
 */
#include "platform/loopback_exchange.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/sys_error.hpp"

namespace kovra::platform {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds to wait for the next step: `step`, cut short by the deadline.
// Nothing once the deadline has passed.
std::optional<int> wait_ms(std::chrono::milliseconds step, const LoopbackLimits& limits) {
  auto wait = step;
  if (limits.deadline) {
    const auto left = *limits.deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    // Round up so that a wait never ends just short of the deadline.
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  // A negative timeout would make poll wait without end, so it is raised to 0, which only looks
  // once.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

// Waits until the socket is ready for `events`; fails on expiry.
Status await(int fd, short events, std::chrono::milliseconds step, const LoopbackLimits& limits) {
  for (;;) {
    // Computed again after a signal: the step starts over in full, but the time left to the
    // deadline has shrunk.
    const auto ms = wait_ms(step, limits);
    if (!ms) return fail("timed out");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, *ms);
    // Errors and hang-ups also count as ready; the caller's next system call on the socket finds
    // out which it was.
    if (n > 0) return {};
    if (n == 0) return fail("timed out");
    if (errno != EINTR) return fail(last_system_error());
  }
}

Status connect_loopback(int fd, std::uint16_t port, const LoopbackLimits& limits) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {};
  // An interrupted connect goes on in the background just like one in progress, so it is waited
  // for and not called again.
  if (errno != EINPROGRESS && errno != EINTR) return fail(last_system_error());
  KOVRA_TRY(await(fd, POLLOUT, limits.connect_timeout, limits));
  // Writable only means that the attempt has ended. SO_ERROR tells how, for example with a refused
  // connection.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(last_system_error());
  if (err != 0) return fail(system_error_text(err));
  return {};
}

Status send_all(int fd, std::string_view data, const LoopbackLimits& limits) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // The kernel may take only part: after 3000 of 5000 bytes the next pass sends the remaining
      // 2000.
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      KOVRA_TRY(await(fd, POLLOUT, limits.io_timeout, limits));
    } else {
      return fail(last_system_error());
    }
  }
  return {};
}

Result<std::string> read_answer(int fd, const LoopbackLimits& limits,
                                const std::function<bool(std::string_view)>& complete) {
  std::string answer;
  char buf[16384];
  while (answer.size() < limits.max_bytes) {
    // Never asks for more than the limit leaves: with `max_bytes` 20000 and 16384 bytes read, the
    // next read asks for 3616. Reaching the limit is no failure; what was read is returned.
    const std::size_t want = std::min(sizeof buf, limits.max_bytes - answer.size());
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      // Is given everything read so far, not just the newest piece.
      if (complete && complete(answer)) break;
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      KOVRA_TRY(await(fd, POLLIN, limits.io_timeout, limits));
    } else if (errno == ESHUTDOWN) {
      break;
    } else {
      return fail(last_system_error());
    }
  }
  return answer;
}

}  // namespace

LoopbackLimits limits_within(std::chrono::milliseconds limit, std::size_t max_bytes) {
  LoopbackLimits limits;
  limits.connect_timeout = limit;
  limits.io_timeout = limit;
  // The clock starts here, not at the connect: limits kept for a second exchange leave it only
  // what remains of the time.
  limits.deadline = Clock::now() + limit;
  limits.max_bytes = max_bytes;
  return limits;
}

Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                      const LoopbackLimits& limits,
                                      const std::function<bool(std::string_view)>& complete) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return fail(last_system_error());
  KOVRA_TRY(connect_loopback(socket.fd(), port, limits));
  KOVRA_TRY(send_all(socket.fd(), request, limits));
  return read_answer(socket.fd(), limits, complete);
}

Result<int> open_loopback_connection(std::uint16_t port, std::chrono::milliseconds timeout) {
  // A bare descriptor, since success passes it to the caller; each failure below has to close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_system_error());
  LoopbackLimits limits;
  limits.connect_timeout = timeout;
  if (auto connected = connect_loopback(fd, port, limits); !connected) {
    ::close(fd);
    return fail(connected.error());
  }
  // The flags are read first so that clearing O_NONBLOCK leaves the others as they were.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // The text is taken before the close, which may change errno.
    const std::string error = last_system_error();
    ::close(fd);
    return fail(error);
  }
  return fd;
}

// Applies to the whole process, and an ignored signal stays ignored in a program started by exec.
void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kovra::platform

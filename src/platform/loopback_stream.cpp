/*
 * Wraps one connected socket to a local port in calls that return regularly, so that a loop can
 * look at its stop condition. Reading waits in poll and then receives without blocking. Writing
 * relies on the socket's send timeout: call set_send_limit before write_all, or a full send buffer
 * can block it without cancelled being asked.
 */
#include "platform/loopback_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys_error.hpp"
#include "platform/loopback_exchange.hpp"

namespace kovra::platform {

Result<LoopbackStream> LoopbackStream::connect(uint16_t port, std::chrono::milliseconds timeout) {
  return LoopbackStream(KOVRA_TRY(open_loopback_connection(port, timeout)));
}

LoopbackStream::~LoopbackStream() {
  // A moved-from stream holds -1, so the descriptor is closed once.
  if (fd_ >= 0) ::close(fd_);
}

namespace {
void set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us. A limit of zero means no
  // timeout to the socket.
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

void LoopbackStream::set_send_limit(std::chrono::milliseconds limit) {
  set_time_limit(fd_, SO_SNDTIMEO, limit);
}

LoopbackStream::ReadOutcome LoopbackStream::read(char* buffer, std::size_t capacity, std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return {ReadState::TimedOut, 0};
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) return {ReadState::Bytes, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadState::Ended, 0};
    if (errno == EINTR) continue;
    // Readiness from poll is no promise of data, so an empty socket here counts as a timeout, not
    // a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadState::TimedOut, 0};
    if (errno == ESHUTDOWN) return {ReadState::Ended, 0};
    return {ReadState::Failed, 0};
  }
}

Status LoopbackStream::write_all(std::string_view bytes, std::chrono::milliseconds stall_limit,
                                 const std::function<bool()>& cancelled) {
  auto stall_end = std::chrono::steady_clock::now() + stall_limit;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      // Any progress restarts the stall clock, so a slow but steady peer may take longer than
      // stall_limit in total.
      stall_end = std::chrono::steady_clock::now() + stall_limit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (cancelled && cancelled()) return fail("已取消");
      // Past the stall limit this falls through and reports the error of the timed-out send.
      if (std::chrono::steady_clock::now() < stall_end) continue;
    }
    return fail(last_system_error());
  }
  return {};
}

void LoopbackStream::shutdown_both() {
  (void)::shutdown(fd_, SHUT_RDWR);
}

void LoopbackStream::reset_on_close() {
  const linger now{1, 0};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

}  // namespace kovra::platform

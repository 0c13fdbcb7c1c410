/*
 * Wraps the socket calls of a small IPv4 server and turns errno into results or accept states.
 * Descriptors travel as bare ints: the caller owns a listener or an accepted socket and ends it
 * with close_fd. How long the receiving and sending calls wait is set on the socket beforehand by
 * set_blocking_with_limits, not passed to each call.
 */
#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys_error.hpp"

namespace kovra::platform::tcp {

Result<int> listen_ipv4(std::string_view address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes dotted numbers only: a name such as "localhost" fails here with the text of EINVAL.
  if (::inet_pton(AF_INET, std::string(address).c_str(), &addr.sin_addr) != 1) return fail(system_error_text(EINVAL));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_system_error());
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // The text is taken before the close, which may overwrite errno.
    std::string error = last_system_error();
    ::close(fd);
    return fail(std::move(error));
  }
  return fd;
}

AcceptOutcome accept_one(int listen_fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (fd >= 0) {
    char text[INET_ADDRSTRLEN] = {};
    // An address that cannot be written leaves `peer` empty; the connection still counts as
    // accepted.
    if (addr.sin_family != AF_INET || !::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) text[0] = '\0';
    return {AcceptState::Accepted, fd, text};
  }
  switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return {AcceptState::WouldBlock, -1};
    // These leave the listener usable, so accepting can be tried again later.
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
      return {AcceptState::Transient, -1};
    default:
      return {AcceptState::Failed, -1};
  }
}

Status set_blocking_with_limits(int fd, int recv_ms, int send_ms) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_system_error());
  // 1500 ms become 1 s and 500000 µs. Zero means no limit to the kernel.
  timeval r{recv_ms / 1000, (recv_ms % 1000) * 1000};
  timeval s{send_ms / 1000, (send_ms % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return fail(last_system_error());
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) != 0) return fail(last_system_error());
  return {};
}

Result<std::string> peek(int fd, std::size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    // An expired receive limit arrives here too, as EAGAIN.
    if (n < 0) return fail(last_system_error());
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

void recv_once(int fd, std::size_t max) {
  std::string buf(max, '\0');
  (void)::recv(fd, buf.data(), buf.size(), 0);
}

Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void close_fd(int fd) {
  // Takes the -1 of an outcome without a connection and does nothing.
  if (fd >= 0) ::close(fd);
}

std::vector<std::string> interface_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may come without an address, so the pointer is tested before its family.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace kovra::platform::tcp

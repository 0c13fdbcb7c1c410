// Plain TCP sockets for a server on the local network: a listener, accepting
// without blocking, the limits of an accepted socket, a peek, and the
// machine's own IPv4 addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform::tcp {

// A close-on-exec, non-blocking IPv4 listener on `address`:`port`, with
// SO_REUSEADDR so that a restart can bind again at once.
Result<int> listen_ipv4(std::string_view address, uint16_t port);

enum class AcceptState : uint8_t { Accepted, WouldBlock, Transient, Failed };
struct AcceptOutcome {
  AcceptState state = AcceptState::WouldBlock;
  int fd = -1;
  std::string peer;  // the peer's address, dotted
};
// One pending connection (close-on-exec). Running out of descriptors or a
// connection aborted before it was taken counts as transient.
AcceptOutcome accept_one(int listen_fd);

// Blocking mode with receive and send time limits.
Status set_blocking_with_limits(int fd, int recv_ms, int send_ms);

// Up to `max` bytes that the peer has sent, left unread; empty when the peer
// has closed; failure on a time-out or an error.
Result<std::string> peek(int fd, std::size_t max);

// Receives once, up to `max` bytes; failures are ignored.
void recv_once(int fd, std::size_t max);

// Sends all of `bytes`, repeating partial sends.
Status send_all(int fd, std::string_view bytes);

void close_fd(int fd);

// The IPv4 addresses of the machine's interfaces that are up, dotted.
std::vector<std::string> interface_ipv4_addresses();

}  // namespace kovra::platform::tcp

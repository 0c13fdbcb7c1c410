// The LAN listener on `mobilePort`: a plain request gets the phone page, a
// WebSocket upgrade becomes a phone session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mobile/state.hpp"

namespace kovra::mobile {

// Connections that have not said hello, at most: in all, and from one peer
// address. A newcomer over either bound makes the oldest of them go (of its
// own peer, or of the peer holding the most); each has `hello_limit` from
// its acceptance.
inline constexpr std::size_t kMaxBeforeHello = 128;
inline constexpr std::size_t kMaxBeforeHelloPerPeer = 16;

class HelloGate;

// A connection's place among those that have not said hello; left at the
// hello or at the end, whichever comes first.
class HelloTicket {
 public:
  HelloTicket(std::shared_ptr<HelloGate> gate, uint64_t id);
  HelloTicket(HelloTicket&&) = default;
  ~HelloTicket();
  void leave();
  // While the page is being sent, newcomers do not make room by dropping it.
  void answering(bool busy);

 private:
  std::shared_ptr<HelloGate> gate_;
  uint64_t id_ = 0;
};

// Starts the "mobile-gateway" thread for the current settings.
void start_gateway(MobileState& state);
// Ends the running listener and its sessions at their next check.
void stop_gateway(MobileState& state);

void run_listener(MobileState& state, std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t captured,
                  std::string address, uint16_t port);
// Serves one accepted connection and closes it, leaving `ticket` first.
void mobile_handle_connection(MobileState& state, int fd, std::shared_ptr<std::atomic<uint64_t>> generation,
                              uint64_t captured, HelloTicket& ticket);
// Answers with the page; the caller closes the socket.
void mobile_serve_page(MobileState& state, int fd);

// The request's first bytes name a WebSocket upgrade.
bool looks_like_upgrade(std::string_view peeked);

}  // namespace kovra::mobile

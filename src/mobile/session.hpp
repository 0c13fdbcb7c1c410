// One phone's session on an accepted WebSocket: hello, the turn of reading,
// forwarding terminal output and writing the outbox, dispatch of requests,
// the terminal channel and the hand-over of actions to the window.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.hpp"
#include "mobile/state.hpp"
#include "platform/ws_server.hpp"

namespace kovra::mobile {

// The WebSocket a session reads and writes: a socket the gateway accepted, or
// the desktop's own connection to the relay.
class PhoneSocket {
 public:
  virtual ~PhoneSocket() = default;
  // Waits at most `wait_ms` for one message or control frame.
  virtual platform::ws::ReadOutcome read(int wait_ms) = 0;
  virtual Status write_text(std::string_view text) = 0;
  virtual Status write_binary(std::string_view bytes) = 0;
  virtual Status write_ping() = 0;
  virtual bool closed() const = 0;
  // Largest message the session reads from now on, where the transport can limit it.
  virtual void set_message_limit(std::size_t /*bytes*/) {}
  // Told at every good hello.
  virtual void said_hello() {}
};

// Runs until the session ends; true when it ended on a close frame with code
// 4000 (a displaced desktop on the relay).
bool mobile_session_loop(MobileState& state, PhoneSocket& ws, std::shared_ptr<std::atomic<uint64_t>> generation,
                         uint64_t captured);
// On a socket the listener accepted; `said_hello` is called at every good hello.
bool mobile_session_loop(MobileState& state, platform::ws::Connection& ws,
                         std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t captured,
                         std::function<void()> said_hello = {});

// The fsError of a gated request while file management is off.
std::string fs_disabled_reply(std::string_view op);

// The image's extension from its first bytes.
std::string_view image_extension(std::string_view bytes);

}  // namespace kovra::mobile

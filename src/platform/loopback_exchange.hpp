// One request over a fresh TCP connection to 127.0.0.1: connect with a time
// limit, send the bytes in full, read the answer until the peer closes. Kept
// to plain sockets so that short-lived helper processes start fast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform {

struct LoopbackLimits {
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds io_timeout{5000};  // each wait to send or to receive
  // When set, the whole exchange (connect, send, receive) ends by then.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  std::size_t max_bytes = std::size_t{1} << 20;  // answer bytes read at most
};

// Each step and the whole exchange within `limit` from now, reading at most
// `max_bytes` of the answer.
LoopbackLimits limits_within(std::chrono::milliseconds limit, std::size_t max_bytes);

// Sends `request` to 127.0.0.1:port and returns the bytes read until the peer
// closed (or shut down) the connection, `max_bytes` arrived, or `complete`
// (when given, asked after every read) calls what was read a whole answer.
// Fails with the system error text, or "timed out" when a limit expired.
Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                      const LoopbackLimits& limits,
                                      const std::function<bool(std::string_view)>& complete = {});

// A blocking, close-on-exec TCP connection to 127.0.0.1:port, made within
// `timeout`; the caller owns the descriptor.
Result<int> open_loopback_connection(std::uint16_t port, std::chrono::milliseconds timeout);

// Writes to a pipe or socket whose reader is gone fail with EPIPE instead of
// ending the process.
void ignore_broken_pipes();

}  // namespace kovra::platform

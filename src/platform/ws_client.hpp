// A WebSocket client (RFC 6455) over TCP for ws:// and over TLS for wss://,
// the server's certificate checked against the system's root store. One
// thread uses it: reads wait a bounded time, writes are queued and flushed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/name_lookup.hpp"

namespace kovra::platform {

struct WsUrl {
  bool secure = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string target;  // path and query, "/" at least
};
// ws:// or wss:// with a host, an optional port and path.
Result<WsUrl> parse_ws_url(std::string_view url);
// 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_host(std::string_view host);

struct WsRead {
  enum class Kind : uint8_t { Text, Binary, TimedOut, Closed, Failed };
  Kind kind = Kind::Failed;
  std::string data;                    // the message, or the error's text
  std::optional<uint16_t> close_code;  // Closed: the peer's code, when it gave one
};

class WsClient {
 public:
  struct Options {
    std::chrono::milliseconds connect_limit{10000};  // connect, TLS and opening handshake
    std::function<bool()> cancelled;                 // asked while connecting: true gives up
    std::chrono::milliseconds flush_limit{30000};
    std::size_t max_message = std::size_t{64} << 20;
    HostLookup lookup;  // a host name's addresses; empty: the system's resolver
  };

  static Result<std::unique_ptr<WsClient>> connect(const WsUrl& url, const Options& options);
  virtual ~WsClient() = default;

  // One message, waiting at most `limit`.
  virtual WsRead read(std::chrono::milliseconds limit) = 0;
  // Queues a message to be written in order.
  virtual void queue(bool binary, std::string message) = 0;
  // Writes everything queued; fails on a write error or when the flush limit passes.
  virtual Status flush() = 0;
  // Writes a ping frame now.
  virtual Status ping() = 0;
  // True once a ping or pong arrived since the last call.
  virtual bool take_control_seen() = 0;
};

}  // namespace kovra::platform

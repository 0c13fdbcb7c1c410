// The loopback bridge between the front end and the native side: an HTTP
// server for the embedded pages and a WebSocket per window at `/bridge`, on
// 127.0.0.1 only. Each window gets its own secret token; a request whose
// Host is not this server, an upgrade from another origin and an unknown
// token are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform::bridge {

struct AssetResponse {
  std::string body;
  std::string content_type;
  std::string content_encoding;  // "" when the body is sent as it is
};

// Answers a GET for `path` (the request target without its query), none for 404.
using AssetLookup = std::function<std::optional<AssetResponse>(std::string_view path)>;

using ConnectionId = uint64_t;

// Called on the bridge thread; they must not block it.
struct Handlers {
  AssetLookup assets;
  // A text frame from the window `label` over connection `id`.
  std::function<void(ConnectionId id, const std::string& label, std::string text)> on_message;
  std::function<void(ConnectionId id)> on_close;
};

// Largest frame read from or queued for a window (terminal scrollback is large).
inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;

struct ServerCore;

// A copyable handle for sending; it keeps working (failing) after the server stops.
class Outbox {
 public:
  Outbox() = default;
  // Queues `text` for one connection. Fails when it is closed or unknown.
  Status send(ConnectionId id, std::string text) const;
  // Queues `text` for every connected window. Fails when none is connected.
  Status broadcast(std::string text) const;

 private:
  friend class Server;
  explicit Outbox(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ServerCore> core_;
};

class Server {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) on its own thread.
  static Result<std::unique_ptr<Server>> start(Handlers handlers, uint16_t port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a window and returns its fresh token (64 hex digits).
  std::string add_window(std::string label);
  // Forgets a window's token: later upgrades with it are refused and the
  // connections it opened are closed.
  void remove_window(std::string_view token);

  uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // "http://127.0.0.1:PORT/<page>#token=<token>"
  std::string page_url(std::string_view page, std::string_view token) const;

  Status send(ConnectionId id, std::string text) { return outbox().send(id, std::move(text)); }
  Status broadcast(std::string text) { return outbox().broadcast(std::move(text)); }
  Outbox outbox() const { return Outbox(core_); }

  // Closes every connection and joins the bridge thread. Not from a handler.
  void stop();

 private:
  explicit Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ServerCore> core_;
};

}  // namespace kovra::platform::bridge

// The local status server: 127.0.0.1 at `hookPort`, where the relay modes
// report hook events and status lines. One loop thread handles the requests,
// each session's in arrival order, the sessions in turn and strangers last;
// connections are read concurrently beneath it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "platform/loopback_http.hpp"

namespace kovra::app {
class App;
}

namespace kovra::hooks {

enum class Route { Hook, StatusLine, McpPool, Delivery, Design, DesignOff, NotFound };

// The URL up to the first '?'.
std::string_view route_path(std::string_view url);
// The raw value of the first `key=` piece of the query; "" when absent.
std::string_view query_param(std::string_view url, std::string_view key);
// An unsigned decimal with an optional '+'; 0 for anything else.
uint64_t parse_gen(std::string_view text);
// Paths compare byte for byte.
Route route_of(std::string_view method, std::string_view url);

// Receives and dispatches requests until receiving fails.
void hook_server_loop(app::App& app, platform::loopback_http::Server& server);

class StatusServer {
 public:
  // Binds 127.0.0.1:`port` and starts the loop; fails with the system error text.
  static Result<std::unique_ptr<StatusServer>> start(app::App& app, uint16_t port);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  uint16_t port() const { return server_->port(); }
  // Ends the loop and waits for it.
  void stop();

 private:
  StatusServer() = default;
  std::unique_ptr<platform::loopback_http::Server> server_;
  std::thread loop_;
};

// The setup step's start: the server, or none after the line
// "本地状态服务器启动失败（端口 {}）: {}" on standard error.
std::unique_ptr<StatusServer> start_status_server(app::App& app, uint16_t port);

}  // namespace kovra::hooks

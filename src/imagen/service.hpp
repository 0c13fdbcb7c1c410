// The local image-task service on 127.0.0.1: list, read, submit and cancel
// tasks for the image MCP server, behind the service token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/result.hpp"
#include "imagen/tasks.hpp"
#include "platform/loopback_http.hpp"

namespace kovra::app {
class App;
}

namespace kovra::imagen {

class ImagenHttpService {
 public:
  ImagenHttpService(std::unique_ptr<platform::loopback_http::Server> server, std::thread thread)
      : server_(std::move(server)), thread_(std::move(thread)) {}
  ~ImagenHttpService();
  ImagenHttpService(const ImagenHttpService&) = delete;
  ImagenHttpService& operator=(const ImagenHttpService&) = delete;

  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<platform::loopback_http::Server> server_;
  std::thread thread_;
};

// The port served on, or the message of the failed start; unset before it.
using ServiceOutcome = std::variant<uint16_t, std::string>;
std::optional<ServiceOutcome> http_service_outcome();

// The set-up's start, once per process: port and token from the image
// settings; the outcome is recorded.
std::unique_ptr<ImagenHttpService> start_http_service(app::App& app);

// Serves on `port` (0: a free one) with `token` on the thread "imagen-http".
Result<std::unique_ptr<ImagenHttpService>> serve_tasks(app::App& app, uint16_t port, std::string token);

platform::loopback_http::Response http_server(app::App& app, const std::string& token,
                                              const platform::loopback_http::Request& request);

platform::loopback_http::Response json_reply(const Value& value, int status);

}  // namespace kovra::imagen

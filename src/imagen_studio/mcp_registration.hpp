// The kovra-image entry of the coding tool's global MCP configuration, kept
// in line with `mcpEnabled`, and the status the settings panel shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/service.hpp"

namespace kovra::app {
class AppState;
}

namespace kovra::imagen {

// Filled at start-up by whoever starts the image-task service; unset (or
// answering none) means the start has not been tried.
struct StudioServices {
  std::function<std::optional<ServiceOutcome>()> service_outcome;
};

// Writes the entry when enabled (nothing when it is already equal), removes
// it when not (nothing when there is none).
Status sync_mcp_registration(bool enabled);

struct ImagenMcpStatus {
  bool enabled = false;
  bool registered = false;
  uint16_t port = 0;
  bool serverOk = false;
  uint16_t boundPort = 0;
  std::string serverError;

  static constexpr std::string_view json_name = "struct ImagenMcpStatus";
  static constexpr auto json_fields() {
    using S = ImagenMcpStatus;
    return std::tuple{json::field("enabled", &S::enabled),     json::field("registered", &S::registered),
                      json::field("port", &S::port),           json::field("serverOk", &S::serverOk),
                      json::field("boundPort", &S::boundPort), json::field("serverError", &S::serverError)};
  }
};

// Whether the entry exists and how the image-task service's start went.
ImagenMcpStatus mcp_status(app::AppState& state, const StudioServices* services);

}  // namespace kovra::imagen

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

namespace kovra::app {
class AppState;
}

namespace kovra::imagen_studio {

// The start outcome of the local image-task service: the port it listens
// on, or the error of a failed start.
using ServiceOutcome = std::variant<uint16_t, std::string>;

// Filled at start-up by whoever starts the image-task service; unset (or
// answering none) means the start has not been tried.
struct StudioServices {
  std::function<std::optional<ServiceOutcome>()> service_outcome;
};

// Writes the entry when enabled (nothing when it is already equal), removes
// it when not (nothing when there is none).
Status sync_mcp_registration(bool enabled);

// {enabled, registered, port, serverOk, boundPort, serverError}.
json::Json mcp_status(app::AppState& state, const StudioServices* services);

}  // namespace kovra::imagen_studio

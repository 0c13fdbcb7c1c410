// The DevTools-protocol client of the preview page: discovery over HTTP, one
// WebSocket owned by a background event loop, blocking calls matched by id.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "preview/devtools_types.hpp"
#include "preview/state.hpp"

namespace kovra::preview::cdp {

// Receives console texts that begin with "__KOVRA_", on the event-loop thread.
using ConsoleCallback = std::function<void(std::string)>;

// One GET of "http://127.0.0.1:{port}{path}" within 1.5 s, parsed as JSON.
Result<json::Json> http_get(std::uint16_t port, std::string_view path);

// The needle that finds the page target of `url`.
std::string target_needle(std::string_view url);

// Makes sure a connection and a page session exist; copies of both, or
// nothing when either is still missing.
std::optional<CdpHandle> connect(const PreviewState& state, const ConsoleCallback& on_console);

// Sends one method and waits up to 6 s for its reply.
Reply call(const CdpConnection& connection, std::string_view method, json::Json params,
           std::optional<std::string> session_id);

}  // namespace kovra::preview::cdp

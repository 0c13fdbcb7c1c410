// The stdio MCP server kovra-image (`kovra --mcp-image`): JSON-RPC 2.0, one
// message a line, answered in turn on the calling thread; its tools reach the
// running application through the image-task service (imagen/mcp_tools.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "imagen/mcp_tools.hpp"

namespace kovra::imagen::server {

// Standard input, up to buf.size() bytes a call: how many, 0 at its end,
// nothing on a read failure.
using InputRead = std::function<std::optional<std::size_t>(std::span<char> buf)>;
// Writes all of `text`; failures are ignored.
using OutputWrite = std::function<void(std::string_view text)>;

// The answer to one message, nothing when it gets none.
std::optional<Value> answer(const Value& message, const std::optional<ServiceTarget>& target, const Waits& waits = {});

// The message loop over `in` and `out` until the input ends.
void serve(const std::optional<ServiceTarget>& target, const InputRead& in, const OutputWrite& out,
           const Waits& waits = {});

// The service target of the configuration: its port and token, nothing when
// the token is empty.
std::optional<ServiceTarget> configured_target();

// The whole mode: the configuration read once, then the loop.
void run(const InputRead& in, const OutputWrite& out);

}  // namespace kovra::imagen::server

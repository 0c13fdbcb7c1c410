// The code-index commands (status, pool statistics, rebuild) and the route of
// the shared MCP pool on the status server.
#pragma once

#include <string>

#include "platform/loopback_http.hpp"

namespace kovra::index::mcp_pool {
struct McpPool;
}

namespace kovra::app {

class AppState;
class CommandTable;

void register_index_commands(CommandTable& table);

// Answers one /kovra-mcp-pool request.
void mcp_pool_handle(index::mcp_pool::McpPool& pool, AppState& state, platform::loopback_http::Exchange& ex,
                     const std::string& token);

}  // namespace kovra::app

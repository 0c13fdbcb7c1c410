// The code-index MCP relay (`--mcp-index`): each JSON-RPC line goes to the
// running application's shared pool, or is answered in this process from the
// project's index database. It runs from libkovra_app.so, which holds the
// index, SQLite and the parsers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "index/server.hpp"
#include "lib/relay.hpp"

namespace kovra::app {

// The process exit code.
int relay_mcp_index(const HelperContext& ctx);

// The shared MCP pool of the running application, as the environment names it.
struct McpPool {
  std::uint16_t port = 0;
  std::string token;
};

// `KOVRA_HOOK_PORT` as a port other than 0 and a `KOVRA_MCP_POOL_TOKEN` that
// is not blank; nothing otherwise.
std::optional<McpPool> mcp_pool_from_env(const EnvLookup& env);

// One message through the pool over a new connection: a reply text, nothing
// (no reply), or a failure after which the message is answered locally.
Result<std::optional<std::string>> forward_to_mcp_pool(const McpPool& pool, std::string_view project_root,
                                                       const json::Json& message);

// The dispatch's memory tools (the Markdown check with the index's parser)
// and the environment of the delivery tools; the helper and the pool share it.
index::DispatchHost index_dispatch_host(EnvLookup env);

// Answers MCP messages in this process, from the project's index database.
// The database is looked for again on each answer until it is there, and
// reopened when a forced scan replaced it.
class LocalIndexAnswerer {
 public:
  LocalIndexAnswerer(std::string project_root, EnvLookup env);
  // The reply to a request; nothing for a notification.
  std::optional<std::string> answer(const json::Node& message);

 private:
  std::string project_root_;
  std::filesystem::path db_path_;
  std::optional<index::IndexConnection> conn_;
  index::DispatchHost host_;
};

}  // namespace kovra::app

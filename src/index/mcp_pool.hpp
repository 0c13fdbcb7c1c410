// The shared MCP pool of the running application: one read-only connection
// per project for every --mcp-index process, its counters and its token.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "index/server.hpp"

namespace kovra::index::mcp_pool {

struct PoolSlot {
  std::mutex mu;
  std::filesystem::path db_path;
  std::optional<IndexConnection> connection;
};

struct McpPool {
  std::string token;  // a version-4 UUID, fixed for the process
  std::mutex mu;      // the pool lock: guards `slots`
  std::map<std::string, std::shared_ptr<PoolSlot>> slots;
  std::atomic<std::uint64_t> totalOpens{0};
  std::atomic<std::uint64_t> reuseHits{0};
  std::atomic<std::uint64_t> totalRequests{0};
  DispatchHost host;  // filled at start-up
};

std::unique_ptr<McpPool> new_pool();

// The canonical path's text, else the normalised form of the root.
std::string project_key(std::string_view root);

void evict_project(McpPool& pool, std::string_view root);

// {activeProjects, totalOpens, reuseHits, totalRequests}.
json::Json stats_json(McpPool& pool);

struct PoolEnvelope {
  std::string projectRoot;
  json::Node rpc;
};

// Values an envelope may hold (scalars, containers and member keys alike):
// far above a tool call's, and small enough that many read at once stay small.
inline constexpr std::size_t kEnvelopeValues = 4096;

// The body of a pool request: an object with both keys once each (other keys
// ignored), or an array of exactly the two values, of at most
// `kEnvelopeValues` values.
Result<PoolEnvelope> parse_envelope(std::string_view body);

// The registered project text that `root` names: the same canonical path;
// for a root that cannot be canonicalised, the same text. None otherwise.
std::optional<std::string> registered_text(std::string_view root, const std::vector<std::string>& registered);

// Serves one admitted request; `db_text` names the index database.
std::optional<Value> serve(McpPool& pool, const PoolEnvelope& envelope, const std::string& db_text);

}  // namespace kovra::index::mcp_pool

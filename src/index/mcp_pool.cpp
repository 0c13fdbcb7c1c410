/*
 * Answers index requests for many projects over pooled read-only connections, one slot per project
 * key. A request body is parsed into an envelope, its root can be matched against the registered
 * projects, and serve finds or creates the slot and hands the call to the dispatcher. The pool
 * lock covers only the map of slots; each slot has its own lock, so a slow request holds up its
 * own project and not the others.
 */
#include "index/mcp_pool.hpp"

#include <system_error>

#include "app/paths.hpp"
#include "core/uuid.hpp"
#include "index/db.hpp"

namespace kovra::index::mcp_pool {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical(std::string_view root) {
  // A NUL would end the path the system sees and name another folder.
  if (root.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path p = fs::canonical(fs::path(std::string(root)), ec);
  // An empty root names no project, whatever the system makes of it.
  if (ec || root.empty()) return std::nullopt;
  return p;
}

}  // namespace

std::unique_ptr<McpPool> new_pool() {
  auto pool = std::make_unique<McpPool>();
  pool->token = core::random_uuid();
  return pool;
}

std::string project_key(std::string_view root) {
  // Different spellings of one existing folder share a key; a folder that is gone still gets one
  // from its text.
  if (auto p = canonical(root)) return p->string();
  return app::normalize_path_separators(root);
}

void evict_project(McpPool& pool, std::string_view root) {
  const std::string key = project_key(root);
  std::shared_ptr<PoolSlot> dropped;  // closed outside the pool lock
  std::lock_guard lock(pool.mu);
  if (auto it = pool.slots.find(key); it != pool.slots.end()) {
    // A request being served holds its own share of the slot and finishes on it.
    dropped = std::move(it->second);
    pool.slots.erase(it);
  }
}

json::Json stats_json(McpPool& pool) {
  std::uint64_t active = 0;
  {
    std::lock_guard lock(pool.mu);
    // Only this figure needs the lock; the counters are atomic and read one by one, so together
    // they are no exact snapshot.
    active = pool.slots.size();
  }
  json::Json out = json::Json::object();
  out["activeProjects"] = active;
  out["totalOpens"] = pool.totalOpens.load();
  out["reuseHits"] = pool.reuseHits.load();
  out["totalRequests"] = pool.totalRequests.load();
  return out;
}

Result<PoolEnvelope> parse_envelope(std::string_view body) {
  auto node = json::read_node(body, json::Bounds{kEnvelopeValues});
  if (!node) return fail("invalid json");
  PoolEnvelope env;
  if (node->is_array()) {
    if (node->items.size() != 2 || !node->items[0].is_string()) return fail("invalid json");
    return PoolEnvelope{node->items[0].text, node->items[1]};
  }
  if (!node->is_object()) return fail("invalid json");
  bool root = false, rpc = false;
  // The whole list is walked, so a key given twice is refused instead of one value silently
  // winning.
  for (auto& [key, value] : node->members) {
    if (key == "projectRoot") {
      if (root || !value.is_string()) return fail("invalid json");
      root = true;
      env.projectRoot = value.text;
    } else if (key == "rpc") {
      if (rpc) return fail("invalid json");
      rpc = true;
      env.rpc = value;
    }
  }
  if (!root || !rpc) return fail("invalid json");
  return env;
}

std::optional<std::string> registered_text(std::string_view root, const std::vector<std::string>& registered) {
  if (root.find('\0') != std::string_view::npos) return std::nullopt;  // no folder's name
  const std::optional<fs::path> own = canonical(root);
  for (const std::string& path : registered) {
    if (own) {
      // Returns the registered spelling, not the caller's, so a root reached through a link still
      // yields the text the project was registered under.
      if (auto other = canonical(path); other && *other == *own) return path;
    } else if (path == root) {
      return path;
    }
  }
  return std::nullopt;
}

std::optional<Value> serve(McpPool& pool, const PoolEnvelope& envelope, const std::string& db_text) {
  const fs::path file = index::db_path(db_text);
  pool.totalRequests.fetch_add(1);
  const std::string key = project_key(envelope.projectRoot);
  std::shared_ptr<PoolSlot> slot;
  {
    std::lock_guard lock(pool.mu);
    if (auto it = pool.slots.find(key); it != pool.slots.end()) {
      pool.reuseHits.fetch_add(1);
      slot = it->second;
    } else {
      slot = std::make_shared<PoolSlot>();
      slot->db_path = file;
      // No other thread can see the slot until it is in the map, so its own lock is not needed
      // yet.
      slot->connection = open_index_readonly(file);
      if (slot->connection) pool.totalOpens.fetch_add(1);
      pool.slots.emplace(key, slot);
    }
  }
  // Held through the dispatch: requests on one connection take turns.
  std::lock_guard lock(slot->mu);
  const bool had = slot->connection.has_value();
  const bool current = had && slot->connection->still_current(slot->db_path);
  if (!current) {
    // If reopening fails, the old connection stays in use; with none at all the dispatcher gets a
    // null database.
    if (auto fresh = open_index_readonly(slot->db_path)) {
      slot->connection = std::move(fresh);
      pool.totalOpens.fetch_add(1);
    }
  }
  core::sqlite::Database* db = slot->connection ? &slot->connection->db : nullptr;
  return index_mcp_dispatch(envelope.rpc, db, envelope.projectRoot, pool.host);
}

}  // namespace kovra::index::mcp_pool

// What the project registry and the settings command ask of other
// subsystems. Each subsystem fills its members when it is created at start-up;
// a member left empty does nothing (its subsystem is not part of this build).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kovra::app {

struct ProjectServices {
  // Files and git: the main project folder git reports for a folder (runs git).
  std::function<std::optional<std::string>(const std::string& folder)> main_project_of;

  // Agent configuration: the `kovra-index` entry of a project's MCP configuration.
  std::function<Status(const std::string& folder)> register_index_mcp;
  std::function<Status(const std::string& folder)> remove_index_mcp;

  // Code index: jobs for the indexer and the shared MCP pool.
  std::function<void(const std::string& folder, bool force)> submit_scan;
  std::function<void(const std::string& folder)> submit_remove;
  std::function<void(const std::string& folder)> evict_mcp_pool;

  // Session records: a first sync of new folders, and the stored rows of a
  // removed folder (artifacts, vault rows, and the engineering memory of
  // `memory_key` when given). `vault_removals` is read under the
  // configuration lock together with the folders; a sync given that count
  // writes nothing for a folder removed after it.
  std::function<uint64_t()> vault_removals;
  std::function<void(std::vector<std::string> folders, bool merge_app_sessions, uint64_t removals,
                     std::chrono::milliseconds budget)>
      vault_sync;
  std::function<Status(const std::string& folder, const std::optional<std::string>& memory_key)> purge_stores;

  // Phone gateway: what the phones' list shows changed (a project added or
  // removed, file management switched on or off); they get it again.
  std::function<void()> phone_list_changed;

  // Phone gateway, relay link and tunnel link: start, or end the running one.
  std::function<void()> start_gateway;
  std::function<void()> stop_gateway;
  std::function<void()> start_relay;
  std::function<void()> stop_relay;
  std::function<void()> start_tunnel;
  std::function<void()> stop_tunnel;
};

}  // namespace kovra::app

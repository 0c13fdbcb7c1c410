// The coding tool's MCP configuration files (mcp_config.json), global and per
// project: their location, their server table, and single-entry updates that
// carry every other member of the file through.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json_document.hpp"
#include "core/result.hpp"

namespace kovra::mcp {

// A server table: names to server objects, in byte order of the names.
using Servers = json_document::Value;

// ~/.gemini/config/mcp_config.json ("." for the home folder when there is none).
std::filesystem::path global_config_path();

// <project>/.agents/mcp_config.json, the project exactly as given.
std::filesystem::path project_config_path(std::string_view project);

// "global": the global file; "project": the file of `project_path`, which must
// not be blank ("未指定项目"); any other scope: "未知作用域: {}".
Result<std::filesystem::path> config_path(std::string_view scope, std::optional<std::string_view> project_path);

// The file's `mcpServers` object; an empty object for a missing, unreadable
// or malformed file. Never fails.
Servers read_servers(const std::filesystem::path& file);

// (global, project) server tables; the project half is empty without a
// non-blank project path. Never fails.
std::pair<Servers, Servers> read_scopes(std::optional<std::string_view> project_path);

// Inserts the server under the trimmed name, or replaces the entry whole.
// With `create` a name already in the file fails and the file stays as it was.
Status save_server(std::string_view scope, std::optional<std::string_view> project_path, std::string_view name,
                   std::string_view server_json, bool create = false);

// Removes the entry named exactly `name`, if any (the file is rewritten anyway).
Status remove_server(std::string_view scope, std::optional<std::string_view> project_path, std::string_view name);

// Sets `disabled` to true, or removes the key; a missing entry is no failure.
Status set_server_disabled(std::string_view scope, std::optional<std::string_view> project_path,
                           std::string_view name, bool disabled);

// Writes the kovra-index entry (this executable, --mcp-index --project <project>)
// when the work-directory guard lets .agents/mcp_config.json of the project be
// written (a linked .agents folder is refused with the guard's message).
Status register_index_server(std::string_view project);

}  // namespace kovra::mcp

// The coding tool's sub-agent files: the global and project agents folders,
// the file format and its reader, the listing, the path guard of every change
// to an existing file, and deleting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::agents {

struct AgentFileEntry {
  std::string path;
  std::string scope;
  std::string name;
  std::string description;
  std::string model;  // empty for none or "inherit"
  bool mainAgent = false;
  bool subagent = true;
  std::vector<std::string> tools;
  std::string prompt;

  static constexpr std::string_view json_name = "struct AgentFileEntry";
  static constexpr auto json_fields() {
    using E = AgentFileEntry;
    return std::tuple{json::field("path", &E::path),         json::field("scope", &E::scope),
                      json::field("name", &E::name),         json::field("description", &E::description),
                      json::field("model", &E::model),       json::field("mainAgent", &E::mainAgent),
                      json::field("subagent", &E::subagent), json::field("tools", &E::tools),
                      json::field("prompt", &E::prompt)};
  }
  bool operator==(const AgentFileEntry&) const = default;
};

struct BuiltinAgentEntry {
  std::string name;
  std::string description;
  std::string defaultModel;

  static constexpr std::string_view json_name = "struct BuiltinAgentEntry";
  static constexpr auto json_fields() {
    using E = BuiltinAgentEntry;
    return std::tuple{json::field("name", &E::name), json::field("description", &E::description),
                      json::field("defaultModel", &E::defaultModel)};
  }
};

// The tool's three built-in sub-agents; their names are reserved.
const std::vector<BuiltinAgentEntry>& builtin_agents();

// ~/.gemini/config/agents; none when the home folder is unknown.
std::optional<std::filesystem::path> global_agents_dir();

// <project, trimmed>/.agents/agents
std::filesystem::path project_agents_dir(std::string_view project_path);

// The entry of one file's text (the reader without the file system).
AgentFileEntry parse_agent_text(std::string_view text, std::string path, std::string_view scope,
                                std::string_view default_name);

// None when the file cannot be read as UTF-8 text, or, with a `project`, is
// reached through a link out of it.
std::optional<AgentFileEntry> parse_agent_file(const std::filesystem::path& file, std::string_view scope,
                                               std::string_view default_name,
                                               const std::optional<std::filesystem::path>& project = {});

// Appends the agents found at the top level of `dir` (`*.md` files, and
// sub-folders holding `agent.md`); a folder that cannot be read adds nothing.
// With a `project`, files are read as parse_agent_file reads them.
void list_agent_files(const std::filesystem::path& dir, std::string_view scope, std::vector<AgentFileEntry>& out,
                      const std::optional<std::filesystem::path>& project = {});

// The global agents, then the project's (when `project_path` is not blank),
// sorted by scope, then name.
std::vector<AgentFileEntry> list_agents(const std::optional<std::string>& project_path);

// The allowed agents folder holding the agent file `path`, or the refusal.
Result<std::filesystem::path> check_agent_path(std::string_view path);

// Is `dir` one of the allowed agents folders (global, or of a registered project)?
bool is_allowed_agents_dir(const std::filesystem::path& dir);

// The registered project whose agents folder `dir` is; none for the global
// folder and any other.
std::optional<std::filesystem::path> project_of_agents_dir(const std::filesystem::path& dir);

// Deletes an agent file that passes the guard (and its own folder when that
// is left empty).
Status delete_agent_file(std::string_view path);

}  // namespace kovra::agents

// Writing sub-agent files: creating and rewriting one from the editor, the
// quoting of front matter values, and changing the model line in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kovra::agents {

// The tool names an agent may be saved with.
const std::vector<std::string_view>& accepted_tool_names();

// The arguments of agents_save.
struct AgentSaveRequest {
  std::string scope;
  std::optional<std::string> projectPath;
  std::optional<std::string> existingPath;
  std::string name;
  std::string description;
  std::string model;
  bool mainAgent = false;
  bool subagent = true;
  std::vector<std::string> tools;
  std::string prompt;
};

// The agents folder of "global" or "project".
Result<std::filesystem::path> agents_dir(std::string_view scope, const std::optional<std::string>& project_path);

// The trimmed value, double-quoted (backslashes doubled, quotes escaped) when
// the front matter reader would otherwise misread it.
std::string yaml_quote(std::string_view value);

// The file text a valid request writes (name, description and prompt as sent);
// `kept` are front matter lines of other keys, written after the known ones.
std::string render_agent_file(const AgentSaveRequest& request, const std::vector<std::string>& kept = {});

// Checks, writes and answers the written path. Rewriting an existing file
// keeps its front matter keys that the request does not carry.
Result<std::string> save_agent_file(const AgentSaveRequest& request);

// Replaces, inserts or removes the top-level `model:` line of an agent file.
Status set_agent_model(std::string_view path, std::string_view model);

}  // namespace kovra::agents

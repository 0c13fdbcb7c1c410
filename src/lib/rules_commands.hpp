// The rule library (rules and categories of the configuration) and the rules
// and AGENTS.md of a project.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::app {

class AppState;
class CommandTable;

// The registered project folder named by `project_path` (compared after
// app::normalize_path_separators), as registered; a refusal otherwise.
// Commands that write into a project pass through it first.
Result<std::string> registered_project(AppState& state, std::string_view project_path);

// A slug names a file directly inside the rules folders: no "/", "\", ":"
// or NUL.
Status check_rule_slug(std::string_view slug);

void register_rules_commands(CommandTable& table);

}  // namespace kovra::app

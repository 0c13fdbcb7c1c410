// In-session auto tasks of a project: the managed auto-task skill, the
// kovra-index MCP registration and the project's switch, as one status.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::delivery {

inline constexpr std::string_view kManagedSkillMarker = "<!-- kovra-managed:delivery v1 -->";

struct SessionStatus {
  bool enabled = false;
  bool skillInstalled = false;
  bool mcpRegistered = false;
  bool mcpPathMismatch = false;

  static constexpr std::string_view json_name = "struct DeliverySessionStatus";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("enabled", &SessionStatus::enabled),
                      required("skillInstalled", &SessionStatus::skillInstalled),
                      required("mcpRegistered", &SessionStatus::mcpRegistered),
                      required("mcpPathMismatch", &SessionStatus::mcpPathMismatch)};
  }
};

std::filesystem::path auto_task_skill_path(std::string_view project);
std::filesystem::path disabled_auto_task_skill_path(std::string_view project);

// Readable as UTF-8 and holding the marker anywhere.
bool is_managed_skill(const std::filesystem::path& path);

// Exists and is not managed (unreadable as UTF-8 or without the marker).
bool is_foreign_skill(const std::filesystem::path& path);

// The managed skill's front matter description and body.
extern const std::string_view kAutoTaskDescription;
extern const std::string_view kAutoTaskBody;

// Switches in-session auto tasks of the registered project `project` (exact
// path) on (skill written, kovra-index registered, flag saved) or off
// (managed skill files removed, flag cleared; the registration stays).
Result<SessionStatus> delivery_session_set(app::AppState& state, const std::string& project, bool enabled);

// Some registered project with the switch on has this path, both compared
// in their normalised forms.
bool session_delivery_enabled(app::AppState& state, std::string_view project);

SessionStatus check_mcp_registration(std::string_view project, bool enabled);

}  // namespace kovra::delivery

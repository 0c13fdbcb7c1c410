#include "delivery/session.hpp"

#include <algorithm>
#include <optional>

#include "app/paths.hpp"
#include "core/text.hpp"
#include "mcp/mcp_config.hpp"
#include "platform/dynlib.hpp"

namespace kovra::delivery {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

fs::path skills_root(std::string_view project) {
  return fs::path(std::string(project)) / ".agents" / "skills";
}

// The registered command of the project's kovra-index entry.
std::optional<std::string> registered_command(std::string_view project) {
  auto text = core::read_utf8_file(mcp::project_config_path(project));
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  auto root = json::parse(rest);
  if (!root || !root->is_object()) return std::nullopt;
  const json::Node* servers = root->find("mcpServers");
  if (!servers || !servers->is_object()) return std::nullopt;
  const json::Node* entry = servers->find("kovra-index");
  if (!entry || !entry->is_object()) return std::nullopt;
  const json::Node* command = entry->find("command");
  if (!command || !command->is_string()) return std::nullopt;
  return command->text;
}

}  // namespace

fs::path auto_task_skill_path(std::string_view project) {
  return skills_root(project) / "auto-task" / "SKILL.md";
}

bool is_managed_skill(const fs::path& path) {
  auto text = core::read_utf8_file(path);
  return text && text->find(kManagedSkillMarker) != std::string::npos;
}

bool session_delivery_enabled(app::AppState& state, std::string_view project) {
  const std::string wanted = app::normalize_path_separators(project);
  return state.with_config([&](app::Config& config) {
    return std::any_of(config.projects.begin(), config.projects.end(), [&](const app::ProjectEntry& p) {
      return p.deliveryInSession && app::normalize_path_separators(p.path) == wanted;
    });
  });
}

SessionStatus check_mcp_registration(std::string_view project, bool enabled) {
  SessionStatus status;
  status.enabled = enabled;
  const auto command = registered_command(project);
  status.mcpRegistered = command.has_value();
  if (command) {
    if (auto exe = platform::executable_path()) status.mcpPathMismatch = *command != core::utf8_lossy(exe->string());
  }
  status.skillInstalled = is_managed_skill(auto_task_skill_path(project));
  return status;
}

}  // namespace kovra::delivery

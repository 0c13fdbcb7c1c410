#include "lib/hooks_commands.hpp"

#include <optional>
#include <string>

#include "agent_state.hpp"
#include "app/app_state.hpp"
#include "hooks/hooks_file.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"

namespace kovra::app {

namespace {

using Project = std::optional<std::string>;

Status install_hooks(AppState& state) {
  const uint16_t port = state.with_config([](const Config& c) { return c.settings.hookPort; });
  return hooks::install_builtin_hook(port);
}

}  // namespace

void register_hooks_commands(CommandTable& table) {
  table.add(command("install_hooks", Mode::Sync, params(state<AppState>("state")), install_hooks));
  table.add(command("uninstall_hooks", Mode::Sync, params(),
                    [] { return hooks::uninstall_builtin_hook_at(hooks::hooks_file_path()); }));
  table.add(command("hooks_status", Mode::Sync, params(), [] { return hooks::builtin_hook_entry(); }));

  table.add(command("hooks_list", Mode::Async, params(arg<Project>("projectPath")),
                    [](const Project& project) { return hooks::hooks_list(hooks::hooks_file_path(), project); }));
  table.add(command("hooks_save", Mode::Async,
                    params(arg<std::string>("scope"), arg<Project>("projectPath"), arg<std::string>("name"),
                           arg<std::string>("rawJson"), arg<std::optional<bool>>("create")),
                    [](const std::string& scope, const Project& project, const std::string& name,
                       const std::string& raw, const std::optional<bool>& create) {
                      return hooks::hooks_save(hooks::hooks_file_path(), scope, project, name, raw,
                                               create.value_or(false));
                    }));
  table.add(command("hooks_set_enabled", Mode::Async,
                    params(arg<std::string>("scope"), arg<Project>("projectPath"), arg<std::string>("name"),
                           arg<bool>("enabled")),
                    [](const std::string& scope, const Project& project, const std::string& name, bool enabled) {
                      return hooks::hooks_set_enabled(hooks::hooks_file_path(), scope, project, name, enabled);
                    }));
  table.add(command("hooks_delete", Mode::Async,
                    params(arg<std::string>("scope"), arg<Project>("projectPath"), arg<std::string>("name")),
                    [](const std::string& scope, const Project& project, const std::string& name) {
                      return hooks::hooks_delete(hooks::hooks_file_path(), scope, project, name);
                    }));

  table.add(command("agent_state_drop", Mode::Sync,
                    params(state<agent_state::AgentStateStore>("store"), arg<std::string>("sessionId")),
                    [](agent_state::AgentStateStore& store, const std::string& id) {
                      agent_state::drop_session(store, id);
                      // A closing tab also sends its plain tab id.
                      if (!id.empty()) store.drop_tab_model(id);
                    }));
}

}  // namespace kovra::app

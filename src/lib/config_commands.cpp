#include "lib/config_commands.hpp"

#include "lib/app_state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/projects.hpp"

namespace kovra::app {

namespace {

// The front-end form of the configuration (secrets plain).
Result<json::Json> respond_config(const Config& config) { return json::write(config, json::Context{}); }

Result<json::Json> get_config(AppState& state) { return respond_config(state.config_copy()); }

json::Json take_pending_open(AppState& state) {
  auto open = state.take_pending_open();
  return open ? *json::write(*open) : json::Json(nullptr);
}

// Replaces the settings except the five that have commands of their own and
// the gateway token, which the front end never sees.
// When the save fails the settings in memory go back to what they were, so
// memory, file and running services never disagree.
Result<json::Json> update_settings(AppState& state, Settings incoming) {
  auto saved = state.with_config([&](Config& current) -> Result<Config> {
    Settings& kept = current.settings;
    incoming.tunnelEnabled = kept.tunnelEnabled;
    incoming.tunnelSecret = kept.tunnelSecret;
    incoming.tunnelMappings = kept.tunnelMappings;
    incoming.imagen = kept.imagen;
    incoming.prototypeServers = kept.prototypeServers;
    incoming.tarvik.token = kept.tarvik.token;  // never sent to the front end
    Settings previous = std::exchange(current.settings, std::move(incoming));
    if (auto ok = save_config(current); !ok) {
      current.settings = std::move(previous);
      return fail(ok.error());
    }
    return current;
  });
  if (!saved) return fail(saved.error());
  return respond_config(*saved);
}

Result<json::Json> add_project_command(App& app, AppState& state, const std::string& path) {
  KOVRA_TRY(add_project(app, path));
  return respond_config(state.config_copy());
}

}  // namespace

void register_config_commands(CommandTable& table) {
  table.add(command("get_config", Mode::Sync, params(state<AppState>("state")), get_config));
  table.add(command("take_pending_open", Mode::Sync, params(state<AppState>("state")), take_pending_open));
  table.add(command("update_settings", Mode::Sync, params(state<AppState>("state"), arg<Settings>("settings")),
                    update_settings));
  table.add(command("add_project", Mode::Sync,
                    params(app_handle(), state<AppState>("state"), arg<std::string>("path")), add_project_command));
}

}  // namespace kovra::app

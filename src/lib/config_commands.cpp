#include "lib/config_commands.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "app/project_services.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/projects.hpp"

namespace kovra::app {

Result<json::Json> respond_config(const Config& config) {
  json::Json out = KOVRA_TRY(json::write(config, json::Context{}));
  // The image channels' keys stay on the native side.
  if (auto settings = out.find("settings"); settings != out.end()) {
    if (auto imagen = settings->find("imagen"); imagen != settings->end() && imagen->is_object()) {
      (*imagen)["apiKey"] = "";
      if (auto profiles = imagen->find("profiles"); profiles != imagen->end() && profiles->is_array())
        for (auto& p : *profiles)
          if (p.is_object()) p["apiKey"] = "";
    }
  }
  return out;
}

namespace {

Result<json::Json> get_config(AppState& state) { return respond_config(state.config_copy()); }

json::Json take_pending_open(AppState& state) {
  auto open = state.take_pending_open();
  return open ? *json::write(*open) : json::Json(nullptr);
}

// What the switch table compares before and after a change of settings.
struct Switches {
  bool indexEnabled, mobileEnabled, mobileFsEnabled, mobileRelayEnabled;
  std::string mobileRelayUrl;
  static Switches of(const Settings& s) {
    return {s.indexEnabled, s.mobileEnabled, s.mobileFsEnabled, s.mobileRelayEnabled, s.mobileRelayUrl};
  }
};

// Starts and stops what a changed switch governs: the index entries and jobs
// of every project, the phone gateway and its file features, the relay link
// and with it the tunnel.
void apply_switches(App& app, AppState& state, const Switches& old, const Switches& now,
                    const std::vector<std::string>& folders) {
  static const ProjectServices none;
  const ProjectServices* found = app.try_state<ProjectServices>();
  const ProjectServices& s = found ? *found : none;
  if (old.indexEnabled && !now.indexEnabled) {
    for (const auto& folder : folders) {
      const bool in_session = state.with_config([&](Config& c) {
        return std::any_of(c.projects.begin(), c.projects.end(),
                           [&](const ProjectEntry& p) { return p.path == folder && p.deliveryInSession; });
      });
      if (!in_session) (void)remove_index_mcp_entry(app, folder);
      if (s.submit_remove) s.submit_remove(folder);
    }
  } else if (!old.indexEnabled && now.indexEnabled) {
    for (const auto& folder : folders) {
      if (s.register_index_mcp) (void)s.register_index_mcp(folder);
      if (s.submit_scan) s.submit_scan(folder, false);
    }
  }
  if (old.mobileEnabled && !now.mobileEnabled && s.stop_gateway) s.stop_gateway();
  if (!old.mobileEnabled && now.mobileEnabled && s.start_gateway) s.start_gateway();
  if (old.mobileFsEnabled != now.mobileFsEnabled && s.phone_list_changed) s.phone_list_changed();

  const bool relay_same = old.mobileRelayEnabled == now.mobileRelayEnabled &&
                          (!now.mobileRelayEnabled || old.mobileRelayUrl == now.mobileRelayUrl);
  if (relay_same) return;
  if (s.stop_relay) s.stop_relay();
  if (now.mobileRelayEnabled && s.start_relay) s.start_relay();
  const bool tunnel = state.with_config([](Config& c) { return c.settings.tunnelEnabled; });
  if (s.stop_tunnel) s.stop_tunnel();
  if (now.mobileRelayEnabled && tunnel && s.start_tunnel) s.start_tunnel();
}

// Replaces the settings except the five that have commands of their own and
// the gateway token, which the front end never sees; then applies the
// switches that changed.
// When the save fails the settings in memory go back to what they were, so
// memory, file and running services never disagree.
Result<json::Json> update_settings(App& app, AppState& state, Settings incoming) {
  Switches old{}, now{};
  std::vector<std::string> folders;
  auto saved = state.with_config([&](Config& current) -> Result<Config> {
    Settings& kept = current.settings;
    old = Switches::of(kept);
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
    now = Switches::of(current.settings);
    for (const auto& p : current.projects) folders.push_back(p.path);
    return current;
  });
  if (!saved) return fail(saved.error());
  apply_switches(app, state, old, now, folders);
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
  table.add(command("update_settings", Mode::Sync,
                    params(app_handle(), state<AppState>("state"), arg<Settings>("settings")), update_settings));
  table.add(command("add_project", Mode::Sync,
                    params(app_handle(), state<AppState>("state"), arg<std::string>("path")), add_project_command));
  table.add(command("remove_project", Mode::Async, params(app_handle(), arg<std::string>("path")),
                    [](App& app, const std::string& path) -> Result<json::Json> {
                      return respond_config(KOVRA_TRY(remove_project(app, path)));
                    }));
}

}  // namespace kovra::app

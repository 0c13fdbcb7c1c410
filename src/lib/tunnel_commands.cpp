#include "lib/tunnel_commands.hpp"

#include <memory>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/paths.hpp"
#include "app/project_services.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/quit.hpp"
#include "mobile/creds.hpp"
#include "tunnel/link.hpp"
#include "tunnel/mappings.hpp"

namespace kovra::app {

namespace {

using tunnel::Caller;
using tunnel::TunnelState;
using tunnel::TunnelStatus;

tunnel::Tunnel handles(AppState& config, TunnelState& state) {
  return {config, state};
}

}  // namespace

void register_tunnel_commands(CommandTable& table) {
  const auto config = [] { return state<AppState>("state"); };
  const auto tunnel = [] { return state<TunnelState>("tunnel"); };
  table.add(command("tunnel_status", Mode::Async, params(config(), tunnel()),
                    [](AppState& c, TunnelState& t) { return tunnel::status_snapshot(handles(c, t)); }));
  table.add(
      command("tunnel_set_master", Mode::Async, params(config(), tunnel(), arg<bool>("enabled")),
              [](AppState& c, TunnelState& t, bool enabled) { return tunnel::set_master(handles(c, t), enabled); }));
  table.add(command("tunnel_set_secret", Mode::Async, params(config(), tunnel(), arg<std::string>("secret")),
                    [](AppState& c, TunnelState& t, const std::string& secret) {
                      return tunnel::set_secret(handles(c, t), secret);
                    }));
  table.add(command("tunnel_add", Mode::Async,
                    params(config(), tunnel(), arg<std::string>("subdomain"), arg<uint16_t>("localPort")),
                    [](AppState& c, TunnelState& t, const std::string& sub, uint16_t port) {
                      return tunnel::add_mapping(handles(c, t), sub, port, Caller::Desktop);
                    }));
  table.add(command(
      "tunnel_update", Mode::Async,
      params(config(), tunnel(), arg<std::string>("id"), arg<std::string>("subdomain"), arg<uint16_t>("localPort")),
      [](AppState& c, TunnelState& t, const std::string& id, const std::string& sub, uint16_t port) {
        return tunnel::update_mapping(handles(c, t), id, sub, port, Caller::Desktop);
      }));
  table.add(command(
      "tunnel_remove", Mode::Async, params(config(), tunnel(), arg<std::string>("id")),
      [](AppState& c, TunnelState& t, const std::string& id) { return tunnel::remove_mapping(handles(c, t), id); }));
  table.add(command("tunnel_toggle", Mode::Async,
                    params(config(), tunnel(), arg<std::string>("id"), arg<bool>("enabled")),
                    [](AppState& c, TunnelState& t, const std::string& id, bool enabled) {
                      return tunnel::toggle_mapping(handles(c, t), id, enabled, Caller::Desktop);
                    }));
}

void manage_tunnel(App& app) {
  auto& state = app.manage(std::make_unique<TunnelState>());
  state.services.phone_token = [] { return mobile::mobile_creds_create(data_dir()); };
  state.services.relay_room = [] { return mobile::ensure_room(data_dir()); };
  if (auto* services = app.try_state<ProjectServices>()) {
    services->start_tunnel = [&app] { tunnel::tunnel_start_link(app); };
    services->stop_tunnel = [&app, &state] {
      if (auto* config = app.try_state<AppState>()) tunnel::restart_link({*config, state}, false, false);
    };
  }
  // Link and stream threads read the configuration: they end before it goes.
  if (auto* quit = app.try_state<QuitState>()) quit->services.stop_tunnel = [&state] { state.shutdown(); };
}

void start_tunnel_at_setup(App& app) {
  auto* config = app.try_state<AppState>();
  if (!config) return;
  const bool both =
      config->with_config([](Config& c) { return c.settings.tunnelEnabled && c.settings.mobileRelayEnabled; });
  if (both) tunnel::tunnel_start_link(app);
}

}  // namespace kovra::app

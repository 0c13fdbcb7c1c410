/*
 * Registers the terminal-session commands and builds the services a spawn needs. Most handlers
 * pass the shared PtyState and the decoded arguments straight to the pty module, which does the
 * work. Spawning also needs the configuration and the gateway client, which reach it as callbacks
 * in SpawnServices, either managed by the application or built for the one call.
 */
#include "lib/pty_commands.hpp"

#include "agent_state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "pty/decision.hpp"
#include "pty/input.hpp"
#include "tarvik.hpp"

namespace kovra::app {

pty::SpawnServices make_spawn_services(AppState& state) {
  // The callback keeps a reference to the state, so the returned services must not be used after
  // that AppState is gone. Each run reads the configuration afresh, so a setting changed between
  // two runs shows up in the second.
  auto services = pty::default_spawn_services([&state] {
    return state.with_config([](Config& c) {
      // Values are copied into a separate SpawnSettings inside with_config, so the caller can go
      // on with them without holding the configuration lock.
      pty::SpawnSettings s;
      s.agy_path = c.settings.agyPath;
      s.hook_port = c.settings.hookPort;
      s.tarvik_enabled = c.settings.tarvik.enabled;
      // Unlike the other settings, the base URL goes through the gateway client first, so it may
      // differ from the configured text.
      s.tarvik_base_url = tarvik::base_url(c.settings.tarvik.baseUrl);
      s.tarvik_model = c.settings.tarvik.model;
      s.tarvik_token = c.settings.tarvik.token;
      for (const auto& p : c.projects) s.projects.push_back(p.path);
      return s;
    });
  });
  // These three callbacks capture nothing, so unlike the settings callback they do not depend on
  // the lifetime of the state.
  services.launch.list_models = [](std::string_view base) { return tarvik::list_models(base); };
  services.launch.resolve_model = [](std::string_view name, const std::vector<tarvik::TarvikModel>& models) {
    return tarvik::resolve_model(name, models);
  };
  services.launch.custom_models_config = [](const std::vector<tarvik::TarvikModel>& models) {
    return tarvik::custom_models_config(models);
  };
  return services;
}

void register_pty_commands(CommandTable& table) {
  table.add(command("pty_spawn", Mode::Sync,
                    params(app_handle(), state<pty::PtyState>("state"), state<AppState>("appState"),
                           args_of<pty::SpawnRequest>()),
                    [](App& app, pty::PtyState& pty_state, AppState& app_state, const pty::SpawnRequest& req) {
                      // Managed services win and are used in place, without a copy. The fallback
                      // is a temporary that lives until spawn_pty_session returns, so nothing may
                      // keep a reference to it beyond that.
                      if (const auto* managed = app.try_state<pty::SpawnServices>())
                        return pty::spawn_pty_session(app, pty_state, *managed, req);
                      return pty::spawn_pty_session(app, pty_state, make_spawn_services(app_state), req);
                    }));

  table.add(command("pty_write", Mode::Sync,
                    params(state<pty::PtyState>("state"), arg<std::string>("tabId"), arg<std::string>("data"),
                           arg<std::optional<std::uint64_t>>("ptyGen"), arg<std::optional<bool>>("application")),
                    [](pty::PtyState& s, const std::string& tab, const std::string& data,
                       std::optional<std::uint64_t> gen, std::optional<bool> application) {
                      // A missing application flag counts as false, but a missing generation is
                      // passed on as an empty optional, so write_input can tell "not given" from
                      // generation 0.
                      return pty::write_input(s, tab, data, gen, application.value_or(false));
                    }));

  table.add(command("pty_resize", Mode::Sync,
                    params(state<pty::PtyState>("state"), arg<std::string>("tabId"), arg<std::uint16_t>("cols"),
                           arg<std::uint16_t>("rows")),
                    [](pty::PtyState& s, const std::string& tab, std::uint16_t cols, std::uint16_t rows) {
                      // The lambda returns nothing, so the caller learns of no outcome. Columns
                      // come before rows, and both have the same type.
                      pty::resize_from_desktop(s, tab, cols, rows);
                    }));

  table.add(command("pty_kill", Mode::Sync, params(state<pty::PtyState>("state"), arg<std::string>("tabId")),
                    [](pty::PtyState& s, const std::string& tab) { pty::kill_from_desktop(s, tab); }));

  // Here ptyGen is required, while pty_write accepts input without it. The current and selected
  // values are both 64-bit integers side by side, so their order must stay the same in both lists.
  table.add(command("decision_answer", Mode::Sync,
                    params(state<pty::PtyState>("state"), state<agent_state::AgentStateStore>("store"),
                           arg<std::string>("tabId"), arg<std::string>("sessionId"), arg<std::uint64_t>("ptyGen"),
                           arg<std::string>("decisionId"), arg<std::uint64_t>("current"),
                           arg<std::uint64_t>("selected")),
                    [](pty::PtyState& s, agent_state::AgentStateStore& store, const std::string& tab,
                       const std::string& session_id, std::uint64_t gen, const std::string& decision_id,
                       std::uint64_t current, std::uint64_t selected) {
                      return pty::answer_decision(s, store, tab, session_id, gen, decision_id, current, selected);
                    }));

  // The cast fixes the answer's type at 64 bits, whatever integer type session_count uses. The
  // sessions pointer is dereferenced unchecked, so it must be set before this command runs.
  table.add(command("active_session_count", Mode::Sync, params(state<pty::PtyState>("state")),
                    [](pty::PtyState& s) { return static_cast<std::uint64_t>(pty::session_count(*s.tables.sessions)); }));
}

}  // namespace kovra::app

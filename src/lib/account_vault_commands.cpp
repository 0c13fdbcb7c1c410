#include "lib/account_vault_commands.hpp"

#include <string>
#include <vector>

#include "account_switch/store.hpp"
#include "account_switch/vault.hpp"
#include "account_switch/vault_switch.hpp"
#include "app/app_state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "pty/session.hpp"

namespace kovra::app {

namespace {

using account_switch::AccountSwitchStore;

// Looked up before anything else; no terminal subsystem means none runs.
bool login_terminal_running(App& app) {
  auto* pty = app.try_state<pty::PtyState>();
  return pty && pty::find_login_tab(*pty->tables.sessions).has_value();
}

pty::SessionTable* session_table(App& app) {
  auto* pty = app.try_state<pty::PtyState>();
  return pty ? pty->tables.sessions.get() : nullptr;
}

std::string agy_path(AppState& state) {
  return state.with_config([](Config& c) { return c.settings.agyPath; });
}

}  // namespace

void register_account_vault_commands(CommandTable& table) {
  table.add(command("account_vault_list", Mode::Async, params(state<AccountSwitchStore>("store")),
                    [](AccountSwitchStore& store) { return account_switch::account_vault_list(store); }));
  table.add(command(
      "account_vault_save_current", Mode::Async,
      params(state<AccountSwitchStore>("store"), state<AppState>("state"), app_handle(), arg<bool>("confirmed")),
      [](AccountSwitchStore& store, AppState& state, App& app, bool confirmed) {
        const std::string path = agy_path(state);
        return account_switch::account_vault_save_current(store, login_terminal_running(app), confirmed, path);
      }));
  table.add(command(
      "account_vault_update_meta", Mode::Async,
      params(state<AccountSwitchStore>("store"), app_handle(), arg<std::string>("email"), arg<std::string>("note"),
             arg<std::vector<std::string>>("tags")),
      [](AccountSwitchStore& store, App& app, std::string email, std::string note, std::vector<std::string> tags) {
        return account_switch::account_vault_update_meta(store, login_terminal_running(app), email, note, tags);
      }));
  table.add(command("account_vault_remove", Mode::Async,
                    params(state<AccountSwitchStore>("store"), app_handle(), arg<std::string>("email")),
                    [](AccountSwitchStore& store, App& app, std::string email) {
                      return account_switch::account_vault_remove(store, login_terminal_running(app), email);
                    }));
  table.add(command("account_vault_clear", Mode::Async, params(state<AccountSwitchStore>("store"), app_handle()),
                    [](AccountSwitchStore& store, App& app) {
                      return account_switch::account_vault_clear(store, login_terminal_running(app));
                    }));
  table.add(command("account_vault_switch", Mode::Async,
                    params(state<AccountSwitchStore>("store"), state<AppState>("state"), app_handle(),
                           arg<std::string>("targetEmail"), arg<std::string>("mode")),
                    [](AccountSwitchStore& store, AppState& state, App& app, std::string target, std::string mode) {
                      const std::string path = agy_path(state);
                      return account_switch::account_vault_switch(app, store, session_table(app), path, target, mode);
                    }));
  table.add(command("account_vault_resolve_recovery", Mode::Async,
                    params(state<AccountSwitchStore>("store"), app_handle(), arg<bool>("confirmed")),
                    [](AccountSwitchStore& store, App& app, bool confirmed) {
                      const bool login_running = login_terminal_running(app);
                      return account_switch::account_vault_resolve_recovery(app, store, login_running, confirmed);
                    }));
}

}  // namespace kovra::app

#include "lib/account_switch_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "account_switch/begin.hpp"
#include "account_switch/cancel.hpp"
#include "account_switch/finish.hpp"
#include "account_switch/login.hpp"
#include "account_switch/queue.hpp"
#include "account_switch/snapshot.hpp"
#include "account_switch/store.hpp"
#include "app/app_state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "pty/session.hpp"

namespace kovra::app {

namespace {

namespace as = account_switch;
using Store = as::AccountSwitchStore;

as::EmitFn emitter(App& app) {
  return [&app](const json::Json& snapshot) { as::emit_state(app, snapshot); };
}

// The `agyPath` setting; the configuration lock is released at once.
std::string agy_path(AppState& state) {
  return state.with_config([](Config& c) { return c.settings.agyPath; });
}

}  // namespace

void register_account_switch_commands(CommandTable& table) {
  table.add(command("account_switch_begin", Mode::Async,
                    params(state<Store>("store"), state<pty::PtyState>("pty"), app_handle(),
                           arg<as::AccountSwitchBeginReq>("req")),
                    [](Store& store, pty::PtyState& pty, App& app, as::AccountSwitchBeginReq req) {
                      return as::begin(store, *pty.tables.sessions, req, emitter(app));
                    }));
  table.add(command("account_switch_prepare_login", Mode::Async,
                    params(state<Store>("store"), state<pty::PtyState>("pty"), state<AppState>("state"),
                           app_handle(), arg<std::string>("candidateTabId")),
                    [](Store& store, pty::PtyState& pty, AppState& s, App& app,
                       std::string candidate) -> Result<json::Json> {
                      auto reply = KOVRA_TRY(
                          as::prepare_login(store, *pty.tables.sessions, agy_path(s), candidate, emitter(app)));
                      return as::reply_json(reply);
                    }));
  table.add(command("account_switch_refresh_login_status", Mode::Async,
                    params(state<Store>("store"), state<AppState>("state"), app_handle()),
                    [](Store& store, AppState& s, App& app) {
                      return as::reply_json(as::refresh_login_status(store, agy_path(s), emitter(app)));
                    }));
  table.add(command("account_switch_update_queue", Mode::Async,
                    params(state<Store>("store"), app_handle(), arg<std::string>("tabId"),
                           arg<std::string>("recoveryId"), arg<as::QueuedItemsArg>("queuedItems"),
                           arg<std::vector<std::string>>("inFlightItems")),
                    [](Store& store, App& app, std::string tab, std::string recovery, as::QueuedItemsArg queued,
                       std::vector<std::string> in_flight) {
                      return as::update_queue(store, tab, recovery, std::move(queued.items), std::move(in_flight),
                                              emitter(app));
                    }));
  table.add(command("account_switch_prepare_resume", Mode::Async,
                    params(state<Store>("store"), state<pty::PtyState>("pty"), app_handle()),
                    [](Store& store, pty::PtyState& pty, App& app) {
                      return as::prepare_resume(store, pty.tables, emitter(app));
                    }));
  table.add(command("account_switch_confirm_login_only", Mode::Async, params(state<Store>("store"), app_handle()),
                    [](Store& store, App& app) { return as::confirm_login_only(store, emitter(app)); }));
  table.add(command("account_switch_back_to_source", Mode::Async,
                    params(state<Store>("store"), state<pty::PtyState>("pty"), app_handle(),
                           arg<std::optional<std::string>>("sourceEmail")),
                    [](Store& store, pty::PtyState& pty, App& app, std::optional<std::string> email) {
                      return as::back_to_source(store, *pty.tables.sessions, email, emitter(app));
                    }));
  table.add(command("account_switch_handoff_new_session", Mode::Async, params(state<Store>("store"), app_handle()),
                    [](Store& store, App& app) -> Result<json::Json> {
                      auto reply = KOVRA_TRY(as::handoff_new_session(store, emitter(app)));
                      return as::reply_json(reply);
                    }));
  table.add(command("account_switch_cancel", Mode::Async, params(state<Store>("store"), app_handle()),
                    [](Store& store, App& app) { return as::cancel(store, emitter(app)); }));
  table.add(command("account_switch_dismiss", Mode::Async, params(state<Store>("store"), app_handle()),
                    [](Store& store, App& app) { return as::dismiss(store, emitter(app)); }));
  table.add(command("account_switch_status", Mode::Async, params(state<Store>("store")),
                    [](Store& store) { return as::current_snapshot(store); }));
}

}  // namespace kovra::app

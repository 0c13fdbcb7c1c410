// Sessions of a switch: the end of a local agy session moves the switch on;
// the login terminal's clean end has the new login checked with
// `agy login --status`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_switch/records.hpp"
#include "account_switch/store.hpp"
#include "core/json.hpp"

namespace kovra::app {
class App;
}

namespace kovra::account_switch {

// Sends an `account-switch-state` snapshot; called with no lock held.
using EmitFn = std::function<void(const json::Json&)>;

// What the session-exit handling uses of its neighbours.
struct SessionExitServices {
  AccountSwitchStore store;
  // pty::list_sessions: the running local agy sessions but the login terminal.
  std::function<std::vector<std::string>()> affected_tabs;
  // The `agyPath` setting, read under the configuration's own lock.
  std::function<std::string()> agy_path;
  EmitFn emit;
  // Runs the login verification in the background.
  std::function<void(std::function<void()>)> spawn;
};

// The services of the running application: its store, terminal sessions,
// configuration, event sink and runtime. None without a store.
std::optional<SessionExitServices> session_exit_services(app::App& app);

// A local agy session of `tab` and generation `gen` has ended. Call it with
// no lock held.
void on_session_exit(const SessionExitServices& services, const std::string& tab, uint64_t gen, uint32_t exit_code);
void on_session_exit(app::App& app, const std::string& tab, uint64_t gen, uint32_t exit_code);

// After the clean end of the login terminal (tab, gen): confirms the login
// with `agy login --status` and applies the result. Blocks up to 10 s.
void verify_login_after_terminal(const SessionExitServices& services, const std::string& tab, uint64_t gen);

// Applies a login confirmed by `agy login --status` to the record (held
// under the store lock): `observedEmail`, and the stage and detail for the
// target. Does not touch `updatedAtMs`, save or emit.
void describe_login_check(AccountSwitchRecord& record, std::string_view email);

// A host account observed through `agy login --status`.
bool identity_from_cli_status(const HostAccount& account);

}  // namespace kovra::account_switch

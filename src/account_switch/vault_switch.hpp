// Switching the agy login to a saved account by swapping credentials, and
// acknowledging the credential-recovery alert a failed rollback leaves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account_switch/store.hpp"
#include "account_switch/swap.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {
class App;
}

namespace kovra::pty {
class SessionTable;
}

namespace kovra::account_switch {

// The command: creates or joins the switch record, waits (replying) while
// local agy sessions share the login, else marks the record in flight, runs
// the swap and writes its outcome into the record. Replies with the snapshot.
// `sessions`: the terminal-session table (none: no sessions run).
Result<json::Json> account_vault_switch(app::App& app, const AccountSwitchStore& store, pty::SessionTable* sessions,
                                        std::string_view agy_path, std::string_view target_email,
                                        std::string_view mode);

// Writes a swap's outcome into the store under its lock (the record only
// when it is still the swap's `record_id`) and saves the state file. The
// snapshot after it; none for an Unsupported outcome on the swap's record.
std::optional<json::Json> apply_swap_outcome(const AccountSwitchStore& store, const std::string& record_id,
                                             const SwapOutcome& outcome);

// Gives a pending recovery up: clears the backup and the journal, drops the
// alert and the record's "rollback_failed". Replies with the account list.
Result<json::Json> account_vault_resolve_recovery(app::App& app, const AccountSwitchStore& store,
                                                  bool login_terminal_running, bool confirmed);

}  // namespace kovra::account_switch

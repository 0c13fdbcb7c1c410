// The account-switch snapshot the front end shows: {revision, hostAccount,
// active, pausedTabIds, recoveries}.
#pragma once

#include "account_switch/store.hpp"
#include "core/json.hpp"

namespace kovra::app {
class App;
}

namespace kovra::account_switch {

// The snapshot of the state (caller holds the store lock); takes the next
// value of the store's revision counter.
json::Json snapshot(const AccountSwitchStore& store, const AccountSwitchState& state);

// Locks the store and builds its snapshot.
json::Json current_snapshot(const AccountSwitchStore& store);

// Sends `account-switch-state` with the snapshot; failures are ignored.
// Call it after the store lock is released.
void emit_state(app::App& app, const json::Json& snapshot);

}  // namespace kovra::account_switch

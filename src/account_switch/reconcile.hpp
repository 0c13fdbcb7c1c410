// The start-up reconciliation of a credential swap that a crash or a kill
// cut off: finishes it in the direction the keychain already took, or keeps
// everything and raises the recovery notice.
#pragma once

#include "account_switch/store.hpp"

namespace kovra::account_switch {

// Runs once per start to its end on the calling thread; waits for
// `vaultBusy` and holds it throughout. Does nothing without vault support.
void reconcile_credentials(const AccountSwitchStore& store);

// reconcile_credentials on a detached thread of its own with a copy of the
// store; the setup step calls it right after the switch state was restored.
void start_reconciliation(const AccountSwitchStore& store);

}  // namespace kovra::account_switch

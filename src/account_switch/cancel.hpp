// Cancelling and dismissing a switch.
#pragma once

#include "account_switch/sessions.hpp"
#include "account_switch/store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::account_switch {

// account_switch_cancel: ends a running switch; when the shared login may
// have changed the source queue stays held. A failed write restores the
// record and the recovery. The login terminal is left running.
Result<json::Json> cancel(const AccountSwitchStore& store, const EmitFn& emit);

// account_switch_dismiss: removes a finished record (the recoveries stay).
// After a failed write the record stays removed in memory.
Result<json::Json> dismiss(const AccountSwitchStore& store, const EmitFn& emit);

}  // namespace kovra::account_switch

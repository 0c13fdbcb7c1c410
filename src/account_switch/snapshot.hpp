// The account-switch snapshot the front end shows. This build has no switch
// store yet: no switch record, no held queues, no recoveries; the host
// account comes from the quota cache.
#pragma once

#include "core/json.hpp"

namespace kovra::account_switch {

// A new snapshot: {revision, hostAccount, active, pausedTabIds, recoveries},
// each with the next number of one process-wide counter.
json::Json current_snapshot();

}  // namespace kovra::account_switch

// Starting a switch: the request and the record creation step.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "account_switch/records.hpp"
#include "account_switch/store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::account_switch {

struct AccountSwitchBeginReq {
  SwitchMode mode = SwitchMode::LoginOnly;
  std::string targetAccount;
  bool forceRelogin = false;
  std::optional<AccountSwitchSource> source;
};

// Creates the switch record (the caller holds the store lock): the snapshot
// after the change, the current one while a switch is active, or a refusal.
// `affected_tabs`: the running local agy sessions but the login terminal.
Result<json::Json> begin_switch(const AccountSwitchStore& store, AccountSwitchState& state,
                                const AccountSwitchBeginReq& req, const std::vector<std::string>& affected_tabs);

}  // namespace kovra::account_switch

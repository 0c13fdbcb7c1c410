// Sessions of a switch: the end of a local agy session moves the switch on;
// the login terminal's clean end has the new login checked with
// `agy login --status`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "account_switch/records.hpp"
#include "account_switch/store.hpp"

namespace kovra::account_switch {

// Applies a login confirmed by `agy login --status` to the record (held
// under the store lock): `observedEmail`, and the stage and detail for the
// target. Does not touch `updatedAtMs`, save or emit.
void describe_login_check(AccountSwitchRecord& record, std::string_view email);

// A host account observed through `agy login --status`.
bool identity_from_cli_status(const HostAccount& account);

}  // namespace kovra::account_switch

// The login terminal of a switch (with the one `agy logout` before it) and
// the refresh of the host account from `agy login --status`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account_switch/sessions.hpp"
#include "account_switch/store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "pty/session.hpp"

namespace kovra::account_switch {

struct PrepareLoginReply {
  std::string tabId;  // the tab to start or focus
  json::Json snapshot;
};

// account_switch_prepare_login: logs agy out once per switch (while no local
// agy session and no login terminal runs), then records the login terminal:
// `candidate_tab`, or the one already running. Runs agy with no lock held.
Result<PrepareLoginReply> prepare_login(const AccountSwitchStore& store, pty::SessionTable& sessions,
                                        std::string_view agy_path, const std::string& candidate_tab,
                                        const EmitFn& emit);

// The failure text of `agy logout`, or none when it exited with 0.
std::optional<std::string> run_logout(std::string_view agy_path);

struct LoginStatusReply {
  json::Json snapshot;
  std::optional<std::string> error;  // none when agy confirmed a login
};

// account_switch_refresh_login_status: one refresh at a time; the result is
// dropped when the host account changed while agy ran. Never fails.
LoginStatusReply refresh_login_status(const AccountSwitchStore& store, std::string_view agy_path, const EmitFn& emit);

json::Json reply_json(const PrepareLoginReply& reply);
json::Json reply_json(const LoginStatusReply& reply);

}  // namespace kovra::account_switch

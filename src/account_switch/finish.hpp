// Finishing a switch: resuming the source session under the new login,
// confirming a login-only switch, going back to the source account, or
// handing the task to a new session.
#pragma once

#include <optional>
#include <string>

#include "account_switch/records.hpp"
#include "account_switch/sessions.hpp"
#include "account_switch/store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "pty/session.hpp"

namespace kovra::account_switch {

// account_switch_prepare_resume: with the session table and then the store
// locked, moves a handoff to `resuming` (or `identity_mismatch` when a
// verified local login is another account). Once both locks are released, a
// login terminal still running after a move to `resuming` is stopped.
Result<json::Json> prepare_resume(const AccountSwitchStore& store, pty::PtyTables& tables, const EmitFn& emit);

// account_switch_confirm_login_only: completes a login-only switch only on
// an identity the login terminal's own session reported.
Result<json::Json> confirm_login_only(const AccountSwitchStore& store, const EmitFn& emit);

// account_switch_back_to_source: retargets an inaccessible handoff to the
// source account (measured, else `source_email`) and starts the login over.
Result<json::Json> back_to_source(const AccountSwitchStore& store, pty::SessionTable& sessions,
                                  const std::optional<std::string>& source_email, const EmitFn& emit);

struct HandoffReply {
  std::string summary;
  json::Json snapshot;
};

// account_switch_handoff_new_session: closes an inaccessible handoff with a
// summary of the source session for a new session's draft. A failed write
// restores the record and the recovery.
Result<HandoffReply> handoff_new_session(const AccountSwitchStore& store, const EmitFn& emit);

// The hand-over summary of a source session, lines joined with "\n".
std::string handoff_summary(const AccountSwitchSource& source);

json::Json reply_json(const HandoffReply& reply);

}  // namespace kovra::account_switch

#include "account_switch/terminal.hpp"

#include "account_switch/guards.hpp"
#include "account_switch/snapshot.hpp"
#include "core/clock.hpp"

namespace kovra::account_switch {

namespace {

// The start the active switch designated for resuming the source session.
bool designated_resume(const AccountSwitchState& state, const std::string& tab, bool account_login) {
  const auto& record = state.record;
  return record && !account_login && record->stage == SwitchStage::Resuming && record->resumeTabId == tab &&
         !record->resumePtyGen;
}

// The login terminal or the resumed session takes its generation.
bool record_start(AccountSwitchState& state, const std::string& tab, uint64_t gen, bool account_login) {
  if (!state.record) return false;
  AccountSwitchRecord& record = *state.record;
  if (record.stage == SwitchStage::AwaitingLogin && account_login && record.loginTabId == tab) {
    record.loginTerminalOpened = true;
    record.loginPtyGen = gen;
    record.loginExitCode.reset();
    state.hostAccount.reset();
    record.updatedAtMs = core::now_ms();
    ++state.identityEpoch;
    return true;
  }
  if (record.stage == SwitchStage::Resuming && !account_login && record.resumeTabId == tab && !record.resumePtyGen) {
    record.resumePtyGen = gen;
    record.resumeExitCode.reset();
    record.observedEmail.reset();
    record.observedSessionId.reset();
    record.observedState.reset();
    record.updatedAtMs = core::now_ms();
    return true;
  }
  return false;
}

}  // namespace

Status account_start(const AccountSwitchStore& store, const std::string& tab, uint64_t gen, bool account_login,
                     const std::optional<std::string>& resume_id, const EmitFn& emit) {
  std::optional<json::Json> snap;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    const auto recovery = state.recoveries.find(tab);
    const QueueRecovery* held = recovery != state.recoveries.end() ? &recovery->second : nullptr;

    // Resuming a conversation whose queue is still held goes through the
    // account panel, whose resume is the switch's designated start.
    if (resume_id && held && held->source.tabId == tab && held->source.sessionId == *resume_id &&
        held->pauseReason && !designated_resume(state, tab, account_login))
      return fail(std::string(kUnverifiedRecoveryText));
    if (gen == 0) return fail(std::string(kInvalidGenerationText));
    KOVRA_TRY(tab_launch_allowed(state, tab, account_login));
    // A released queue is sent by the session it was released to.
    if (state.trackedSessions.contains(tab) && held && !held->pauseReason && !held->source.queuedItems.empty())
      return fail(std::string(kVerifiedQueuePendingText));
    // The new session reports its own account.
    state.trackedSessions[tab] = gen;
    state.tabAccounts[tab] = std::nullopt;
    if (record_start(state, tab, gen, account_login)) {
      (void)record_to_json(store.switch_file(), state);
      snap = snapshot(store, state);
    }
  }
  if (snap && emit) emit(*snap);
  return {};
}

}  // namespace kovra::account_switch

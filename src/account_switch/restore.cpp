#include "account_switch/restore.hpp"

#include <filesystem>

#include "account_switch/snapshot.hpp"
#include "app/atomic_write.hpp"
#include "core/clock.hpp"
#include "core/json_document.hpp"
#include "core/text.hpp"

namespace kovra::account_switch {

namespace fs = std::filesystem;

namespace {

bool has_pending_input(const AccountSwitchSource& source) {
  return !source.queuedItems.empty() || source.inFlightText || !source.inFlightItems.empty();
}

// Applies the restart rules to a loaded record; true when it changed.
bool adjust_record(AccountSwitchRecord& r, uint32_t version,
                   std::map<std::string, QueueRecovery>& recoveries) {
  bool dirty = false;
  if (r.vaultSwitchInFlight) {
    r.vaultSwitchInFlight = false;
    dirty = true;
  }
  if (version == 1) {
    dirty = true;
    if (r.source) {
      r.source->sourceAccount.reset();
      std::optional<PauseReason> reason;
      if (r.stage == SwitchStage::Completed && r.detail.find("交接摘要") != std::string::npos)
        reason = PauseReason::NewSession;
      else if (r.queuePaused)
        reason = r.stage == SwitchStage::Canceled ? PauseReason::Canceled : PauseReason::Switching;
      recoveries.insert_or_assign(r.source->tabId,
                                  QueueRecovery{r.id, *r.source, r.targetAccount, reason});
    }
  }
  if (is_active(r.stage)) {
    if (r.stage != SwitchStage::Paused) r.pausedFromStage = r.stage;
    r.stage = SwitchStage::Paused;
    r.loginPtyGen.reset();
    r.resumePtyGen.reset();
    r.observedEmail.reset();
    r.observedSessionId.reset();
    r.observedState.reset();
    r.reusedExistingLogin = false;
    if (r.loginTerminalOpened) r.logoutDone = true;
    r.loginProbing = false;
    if (r.mode == SwitchMode::Handoff) r.queuePaused = true;
    r.detail = std::string(kRestartDetail);
    r.updatedAtMs = core::now_ms();
    dirty = true;
  }
  return dirty;
}

}  // namespace

std::optional<std::string> restore_loaded(AccountSwitchStore& store,
                                          std::optional<PersistedAccountSwitchFile> file) {
  auto lock = store.lock();
  AccountSwitchState& state = store.state(lock);
  state.hostAccount.reset();
  ++state.identityEpoch;
  state.loginBusy = false;
  state.trackedSessions.clear();
  state.tabAccounts.clear();

  std::optional<std::string> error;
  if (file && (file->schemaVersion == 1 || file->schemaVersion == kSwitchFileVersion)) {
    state.recoveries = std::move(file->recoveries);
    bool dirty = false;
    if (file->record) {
      dirty = adjust_record(*file->record, file->schemaVersion, state.recoveries);
      state.record = std::move(file->record);
    }
    for (auto& [tab, recovery] : state.recoveries) {
      if (!recovery.pauseReason && has_pending_input(recovery.source)) {
        recovery.pauseReason = PauseReason::Restart;
        dirty = true;
      }
    }
    if (dirty) {
      if (auto saved = record_to_json(store.switch_file(), state); !saved) error = saved.error();
    }
  }
  (void)snapshot(store, state);
  return error;
}

std::optional<std::string> restore_on_startup(AccountSwitchStore& store) {
  const fs::path& path = store.switch_file();
  std::optional<PersistedAccountSwitchFile> loaded;
  bool unloadable = false;
  auto text = json_document::read_text(path);
  if (!text) {
    unloadable = true;
  } else if (*text && !core::trim_unicode_space(**text).empty()) {
    auto parsed = parse_switch_file(**text);
    if (parsed)
      loaded = std::move(*parsed);
    else
      unloadable = true;
  }
  std::optional<std::string> aside_error;
  if (unloadable) {
    if (auto kept = app::keep_aside(path); !kept) aside_error = kept.error();
  }
  auto error = restore_loaded(store, std::move(loaded));
  return error ? error : aside_error;
}

}  // namespace kovra::account_switch

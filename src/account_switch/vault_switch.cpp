#include "account_switch/texts.hpp"
#include "account_switch/vault_switch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "account_switch/begin.hpp"
#include "account_switch/records.hpp"
#include "account_switch/sessions.hpp"
#include "account_switch/snapshot.hpp"
#include "account_switch/vault.hpp"
#include "account_switch/vault_index.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "pty/session.hpp"

namespace kovra::account_switch {

namespace {

constexpr std::string_view kInterrupted = "切换过程异常中断，当前登录状态不确定，请核对后重试";

std::string retry_detail(std::string_view text) {
  return fmt::format("{}。事务仍停留在原阶段，可重试，或改用浏览器登录。", text);
}

std::optional<SwitchMode> parse_mode(std::string_view text) {
  for (const auto& [mode, name] : json_values(SwitchMode{}))
    if (name == text) return mode;
  return std::nullopt;
}

// Marks the record when a swap is left without an outcome (it unwound).
class InterruptedSwapGuard {
 public:
  InterruptedSwapGuard(const AccountSwitchStore& store, std::string record_id)
      : store_(store), record_id_(std::move(record_id)) {}
  InterruptedSwapGuard(const InterruptedSwapGuard&) = delete;
  InterruptedSwapGuard& operator=(const InterruptedSwapGuard&) = delete;
  ~InterruptedSwapGuard() {
    if (!armed_) return;
    try {
      run();
    } catch (...) {
    }
  }
  void disarm() { armed_ = false; }

 private:
  void run() {
    auto lock = store_.lock();
    AccountSwitchState& state = store_.state(lock);
    ++state.identityEpoch;
    if (state.record && state.record->id == record_id_ && state.record->vaultSwitchInFlight) {
      AccountSwitchRecord& r = *state.record;
      r.vaultSwitchInFlight = false;
      r.loginMayHaveChanged = true;
      r.vaultOutcome = "needs_login";
      r.vaultError = std::string(kInterrupted);
      r.detail = retry_detail(kInterrupted);
      r.updatedAtMs = core::now_ms();
      state.hostAccount.reset();
    }
    (void)record_to_json(store_.switch_file(), state);
  }

  const AccountSwitchStore& store_;
  std::string record_id_;
  bool armed_ = true;
};

void apply_to_record(AccountSwitchState& state, const SwapOutcome& outcome) {
  AccountSwitchRecord& r = *state.record;
  const uint64_t now = core::now_ms();
  r.vaultSwitchInFlight = false;
  r.updatedAtMs = now;
  auto failed = [&](std::string_view vault_outcome) {
    const std::string text = outcome_text(outcome);
    r.vaultOutcome = std::string(vault_outcome);
    r.vaultError = text;
    r.detail = retry_detail(text);
  };
  switch (outcome.kind) {
    case SwapKind::Switched: {
      r.vaultOutcome = "switched";
      r.vaultError.reset();
      r.loginMayHaveChanged = true;
      describe_login_check(r, outcome.email);
      if (outcome.cleanupFailed) {
        constexpr std::string_view kStop = "。";
        while (std::string_view(r.detail).ends_with(kStop)) r.detail.resize(r.detail.size() - kStop.size());
        r.detail += "。切换已完成，备份清理将在下次启动时完成";
      }
      state.hostAccount = HostAccount{outcome.email, true, std::nullopt, std::nullopt, now, "cli_status"};
      break;
    }
    case SwapKind::Aborted:
      failed("rolled_back");
      break;
    case SwapKind::RolledBack:
      failed(outcome.reason == kLoginCheckMismatchReason || outcome.reason == kLoginCheckFailedReason ? "needs_login"
                                                                                                    : "rolled_back");
      break;
    case SwapKind::NeedsLogin:
      failed("needs_login");
      r.loginMayHaveChanged = true;
      state.hostAccount.reset();
      break;
    case SwapKind::RollbackFailed:
      failed("rollback_failed");
      r.loginMayHaveChanged = true;
      state.hostAccount.reset();
      break;
    case SwapKind::Unsupported:
      break;
  }
}

}  // namespace

std::optional<json::Json> apply_swap_outcome(const AccountSwitchStore& store, const std::string& record_id,
                                             const SwapOutcome& outcome) {
  auto lock = store.lock();
  AccountSwitchState& state = store.state(lock);
  ++state.identityEpoch;
  // The credentials are in doubt whatever became of the record: the alert
  // blocks further swaps until it is acknowledged.
  if (outcome.kind == SwapKind::RollbackFailed) store.set_reconcile_notice(outcome_text(outcome));
  const bool ours = state.record && state.record->id == record_id;
  if (ours) apply_to_record(state, outcome);
  (void)record_to_json(store.switch_file(), state);
  if (ours && outcome.kind == SwapKind::Unsupported) return std::nullopt;
  return snapshot(store, state);
}

Result<json::Json> account_vault_switch(app::App& app, const AccountSwitchStore& store, pty::SessionTable* sessions,
                                        std::string_view agy_path, std::string_view target_email,
                                        std::string_view mode) {
  // Support, then one vault operation at a time.
  if (!store.vault_supported()) return fail(std::string(kVaultUnsupported));
  const auto busy = VaultBusyGuard::try_take(store);
  if (!busy) return fail(std::string(kVaultBusy));
  // Until the start-up reconciliation has looked at a swap an earlier
  // process left, its backup of the original login must stay as it is.
  if (!store.reconciled()) return fail(std::string(kVaultBusy));

  // The login terminal; the session table stays locked until the record is saved.
  const bool login_running = sessions && pty::find_login_tab(*sessions).has_value();
  std::optional<pty::SessionTable::Locked> table;
  std::vector<std::string> affected;
  if (sessions) {
    table.emplace(sessions->lock());
    affected = affected_tabs(*table);
  }

  // Mode, target, pending alert.
  const std::optional<SwitchMode> parsed = parse_mode(core::trim_unicode_space(mode));
  if (!parsed) return fail("不支持的切换模式");
  std::string target(core::trim_unicode_space(target_email));
  if (target.empty()) return fail("目标账号不能为空");
  if (auto notice = store.reconcile_notice())
    return fail(fmt::format("存在未处理的凭据告警，请先处理后再切换：{}", *notice));

  // The saved entry; its spelling is the target from here on.
  const VaultIndexFile index = KOVRA_TRY(account_index_read(store.vault_index_file()));
  auto entry = std::find_if(index.entries.begin(), index.entries.end(),
                            [&](const VaultIndexEntry& e) { return same_email(e.email, target); });
  if (entry == index.entries.end()) return fail("账号库中没有该账号，请先登录并保存");
  target = entry->email;

  // The record, under the store lock.
  json::Json snap;
  std::string swap_id;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    KOVRA_TRY(vault_lock_checks(state, login_running));
    if (state.hostAccount && state.hostAccount->verifiedLive && same_email(state.hostAccount->email, target))
      return fail("目标账号已是当前登录账号");
    if (!state.record || !is_active(state.record->stage)) {
      const AccountSwitchBeginReq req{*parsed, target, false, std::nullopt};
      KOVRA_TRY(begin_switch(store, state, req, affected));
      if (!state.record) return fail("当前阶段不能改用账号库切换");
    } else if (state.record->mode != *parsed) {
      return fail("已有进行中的账号切换事务（模式不同），请先完成或取消");
    } else if (!same_email(state.record->targetAccount, target)) {
      return fail("已有进行中的账号切换事务（目标账号不同），请先完成或取消");
    }
    AccountSwitchRecord& r = *state.record;
    if (r.loginProbing) return fail(std::string(kProbingText));
    if (r.stage == SwitchStage::Resuming || r.stage == SwitchStage::SessionInaccessible || !is_active(r.stage))
      return fail("当前阶段不能改用账号库切换");

    const uint64_t now = core::now_ms();
    if (!affected.empty()) {
      r.stage = SwitchStage::AwaitingExits;
      r.reusedExistingLogin = false;
      r.detail = fmt::format(
          "账号库切换：仍有 {} 个受共享登录影响的本机 agy "
          "会话在运行。请先结束这些会话（保留标签），结束后再次点击切换，"
          "将直接写入目标账号，不打开浏览器。",
          affected.size());
    } else {
      if (r.stage != SwitchStage::AwaitingLogin) {
        r.stage = SwitchStage::AwaitingLogin;
        r.reusedExistingLogin = false;
        r.resumePtyGen.reset();
        r.resumeExitCode.reset();
        r.observedEmail.reset();
        r.observedSessionId.reset();
        r.observedState.reset();
        if (r.mode == SwitchMode::Handoff) r.queuePaused = true;
      }
      r.vaultError.reset();
      r.vaultOutcome.reset();
      r.vaultSwitchInFlight = true;
      r.detail = "正在写入目标账号凭据并用官方命令核验，请稍候。";
      ++state.identityEpoch;
      swap_id = r.id;
    }
    r.updatedAtMs = now;
    (void)record_to_json(store.switch_file(), state);
    snap = snapshot(store, state);
  }
  table.reset();
  emit_state(app, snap);

  // Sessions still share the login: nothing is written yet.
  if (swap_id.empty()) return snap;

  // The swap, then its outcome; the guard covers a swap that unwinds.
  std::optional<json::Json> applied;
  try {
    InterruptedSwapGuard guard(store, swap_id);
    const SwapOutcome outcome = swap_credentials(store, target, agy_path);
    applied = apply_swap_outcome(store, swap_id, outcome);
    guard.disarm();
  } catch (...) {
    return fail(std::string(kInterrupted));
  }
  if (!applied) {
    emit_state(app, current_snapshot(store));
    return fail(std::string(kVaultUnsupported));
  }
  emit_state(app, *applied);
  return std::move(*applied);
}

Result<json::Json> account_vault_resolve_recovery(app::App& app, const AccountSwitchStore& store,
                                                  bool login_terminal_running, bool confirmed) {
  if (!store.vault_supported()) return fail(std::string(kVaultUnsupported));
  if (!confirmed) return fail(std::string(kNotConfirmed));
  const auto busy = VaultBusyGuard::try_take(store);
  if (!busy) return fail(std::string(kVaultBusy));
  KOVRA_TRY(lock_vault(store, login_terminal_running));
  if (!store.reconcile_notice()) return fail("当前没有需要处理的凭据恢复告警");
  KOVRA_TRY(clear_backup_and_journal(store));
  store.set_reconcile_notice(std::nullopt);
  store.with_state([&](AccountSwitchState& state) {
    if (state.record && state.record->vaultOutcome == "rollback_failed") {
      state.record->vaultOutcome.reset();
      state.record->vaultError.reset();
      state.record->detail = "凭据恢复告警已由用户确认处理。";
      state.record->updatedAtMs = core::now_ms();
    }
    (void)record_to_json(store.switch_file(), state);
  });
  json::Json list = KOVRA_TRY(list_entries(build_vault_list(store)));
  emit_state(app, current_snapshot(store));
  return list;
}

}  // namespace kovra::account_switch

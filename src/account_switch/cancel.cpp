#include "account_switch/cancel.hpp"

#include <optional>
#include <utility>

#include "account_switch/guards.hpp"
#include "account_switch/snapshot.hpp"
#include "core/clock.hpp"

namespace kovra::account_switch {

namespace {

// The login may differ from what it was when the switch began.
bool login_may_have_changed(const AccountSwitchRecord& record, SwitchStage old_stage) {
  return record.loginTerminalOpened || record.loginMayHaveChanged || record.logoutDone ||
         record.resumePtyGen.has_value() || old_stage == SwitchStage::Paused ||
         old_stage == SwitchStage::IdentityMismatch || old_stage == SwitchStage::IdentityUnverified ||
         old_stage == SwitchStage::SessionInaccessible;
}

}  // namespace

Result<json::Json> cancel(const AccountSwitchStore& store, const EmitFn& emit) {
  json::Json snap;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    auto& record = state.record;
    if (state.loginBusy) return fail("正在清除本机 agy 登录凭据，请稍候再取消。");
    if (record && record->vaultSwitchInFlight) return fail(std::string(kVaultSwitchingText));
    if (!record) {
      KOVRA_TRY(record_to_json(store.switch_file(), state));
    } else if (is_active(record->stage)) {
      const AccountSwitchRecord kept_record = *record;
      const SwitchStage old_stage = record->stage;
      record->loginProbing = false;
      record->stage = SwitchStage::Canceled;
      std::optional<PauseReason> reason;
      if (login_may_have_changed(*record, old_stage)) {
        record->loginMayHaveChanged = true;
        record->queuePaused = record->mode == SwitchMode::Handoff;
        record->detail =
            "已结束本次接续事务。由于曾进入换登或身份未确认阶段，本机 agy 登录可能已变更；待发队列保持暂停，"
            "可随时重新打开换登入口核对或回退账号。";
        reason = PauseReason::Canceled;
      } else {
        record->loginMayHaveChanged = false;
        record->queuePaused = false;
        record->detail = "已在打开官方换登终端前取消操作，共享登录未变更，切换占用已释放。";
      }
      auto recovery = record->source ? state.recoveries.find(record->source->tabId) : state.recoveries.end();
      std::optional<std::optional<PauseReason>> kept_reason;
      if (recovery != state.recoveries.end()) {
        kept_reason = recovery->second.pauseReason;
        recovery->second.pauseReason = record->priorPauseReason ? record->priorPauseReason : reason;
      }
      record->updatedAtMs = core::now_ms();
      if (Status saved = record_to_json(store.switch_file(), state); !saved) {
        *record = kept_record;
        if (kept_reason) recovery->second.pauseReason = *kept_reason;
        return fail(std::move(saved).error());
      }
    }
    snap = snapshot(store, state);
  }
  if (emit) emit(snap);
  return snap;
}

Result<json::Json> dismiss(const AccountSwitchStore& store, const EmitFn& emit) {
  json::Json snap;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    if (state.record && is_active(state.record->stage)) return fail("当前账号切换尚未结束，请先完成或取消。");
    state.record.reset();
    KOVRA_TRY(record_to_json(store.switch_file(), state));
    snap = snapshot(store, state);
  }
  if (emit) emit(snap);
  return snap;
}

}  // namespace kovra::account_switch

#include "account_switch/login.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "account_switch/agy_login.hpp"
#include "account_switch/guards.hpp"
#include "account_switch/snapshot.hpp"
#include "account_switch/texts.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

namespace kovra::account_switch {

namespace {

constexpr std::string_view kLoggingOut = "正在退出本机 agy 登录，请稍候。";
constexpr std::string_view kSwitchEnded = "当前账号切换操作已结束，请重新发起。";
constexpr std::string_view kSessionsRunning =
    "仍有运行中的本机 agy 会话未退出，请先退出受影响会话后再打开官方换登终端。";
constexpr std::string_view kRefreshBusy = "正在刷新登录状态，请稍候。";
constexpr size_t kLogoutDetailChars = 160;

std::string logout_failure(std::string_view error) {
  return fmt::format("退出本机 agy 登录失败：{}。事务仍停留在原阶段，未打开换登终端，可重试。", error);
}

// The first line of agy's complaint: stderr, else stdout.
std::string logout_detail(const agy_login::AgyRunOutput& out) {
  std::string_view text = core::trim_unicode_space(out.stderr);
  if (text.empty()) text = core::trim_unicode_space(out.stdout);
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return core::first_chars(line, kLogoutDetailChars);
}

// Clears `statusRefreshBusy` when the refresh ends, on every path.
struct RefreshFlag {
  std::atomic<bool>& flag;
  ~RefreshFlag() { flag.store(false); }
};

}  // namespace

std::optional<std::string> run_logout(std::string_view agy_path) {
  auto ran = agy_login::run_with_timeout(agy_login::agy_env(agy_path, {"logout"}));
  if (!ran) return std::move(ran).error();
  if (!ran->exitCode) return std::string("agy logout 被信号中断");
  if (*ran->exitCode == 0) return std::nullopt;
  const std::string detail = logout_detail(*ran);
  if (detail.empty()) return fmt::format("agy logout 退出码 {}", *ran->exitCode);
  return fmt::format("agy logout 退出码 {}：{}", *ran->exitCode, detail);
}

Result<PrepareLoginReply> prepare_login(const AccountSwitchStore& store, pty::SessionTable& sessions,
                                        std::string_view agy_path, const std::string& candidate_tab,
                                        const EmitFn& emit) {
  const std::vector<std::string> running = pty::list_sessions(sessions);
  const auto login_tab = pty::find_login_tab(sessions);

  std::optional<std::string> logout_id;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    auto& record = state.record;
    if (!record) return fail(std::string(state.loginBusy ? kLoggingOut : kNoSwitchText));
    if (record->vaultSwitchInFlight) return fail(std::string(kVaultSwitchingText));
    if (state.loginBusy) return fail(std::string(kLoggingOut));
    if (!is_active(record->stage)) return fail(std::string(kSwitchEnded));
    if (record->loginProbing) return fail(std::string(kProbingText));
    const bool stage_allows = record->stage == SwitchStage::AwaitingExits ||
                              record->stage == SwitchStage::AwaitingLogin || record->stage == SwitchStage::Paused;
    if (running.empty() && !login_tab && stage_allows && !record->loginPtyGen && !record->logoutDone) {
      state.loginBusy = true;
      logout_id = record->id;
    }
  }

  // The logout runs with no lock held.
  if (logout_id) {
    const std::optional<std::string> error = run_logout(agy_path);
    std::optional<json::Json> snap;
    {
      auto lock = store.lock();
      AccountSwitchState& state = store.state(lock);
      state.loginBusy = false;
      if (auto& record = state.record; record && record->id == *logout_id) {
        record->loginMayHaveChanged = true;
        record->vaultError.reset();
        record->vaultOutcome.reset();
        if (error) {
          record->detail = logout_failure(*error);
        } else {
          record->logoutDone = true;
          record->detail = "已清除本机 agy 登录凭据，正在打开官方换登终端。";
        }
        record->updatedAtMs = core::now_ms();
        (void)record_to_json(store.switch_file(), state);
        snap = snapshot(store, state);
      }
    }
    if (snap && emit) emit(*snap);
    if (error) return fail(logout_failure(*error));
  }

  const std::vector<std::string> still_running = pty::list_sessions(sessions);
  const auto terminal = pty::find_login_tab(sessions);
  PrepareLoginReply reply;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    auto& record = state.record;
    if (record && record->vaultSwitchInFlight) return fail(std::string(kVaultSwitchingText));
    if (!still_running.empty()) {
      if (record && is_active(record->stage)) {
        record->stage = SwitchStage::AwaitingExits;
        record->reusedExistingLogin = false;
        record->detail = fmt::format("仍有 {} 个本机 agy 会话在运行，请先退出受影响会话后再打开官方换登终端。",
                                     still_running.size());
        record->updatedAtMs = core::now_ms();
        (void)record_to_json(store.switch_file(), state);
      }
      return fail(std::string(kSessionsRunning));
    }
    if (!record) return fail(std::string(kNoSwitchText));
    if (!is_active(record->stage)) return fail(std::string(kSwitchEnded));
    if (record->loginProbing) return fail(std::string(kProbingText));

    record->vaultError.reset();
    record->vaultOutcome.reset();
    if (record->stage != SwitchStage::AwaitingLogin && record->stage != SwitchStage::Resuming) {
      record->stage = SwitchStage::AwaitingLogin;
      record->reusedExistingLogin = false;
      record->resumePtyGen.reset();
      record->resumeExitCode.reset();
      record->observedEmail.reset();
      record->observedSessionId.reset();
      record->observedState.reset();
      if (record->mode == SwitchMode::Handoff) record->queuePaused = true;
    }

    if (terminal) {
      record->loginTabId = terminal->first;
      record->loginPtyGen = terminal->second;
      record->detail = "已聚焦官方换登终端（运行 agy login）：请在浏览器完成登录，终端结束后会自动核验。";
      reply.tabId = terminal->first;
    } else {
      record->loginTabId = candidate_tab;
      record->loginPtyGen.reset();
      record->detail = "正在打开官方换登终端（运行 agy login）：请在浏览器完成登录，终端结束后会自动核验。";
      reply.tabId = candidate_tab;
    }
    record->loginExitCode.reset();
    record->loginTerminalOpened = true;
    record->updatedAtMs = core::now_ms();

    // The login is about to change.
    state.hostAccount.reset();
    ++state.identityEpoch;

    KOVRA_TRY(record_to_json(store.switch_file(), state));
    reply.snapshot = snapshot(store, state);
  }
  if (emit) emit(reply.snapshot);
  return reply;
}

LoginStatusReply refresh_login_status(const AccountSwitchStore& store, std::string_view agy_path, const EmitFn& emit) {
  auto in_vault_switch = [](const AccountSwitchState& state) {
    return state.record && state.record->vaultSwitchInFlight;
  };
  {
    auto lock = store.lock();
    const AccountSwitchState& state = store.state(lock);
    if (in_vault_switch(state))
      return {snapshot(store, state), fmt::format("{}。", kVaultSwitchingText)};
  }
  // One refresh at a time.
  if (store.status_refresh_busy().exchange(true)) return {current_snapshot(store), std::string(kRefreshBusy)};
  RefreshFlag taken{store.status_refresh_busy()};

  uint64_t epoch = 0;
  {
    auto lock = store.lock();
    const AccountSwitchState& state = store.state(lock);
    if (in_vault_switch(state)) return {snapshot(store, state), std::string(kRefreshBusy)};
    epoch = state.identityEpoch;
  }

  const Result<std::string> status = agy_login::login_status(agy_path);

  LoginStatusReply reply;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    if (state.identityEpoch == epoch) {
      auto& host = state.hostAccount;
      if (!status) {
        if (host && host->source == "cli_status") {
          host.reset();
          ++state.identityEpoch;
        }
      } else if (!(host && host->verifiedLive && host->source == "statusline" && same_email(host->email, *status))) {
        host = HostAccount{*status, true, std::nullopt, std::nullopt, core::now_ms(), std::string("cli_status")};
        ++state.identityEpoch;
      }
    }
    reply.snapshot = snapshot(store, state);
  }
  if (emit) emit(reply.snapshot);
  if (!status) reply.error = status.error();
  return reply;
}

json::Json reply_json(const PrepareLoginReply& reply) {
  json::Json out = json::Json::object();
  out["tabId"] = reply.tabId;
  out["snapshot"] = reply.snapshot;
  return out;
}

json::Json reply_json(const LoginStatusReply& reply) {
  json::Json out = json::Json::object();
  out["snapshot"] = reply.snapshot;
  out["error"] = reply.error ? json::Json(*reply.error) : json::Json(nullptr);
  return out;
}

}  // namespace kovra::account_switch

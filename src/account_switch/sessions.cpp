#include "account_switch/sessions.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "account_switch/agy_login.hpp"
#include "account_switch/snapshot.hpp"
#include "account_switch/texts.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/clock.hpp"
#include "pty/session.hpp"

namespace kovra::account_switch {

namespace {

constexpr std::string_view kRemainingText = "等待剩余 {} 个受共享登录影响的本机 agy 会话退出。";
constexpr std::string_view kReuseText = "原会话已退出，正在复用当前有效登录恢复原会话并核验三项信号。";
constexpr std::string_view kLoginFailedText =
    "官方登录进程以退出码 {} 结束，未推进。可重新打开换登终端重试，不会再次登出已保存的登录。";
constexpr std::string_view kLoginEndedText = "官方登录进程已正常结束，等待用官方命令核验登录身份。";
constexpr std::string_view kResumeEndedText =
    "恢复进程在确认原会话可访问前结束（终端退出码 {}）。目标账号可能无法访问原会话历史；"
    "原输出与待发队列已保留，可选择回原账号登录继续或核对交接摘要开启新会话。";
constexpr std::string_view kCheckingText =
    "官方登录进程已正常结束，正在用官方命令 agy login --status 核验登录身份。";
constexpr std::string_view kUnconfirmedText =
    "身份未确认：官方命令未能确认当前登录（{}）。可重新打开换登终端重试或点「刷新登录状态」；待发队列保持暂停。";
constexpr std::string_view kMismatchText =
    "官方命令核验的本机登录为 {}，与目标账号 {} 不符；待发队列保持暂停，请重新打开换登终端登录目标账号。";
constexpr std::string_view kConfirmedHandoffText =
    "官方命令已核验本机登录为目标账号 {}。点「恢复原会话」继续；恢复后仍需新进程自己的 statusLine 邮箱、"
    "原会话 ID 与输入就绪三项信号都通过，待发队列才会恢复发送。";
constexpr std::string_view kConfirmedLoginOnlyText =
    "已用官方命令 agy login --status 核验本机登录为 {}，后续新建会话将使用该账号。";

bool holds_input(const AccountSwitchSource& source) {
  return !source.queuedItems.empty() || source.inFlightText || !source.inFlightItems.empty();
}

// What a session end does to an active record; true when it changed.
bool advance_record(AccountSwitchRecord& record, const std::vector<std::string>& affected, const std::string& tab,
                    uint64_t gen, uint32_t exit_code) {
  const auto code = static_cast<int32_t>(exit_code);
  bool changed = false;
  if (record.loginTabId == tab && record.loginPtyGen == gen) {
    record.loginExitCode = code;
    if (record.stage == SwitchStage::AwaitingLogin)
      record.detail = exit_code == 0 ? std::string(kLoginEndedText) : fmt::format(fmt::runtime(kLoginFailedText), code);
    record.updatedAtMs = core::now_ms();
    changed = true;
  }

  switch (record.stage) {
    case SwitchStage::AwaitingExits:
      if (record.reusedExistingLogin) {
        if (record.source && std::ranges::find(affected, record.source->tabId) != affected.end()) break;
        record.stage = SwitchStage::Resuming;
        record.resumeTabId = record.source ? std::optional(record.source->tabId) : std::nullopt;
        record.resumePtyGen.reset();
        record.detail = std::string(kReuseText);
      } else if (!affected.empty()) {
        record.detail = fmt::format(fmt::runtime(kRemainingText), affected.size());
      } else {
        record.stage = SwitchStage::AwaitingLogin;
        record.detail = std::string(kAllExitedText);
      }
      record.updatedAtMs = core::now_ms();
      changed = true;
      break;
    case SwitchStage::Resuming:
    case SwitchStage::IdentityUnverified:
      if (record.resumeTabId == tab && record.resumePtyGen && gen != 0 && *record.resumePtyGen == gen) {
        record.stage = SwitchStage::SessionInaccessible;
        record.resumeExitCode = code;
        record.queuePaused = true;
        record.detail = fmt::format(fmt::runtime(kResumeEndedText), code);
        record.updatedAtMs = core::now_ms();
        changed = true;
      }
      break;
    default: break;
  }
  return changed;
}

// The login terminal this verification is about, still waiting for it.
bool awaiting_check_of(const AccountSwitchRecord& record, const std::string& tab, uint64_t gen) {
  return record.stage == SwitchStage::AwaitingLogin && record.loginTabId == tab && record.loginPtyGen == gen &&
         record.loginExitCode == 0;
}

}  // namespace

std::optional<SessionExitServices> session_exit_services(app::App& app) {
  auto* store = app.try_state<AccountSwitchStore>();
  if (!store) return std::nullopt;
  SessionExitServices s{*store, {}, {}, {}, {}};
  if (auto* pty = app.try_state<pty::PtyState>()) {
    s.affected_tabs = [sessions = pty->tables.sessions] { return pty::list_sessions(*sessions); };
  }
  s.agy_path = [&app]() -> std::string {
    auto* state = app.try_state<app::AppState>();
    return state ? state->with_config([](app::Config& c) { return c.settings.agyPath; }) : std::string();
  };
  s.emit = [&app](const json::Json& snapshot) { emit_state(app, snapshot); };
  s.spawn = [&app](std::function<void()> fn) { app.spawn(std::move(fn)); };
  return s;
}

void on_session_exit(app::App& app, const std::string& tab, uint64_t gen, uint32_t exit_code) {
  if (auto services = session_exit_services(app)) on_session_exit(*services, tab, gen, exit_code);
}

void on_session_exit(const SessionExitServices& services, const std::string& tab, uint64_t gen, uint32_t exit_code) {
  // The ended session is no longer among them.
  const std::vector<std::string> affected = services.affected_tabs ? services.affected_tabs()
                                                                   : std::vector<std::string>{};
  std::optional<json::Json> snap;
  {
    auto lock = services.store.lock();
    AccountSwitchState& state = services.store.state(lock);
    auto tracked = state.trackedSessions.find(tab);
    if (tracked != state.trackedSessions.end() && tracked->second == gen) {
      state.trackedSessions.erase(tracked);
      // A queue that was released but not yet sent is held again.
      bool held_again = false;
      if (auto it = state.recoveries.find(tab);
          it != state.recoveries.end() && !it->second.pauseReason && holds_input(it->second.source)) {
        it->second.pauseReason = PauseReason::Restart;
        (void)record_to_json(services.store.switch_file(), state);
        held_again = true;
      }
      if (!state.record || !is_active(state.record->stage)) {
        snap = snapshot(services.store, state);
      } else if (advance_record(*state.record, affected, tab, gen, exit_code)) {
        (void)record_to_json(services.store.switch_file(), state);
        snap = snapshot(services.store, state);
      } else if (held_again) {
        // The front end learns of the newly held tab as well.
        snap = snapshot(services.store, state);
      }
    }
  }
  if (snap && services.emit) services.emit(*snap);
  // The thread decides whether there is anything to check.
  if (exit_code == 0 && services.spawn) {
    services.spawn([services, tab, gen] { verify_login_after_terminal(services, tab, gen); });
  }
}

void verify_login_after_terminal(const SessionExitServices& services, const std::string& tab, uint64_t gen) {
  std::string target;
  json::Json checking;
  {
    auto lock = services.store.lock();
    AccountSwitchState& state = services.store.state(lock);
    if (!state.record || state.record->loginProbing || !awaiting_check_of(*state.record, tab, gen)) return;
    AccountSwitchRecord& record = *state.record;
    record.loginProbing = true;
    record.detail = std::string(kCheckingText);
    record.updatedAtMs = core::now_ms();
    target = record.targetAccount;
    (void)record_to_json(services.store.switch_file(), state);
    checking = snapshot(services.store, state);
  }
  if (services.emit) services.emit(checking);

  // No lock while agy runs.
  const std::string agy_path = services.agy_path ? services.agy_path() : std::string();
  const Result<std::string> login = agy_login::login_status(agy_path);

  json::Json result;
  {
    auto lock = services.store.lock();
    AccountSwitchState& state = services.store.state(lock);
    const uint64_t now = core::now_ms();
    if (!state.record || state.record->targetAccount != target || !state.record->loginProbing) return;
    AccountSwitchRecord& record = *state.record;
    record.loginProbing = false;
    record.updatedAtMs = now;
    if (awaiting_check_of(record, tab, gen)) {
      if (!login) {
        record.observedEmail.reset();
        record.stage = SwitchStage::IdentityUnverified;
        if (record.mode == SwitchMode::Handoff) record.queuePaused = true;
        record.detail = fmt::format(fmt::runtime(kUnconfirmedText), login.error());
        if (state.hostAccount && identity_from_cli_status(*state.hostAccount)) {
          state.hostAccount.reset();
          ++state.identityEpoch;
        }
      } else {
        state.hostAccount = HostAccount{*login, true, tab, gen, now, std::string("cli_status")};
        ++state.identityEpoch;
        describe_login_check(record, *login);
      }
    }
    (void)record_to_json(services.store.switch_file(), state);
    result = snapshot(services.store, state);
  }
  if (services.emit) services.emit(result);
}

void describe_login_check(AccountSwitchRecord& record, std::string_view email) {
  record.observedEmail = std::string(email);
  if (!record.targetAccount.empty() && !same_email(email, record.targetAccount)) {
    record.stage = SwitchStage::IdentityMismatch;
    if (record.mode == SwitchMode::Handoff) record.queuePaused = true;
    record.detail = fmt::format(fmt::runtime(kMismatchText), email, record.targetAccount);
  } else if (record.mode == SwitchMode::Handoff) {
    record.detail = fmt::format(fmt::runtime(kConfirmedHandoffText), email);
  } else {
    record.stage = SwitchStage::Completed;
    record.detail = fmt::format(fmt::runtime(kConfirmedLoginOnlyText), email);
  }
}

bool identity_from_cli_status(const HostAccount& account) { return account.source == "cli_status"; }

}  // namespace kovra::account_switch

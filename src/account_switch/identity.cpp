#include "account_switch/identity.hpp"

#include <fmt/format.h>

#include "account_switch/snapshot.hpp"
#include "app/app.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

namespace kovra::account_switch {

namespace {

constexpr std::string_view kLoginSeenText = "换登终端已实测登录身份为 {}，可执行 /exit 或点击下一步继续。";
constexpr std::string_view kLoginConfirmedText =
    "已核验官方换登终端登录为目标账号 {}，后续新建会话将直接复用该登录。";
constexpr std::string_view kOtherConversationText =
    "恢复会话返回的会话 ID（{}）与原会话（{}）不一致，目标账号无法访问原历史；待发队列保持暂停。";
constexpr std::string_view kOtherAccountText = "恢复会话实测登录身份为 {}，与目标账号 {} 不符；待发队列保持暂停。";
constexpr std::string_view kNoEmailSignalText =
    "身份未确认，待发队列保持暂停：原会话已恢复就绪，但官方 statusLine 未提供账号邮箱信号，已阻止自动发送。";
constexpr std::string_view kVerifiedText = "已核验目标身份（{}）、原会话 ID 与输入就绪，待发队列恢复按序发送。";

void set_if_new(std::optional<std::string>& field, std::string_view value) {
  if (!value.empty() && field != value) field = std::string(value);
}

// The login terminal's status line.
void apply_login_terminal(AccountSwitchRecord& record, const std::string& email) {
  record.observedEmail = email;
  if (record.targetAccount.empty()) {
    record.detail = fmt::format(fmt::runtime(kLoginSeenText), email);
  } else if (same_email(email, record.targetAccount)) {
    if (record.mode == SwitchMode::LoginOnly) {
      record.stage = SwitchStage::Completed;
      record.detail = fmt::format(fmt::runtime(kLoginConfirmedText), email);
    } else {
      record.detail = fmt::format(fmt::runtime(kLoginSeenText), email);
    }
  }
  record.updatedAtMs = core::now_ms();
}

enum class ResumeOutcome { Unchanged, Changed, Completed };

// The resumed session's report.
ResumeOutcome apply_resumed_session(AccountSwitchState& state, const StatusReport& report,
                                    const std::optional<std::string>& email, std::optional<AccountSwitchRecord>& kept) {
  AccountSwitchRecord& record = *state.record;
  const AccountSwitchRecord before = record;
  if (email) set_if_new(record.observedEmail, *email);
  set_if_new(record.observedSessionId, core::trim_unicode_space(report.session_id));
  set_if_new(record.observedState, core::trim_unicode_space(report.state));

  const std::string source_session = record.source ? record.source->sessionId : std::string();
  if (record.observedSessionId && !source_session.empty() && *record.observedSessionId != source_session) {
    record.stage = SwitchStage::SessionInaccessible;
    record.queuePaused = true;
    record.detail = fmt::format(fmt::runtime(kOtherConversationText), *record.observedSessionId, source_session);
    record.updatedAtMs = core::now_ms();
    return ResumeOutcome::Changed;
  }
  if (record.observedEmail && !record.targetAccount.empty() &&
      !same_email(*record.observedEmail, record.targetAccount)) {
    record.stage = SwitchStage::IdentityMismatch;
    record.queuePaused = true;
    record.detail = fmt::format(fmt::runtime(kOtherAccountText), *record.observedEmail, record.targetAccount);
    record.updatedAtMs = core::now_ms();
  }

  if (record.stage == SwitchStage::Resuming || record.stage == SwitchStage::IdentityUnverified) {
    const bool email_ok = record.observedEmail && same_email(record.targetAccount, *record.observedEmail);
    const bool conversation_ok = !source_session.empty() && record.observedSessionId == source_session;
    const bool ready = record.observedState == "idle";
    if (email_ok && conversation_ok && ready) {
      kept = record;
      record.stage = SwitchStage::Completed;
      record.queuePaused = false;
      record.detail = fmt::format(fmt::runtime(kVerifiedText), *record.observedEmail);
      record.updatedAtMs = core::now_ms();
      if (auto it = state.recoveries.find(report.tab_id); it != state.recoveries.end())
        it->second.pauseReason.reset();
      return ResumeOutcome::Completed;
    }
    if (!record.observedEmail && record.stage == SwitchStage::Resuming && report.from_status_line &&
        conversation_ok && ready) {
      record.stage = SwitchStage::IdentityUnverified;
      record.queuePaused = true;
      record.detail = std::string(kNoEmailSignalText);
      record.updatedAtMs = core::now_ms();
    }
  }
  return record == before ? ResumeOutcome::Unchanged : ResumeOutcome::Changed;
}

}  // namespace

std::optional<json::Json> verify_identity_from_status(const AccountSwitchStore& store, const StatusReport& report) {
  auto lock = store.lock();
  AccountSwitchState& state = store.state(lock);
  // Only the session the store tracks under this generation.
  if (report.gen == 0) return std::nullopt;
  const auto tracked = state.trackedSessions.find(report.tab_id);
  if (tracked == state.trackedSessions.end() || tracked->second != report.gen) return std::nullopt;

  // E-mails come from status lines only.
  std::optional<std::string> email;
  if (report.from_status_line && report.email) {
    const std::string_view trimmed = core::trim_unicode_space(*report.email);
    if (!trimmed.empty()) email = std::string(trimmed);
  }

  // The live identity.
  bool identity_changed = false;
  if (email) {
    state.tabAccounts[report.tab_id] = *email;
    const auto& host = state.hostAccount;
    identity_changed = !(host && host->verifiedLive && same_email(host->email, *email) &&
                         host->tabId == report.tab_id && host->ptyGen == report.gen);
    state.hostAccount =
        HostAccount{*email, true, report.tab_id, report.gen, core::now_ms(), std::string("statusline")};
    ++state.identityEpoch;
  }

  // The record.
  bool record_changed = false;
  std::optional<AccountSwitchRecord> kept;  // the record before a completion
  if (state.record && is_active(state.record->stage)) {
    AccountSwitchRecord& record = *state.record;
    if (record.stage == SwitchStage::AwaitingLogin && email && record.loginTabId == report.tab_id &&
        record.loginPtyGen == report.gen) {
      apply_login_terminal(record, *email);
      record_changed = true;
    } else if ((record.stage == SwitchStage::Resuming || record.stage == SwitchStage::IdentityUnverified) &&
               record.resumeTabId == report.tab_id && record.resumePtyGen == report.gen) {
      record_changed = apply_resumed_session(state, report, email, kept) != ResumeOutcome::Unchanged;
    }
  }

  if (record_changed) {
    if (!record_to_json(store.switch_file(), state) && kept) {
      // The completion did not reach the file: the queue stays held.
      state.record = std::move(*kept);
      if (auto it = state.recoveries.find(report.tab_id); it != state.recoveries.end())
        it->second.pauseReason = PauseReason::Switching;
    }
    return snapshot(store, state);
  }
  if (identity_changed) return snapshot(store, state);
  return std::nullopt;
}

Status agy_run_guard(app::App* app) {
  if (!app) return {};
  const auto* store = app->try_state<AccountSwitchStore>();
  if (!store) return {};
  const json::Json snap = current_snapshot(*store);
  const json::Json& active = snap["active"];
  if (!active.is_object()) return {};
  const auto stage = active.find("stage");
  if (stage == active.end() || !stage->is_string()) return {};
  if (*stage == "completed" || *stage == "canceled") return {};
  return fail(std::string(kAgyRunRefusalText));
}

}  // namespace kovra::account_switch

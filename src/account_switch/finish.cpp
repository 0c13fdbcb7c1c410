#include "account_switch/finish.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "account_switch/begin.hpp"
#include "account_switch/guards.hpp"
#include "account_switch/snapshot.hpp"
#include "account_switch/texts.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "pty/input.hpp"

namespace kovra::account_switch {

namespace {


bool stage_in(SwitchStage stage, std::initializer_list<SwitchStage> stages) {
  return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

// Check 9 of the resume: the new login went through the login terminal,
// unless the vault already swapped the credentials.
bool login_done(const AccountSwitchRecord& record) {
  if (record.vaultOutcome == "switched") return true;
  if (record.stage == SwitchStage::Paused)
    return record.loginTerminalOpened || record.pausedFromStage == SwitchStage::Resuming;
  if (record.stage == SwitchStage::AwaitingLogin) return record.loginTerminalOpened && record.loginPtyGen.has_value();
  return true;
}

// The host account was reported by the login terminal's session.
bool from_login_terminal(const HostAccount& host, const AccountSwitchRecord& record) {
  if (!host.ptyGen || host.ptyGen != record.loginPtyGen) return false;
  if (host.tabId) return record.loginTabId && *host.tabId == *record.loginTabId;
  return !record.loginTabId.has_value();
}

}  // namespace

Result<json::Json> prepare_resume(const AccountSwitchStore& store, pty::PtyTables& tables, const EmitFn& emit) {
  json::Json snap;
  bool resuming = false;
  {
    auto table = tables.sessions->lock();
    const std::vector<std::string> affected = affected_tabs(table);
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    auto& record = state.record;
    if (record && record->vaultSwitchInFlight) return fail(std::string(kVaultSwitchingText));
    if (!record) return fail(std::string(kNoSwitchText));
    if (record->mode == SwitchMode::LoginOnly) return fail("当前操作为仅切换本机登录，不包含需要恢复的原会话。");
    if (!record->source) return fail("缺少原会话信息，无法恢复。");
    if (record->loginProbing) return fail("正在用官方命令核验登录结果，请稍候几秒再恢复原会话。");
    // A reused login is shared with the other sessions; only the source must end.
    const std::string& source_tab = record->source->tabId;
    const bool blocked = record->reusedExistingLogin
                             ? std::find(affected.begin(), affected.end(), source_tab) != affected.end()
                             : !affected.empty();
    if (blocked) return fail("仍有运行中的本机 agy 会话未退出，请先退出后再恢复原会话。");
    if (!is_active(record->stage) || record->targetAccount.empty())
      return fail("此接续未指定目标邮箱或已结束，请重新发起。");
    if (!stage_in(record->stage, {SwitchStage::AwaitingLogin, SwitchStage::Resuming, SwitchStage::Paused,
                                  SwitchStage::IdentityUnverified}))
      return fail("当前阶段不能直接恢复原会话。");
    if (!login_done(*record)) return fail("请先通过官方换登终端完成登录操作。");

    const auto& host = state.hostAccount;
    if (host && host->verifiedLive && !same_email(host->email, record->targetAccount)) {
      record->stage = SwitchStage::IdentityMismatch;
      record->observedEmail = host->email;
      record->queuePaused = true;
      record->detail = fmt::format(
          "当前实测本机登录为 {}，与目标账号 {} 不符；待发队列保持暂停，请在换登终端切换到目标账号。", host->email,
          record->targetAccount);
    } else {
      record->stage = SwitchStage::Resuming;
      record->resumeTabId = source_tab;
      record->resumePtyGen.reset();
      record->resumeExitCode.reset();
      record->observedEmail.reset();
      record->observedSessionId.reset();
      record->observedState.reset();
      record->queuePaused = true;
      record->detail = "正在恢复原会话，等待目标身份、原会话 ID 与输入就绪三项信号核验。";
    }
    record->updatedAtMs = core::now_ms();
    // A failed write keeps the change in memory; the next save writes it.
    KOVRA_TRY(record_to_json(store.switch_file(), state));
    snap = snapshot(store, state);
    resuming = record->stage == SwitchStage::Resuming;
  }
  // The login terminal has done its part once the source resumes.
  if (resuming)
    if (auto login = pty::find_login_tab(*tables.sessions)) pty::kill_session(tables, login->first);
  if (emit) emit(snap);
  return snap;
}

Result<json::Json> confirm_login_only(const AccountSwitchStore& store, const EmitFn& emit) {
  json::Json snap;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    auto& record = state.record;
    if (record && record->vaultSwitchInFlight) return fail(std::string(kVaultSwitchingText));
    if (!record) return fail(std::string(kNoSwitchText));
    if (record->mode == SwitchMode::Handoff) return fail("接续任务请通过恢复原会话完成身份与会话核验。");
    if (!is_active(record->stage)) {
      snap = snapshot(store, state);
    } else {
      if (!stage_in(record->stage, {SwitchStage::AwaitingLogin, SwitchStage::IdentityMismatch,
                                    SwitchStage::IdentityUnverified}) ||
          !record->loginPtyGen)
        return fail("请先通过官方换登终端登录，再核验当前身份。");

      const auto& host = state.hostAccount;
      if (host && from_login_terminal(*host, *record) && host->verifiedLive && !host->email.empty()) {
        record->observedEmail = host->email;
        if (!record->targetAccount.empty() && !same_email(host->email, record->targetAccount)) {
          record->stage = SwitchStage::IdentityMismatch;
          record->detail = fmt::format("当前实测登录身份为 {}，与目标账号 {} 不符，请继续在官方换登终端切换。",
                                       host->email, record->targetAccount);
        } else {
          record->stage = SwitchStage::Completed;
          record->detail = fmt::format("本机 agy 登录已核验为 {}，后续新建会话将使用该账号。", host->email);
        }
      } else {
        // A click alone never confirms an identity.
        record->stage = SwitchStage::IdentityUnverified;
        record->detail = "身份未确认：尚未收到官方 statusLine 账号邮箱信号；用户点击不会将身份标记为已确认。";
      }
      record->updatedAtMs = core::now_ms();
      KOVRA_TRY(record_to_json(store.switch_file(), state));
      snap = snapshot(store, state);
    }
  }
  if (emit) emit(snap);
  return snap;
}

Result<json::Json> back_to_source(const AccountSwitchStore& store, pty::SessionTable& sessions,
                                  const std::optional<std::string>& source_email, const EmitFn& emit) {
  const size_t affected = pty::list_sessions(sessions).size();
  json::Json snap;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    auto& record = state.record;
    if (!record) return fail("当前没有可回退的账号切换记录。");
    if (record->mode != SwitchMode::Handoff || record->stage != SwitchStage::SessionInaccessible)
      return fail("仅在原会话不可访问时可选择回原账号继续。");
    // The account measured for the source when the switch began wins.
    std::string email;
    if (record->source && record->source->sourceAccount &&
        !core::trim_unicode_space(*record->source->sourceAccount).empty())
      email = *record->source->sourceAccount;
    else if (source_email && !core::trim_unicode_space(*source_email).empty())
      email = std::string(core::trim_unicode_space(*source_email));
    else
      return fail("没有原账号实测记录，请先指定原账号邮箱。");

    record->targetAccount = email;
    record->reusedExistingLogin = false;
    record->loginTerminalOpened = false;
    record->logoutDone = false;
    record->loginProbing = false;
    record->queuePaused = true;
    record->loginTabId.reset();
    record->loginPtyGen.reset();
    record->loginExitCode.reset();
    record->resumePtyGen.reset();
    record->resumeExitCode.reset();
    record->observedEmail.reset();
    record->observedSessionId.reset();
    record->observedState.reset();
    if (affected > 0) {
      record->stage = SwitchStage::AwaitingExits;
      record->detail = "请先退出当前运行中的本机会话，再通过官方换登终端登回原账号。";
    } else {
      record->stage = SwitchStage::AwaitingLogin;
      record->detail = "已切换为回原账号继续模式，请打开官方换登终端登回原账号后再恢复原会话。";
    }
    if (record->source)
      if (auto it = state.recoveries.find(record->source->tabId); it != state.recoveries.end())
        it->second.targetAccount = email;
    record->updatedAtMs = core::now_ms();
    KOVRA_TRY(record_to_json(store.switch_file(), state));
    snap = snapshot(store, state);
  }
  if (emit) emit(snap);
  return snap;
}

Result<HandoffReply> handoff_new_session(const AccountSwitchStore& store, const EmitFn& emit) {
  HandoffReply reply;
  {
    auto lock = store.lock();
    AccountSwitchState& state = store.state(lock);
    auto& record = state.record;
    if (!record) return fail("当前没有进行中的接续记录。");
    if (record->stage != SwitchStage::SessionInaccessible) return fail("只有原会话不可访问时才能改用新会话交接。");
    if (!record->source) return fail("当前记录没有原会话上下文。");

    reply.summary = handoff_summary(*record->source);
    const AccountSwitchRecord kept_record = *record;
    auto recovery = state.recoveries.find(record->source->tabId);
    std::optional<std::optional<PauseReason>> kept_reason;
    if (recovery != state.recoveries.end()) {
      kept_reason = recovery->second.pauseReason;
      recovery->second.pauseReason = PauseReason::NewSession;
    }
    record->stage = SwitchStage::Completed;
    record->queuePaused = false;
    record->detail = "已生成原会话交接摘要并填入新会话草稿；原会话终端输出继续保留供回看。";
    record->updatedAtMs = core::now_ms();
    // Memory keeps matching the file when the write fails.
    if (Status saved = record_to_json(store.switch_file(), state); !saved) {
      *record = kept_record;
      if (kept_reason) recovery->second.pauseReason = *kept_reason;
      return fail(std::move(saved).error());
    }
    reply.snapshot = snapshot(store, state);
  }
  if (emit) emit(reply.snapshot);
  return reply;
}

std::string handoff_summary(const AccountSwitchSource& source) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("接续原会话任务：{}", source.title));
  lines.push_back(fmt::format("原会话 ID：{}", source.sessionId));
  lines.push_back(fmt::format("工作目录：{}", source.worktreePath ? *source.worktreePath : source.projectPath));
  if (source.worktreeBranch && !source.worktreeBranch->empty())
    lines.push_back(fmt::format("Git Worktree 分支：{}", *source.worktreeBranch));
  if (source.inFlightText && !core::trim_unicode_space(*source.inFlightText).empty())
    lines.push_back(fmt::format("\n切换前在途未确认消息（请核对是否需要重发）：\n{}", *source.inFlightText));
  for (const std::string& item : source.inFlightItems)
    lines.push_back(fmt::format("\n在途未确认消息（不会自动重发）：\n{}", item));
  if (!source.queuedItems.empty()) {
    std::string queue;
    for (size_t i = 0; i < source.queuedItems.size(); ++i)
      queue += fmt::format("{}{}. {}", i ? "\n" : "", i + 1, source.queuedItems[i].text);
    lines.push_back(fmt::format("\n原待发队列（共 {} 条）：\n{}", source.queuedItems.size(), queue));
  }
  lines.push_back("\n请结合当前工作区代码与上述上下文继续推进。");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

json::Json reply_json(const HandoffReply& reply) {
  json::Json out = json::Json::object();
  out["summary"] = reply.summary;
  out["snapshot"] = reply.snapshot;
  return out;
}

}  // namespace kovra::account_switch

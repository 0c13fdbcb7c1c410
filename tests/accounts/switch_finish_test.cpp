#include "account_switch/finish.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "switch_fixture.hpp"

namespace kovra::account_switch {
namespace {

using Stage = SwitchStage;
using Mode = SwitchMode;
using Change = std::function<void(AccountSwitchState&)>;

const std::string kResumeDetail = "正在恢复原会话，等待目标身份、原会话 ID 与输入就绪三项信号核验。";
const std::string kUnverifiedDetail =
    "身份未确认：尚未收到官方 statusLine 账号邮箱信号；用户点击不会将身份标记为已确认。";

// A handoff whose login went through the login terminal.
AccountSwitchRecord logged_in_handoff() {
  AccountSwitchRecord r = record_of(Mode::Handoff, Stage::AwaitingLogin);
  r.loginTerminalOpened = true;
  r.loginTabId = "tab-login";
  r.loginPtyGen = 5;
  return r;
}

HostAccount reported(std::string email, std::optional<std::string> tab, std::optional<uint64_t> gen,
                     bool verified = true) {
  HostAccount h = host_of(std::move(email), verified, "statusline");
  h.tabId = std::move(tab);
  h.ptyGen = gen;
  return h;
}

class FinishTest : public SwitchTest {
 protected:
  // Runs `change` on a fresh state holding `r`.
  void reset(const AccountSwitchRecord& r, const Change& change = {}) {
    set([&](AccountSwitchState& s) {
      s = AccountSwitchState{};
      s.record = r;
      if (change) change(s);
    });
  }
  // A refusal changes nothing and sends nothing.
  void expect_refused(const Result<json::Json>& out, const std::string& error, const AccountSwitchState& before) {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), error);
    EXPECT_EQ(copy().record, before.record);
    EXPECT_EQ(copy().recoveries, before.recoveries);
  }
};

// --- prepare_resume -----------------------------------------------------------------------

TEST_F(FinishTest, PrepareResumeRefusalsInOrder) {
  const std::string kSessions = "仍有运行中的本机 agy 会话未退出，请先退出后再恢复原会话。";
  const std::string kLoginFirst = "请先通过官方换登终端完成登录操作。";
  auto with = [](const Change& c) {
    return [c](AccountSwitchState& s) {
      s.record = logged_in_handoff();
      c(s);
    };
  };
  struct Case {
    const char* name;
    Change setup;
    std::vector<std::string> running;
    std::string error;
  } cases[] = {
      {"vault switch", with([](auto& s) { s.record->vaultSwitchInFlight = true; s.record->mode = Mode::LoginOnly; }),
       {}, "正在切换账号，请稍候"},
      {"no record", [](auto&) {}, {}, "当前没有进行中的账号切换操作。"},
      {"login_only even when all else allows", with([](auto& s) { s.record->mode = Mode::LoginOnly; }), {},
       "当前操作为仅切换本机登录，不包含需要恢复的原会话。"},
      {"no source", with([](auto& s) { s.record->source.reset(); }), {}, "缺少原会话信息，无法恢复。"},
      {"probing", with([](auto& s) { s.record->loginProbing = true; }), {"tab-a"},
       "正在用官方命令核验登录结果，请稍候几秒再恢复原会话。"},
      {"another session runs", with([](auto&) {}), {"tab-a"}, kSessions},
      {"reused login: the source runs", with([](auto& s) { s.record->reusedExistingLogin = true; }),
       {"tab-src", "tab-a"}, kSessions},
      {"completed", with([](auto& s) { s.record->stage = Stage::Completed; }), {}, "此接续未指定目标邮箱或已结束，请重新发起。"},
      {"canceled", with([](auto& s) { s.record->stage = Stage::Canceled; }), {}, "此接续未指定目标邮箱或已结束，请重新发起。"},
      {"no target", with([](auto& s) { s.record->targetAccount.clear(); }), {}, "此接续未指定目标邮箱或已结束，请重新发起。"},
      {"awaiting_exits", with([](auto& s) { s.record->stage = Stage::AwaitingExits; }), {}, "当前阶段不能直接恢复原会话。"},
      {"identity_mismatch", with([](auto& s) { s.record->stage = Stage::IdentityMismatch; }), {},
       "当前阶段不能直接恢复原会话。"},
      {"session_inaccessible", with([](auto& s) { s.record->stage = Stage::SessionInaccessible; }), {},
       "当前阶段不能直接恢复原会话。"},
      {"awaiting_login, terminal never opened", with([](auto& s) { s.record->loginTerminalOpened = false; }), {},
       kLoginFirst},
      {"awaiting_login, terminal not started", with([](auto& s) { s.record->loginPtyGen.reset(); }), {}, kLoginFirst},
      {"awaiting_login, vault rolled back",
       with([](auto& s) {
         s.record->loginTerminalOpened = false;
         s.record->vaultOutcome = "rolled_back";
       }),
       {}, kLoginFirst},
      {"paused before any login",
       with([](auto& s) {
         s.record->stage = Stage::Paused;
         s.record->loginTerminalOpened = false;
         s.record->pausedFromStage = Stage::AwaitingLogin;
       }),
       {}, kLoginFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set([&](AccountSwitchState& s) {
      s = AccountSwitchState{};
      c.setup(s);
    });
    for (const std::string& t : c.running) run_agy(t);
    const AccountSwitchState before = copy();
    expect_refused(prepare_resume(store, state.tables, emit), c.error, before);
    for (const std::string& t : c.running) pty::kill_session(state.tables, t);
  }
  EXPECT_FALSE(on_disk_exists());
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(FinishTest, PrepareResumeMovesToResumingOrMismatch) {
  struct Case {
    const char* name;
    Change setup;
    std::vector<std::string> running;
    Stage stage;
    std::string detail;
  } cases[] = {
      {"after the login terminal", [](auto&) {}, {}, Stage::Resuming, kResumeDetail},
      {"vault switched without a terminal",
       [](auto& s) {
         s.record->loginTerminalOpened = false;
         s.record->loginPtyGen.reset();
         s.record->vaultOutcome = "switched";
       },
       {}, Stage::Resuming, kResumeDetail},
      {"paused during resuming",
       [](auto& s) {
         s.record->stage = Stage::Paused;
         s.record->loginTerminalOpened = false;
         s.record->pausedFromStage = Stage::Resuming;
       },
       {}, Stage::Resuming, kResumeDetail},
      {"paused after the terminal opened", [](auto& s) { s.record->stage = Stage::Paused; }, {}, Stage::Resuming,
       kResumeDetail},
      {"identity_unverified", [](auto& s) { s.record->stage = Stage::IdentityUnverified; }, {}, Stage::Resuming,
       kResumeDetail},
      {"resuming again starts over", [](auto& s) { s.record->stage = Stage::Resuming; }, {}, Stage::Resuming,
       kResumeDetail},
      {"reused login: other sessions do not block",
       [](auto& s) {
         s.record->stage = Stage::Resuming;
         s.record->reusedExistingLogin = true;
       },
       {"tab-a", "tab-b"}, Stage::Resuming, kResumeDetail},
      {"matching verified host, ASCII case aside",
       [](auto& s) { s.hostAccount = host_of("TARGET@example.COM", true, "statusline"); }, {}, Stage::Resuming,
       kResumeDetail},
      {"unverified host of another account", [](auto& s) { s.hostAccount = host_of("x@y.z", false, "statusline"); },
       {}, Stage::Resuming, kResumeDetail},
      {"verified host of another account", [](auto& s) { s.hostAccount = host_of("x@y.z", true, "cli_status"); }, {},
       Stage::IdentityMismatch,
       "当前实测本机登录为 x@y.z，与目标账号 target@example.com 不符；待发队列保持暂停，请在换登终端切换到目标账号。"},
      {"non-ASCII difference is a mismatch",
       [](auto& s) {
         s.record->targetAccount = "jos\u00e9@x.com";
         s.hostAccount = host_of("jos\u00c9@x.com", true, "statusline");
       },
       {}, Stage::IdentityMismatch,
       "当前实测本机登录为 jos\u00c9@x.com，与目标账号 jos\u00e9@x.com 不符；待发队列保持暂停，请在换登终端切换到目标账号。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSwitchRecord r = logged_in_handoff();
    r.queuePaused = false;
    r.resumePtyGen = 8;
    r.resumeExitCode = 1;
    r.observedEmail = "old@x.com";
    r.observedSessionId = "s";
    r.observedState = "busy";
    reset(r, [&](AccountSwitchState& s) { c.setup(s); });
    for (const std::string& t : c.running) run_agy(t);
    const size_t sent_before = sent_count();
    auto out = prepare_resume(store, state.tables, emit);
    ASSERT_TRUE(out.has_value()) << out.error();
    const AccountSwitchRecord got = record();
    EXPECT_EQ(got.stage, c.stage);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_TRUE(got.queuePaused);
    if (c.stage == Stage::Resuming) {
      EXPECT_EQ(got.resumeTabId, "tab-src");
      EXPECT_FALSE(got.resumePtyGen || got.resumeExitCode || got.observedEmail || got.observedSessionId ||
                   got.observedState);
    } else {
      EXPECT_EQ(got.observedEmail, copy().hostAccount->email);
      EXPECT_EQ(got.resumePtyGen, 8u);
    }
    EXPECT_GT(got.updatedAtMs, 1000u);
    expect_saved();
    ASSERT_EQ(sent_count(), sent_before + 1);
    EXPECT_EQ(sent().back(), *out);
    for (const std::string& t : c.running) pty::kill_session(state.tables, t);
  }
}

TEST_F(FinishTest, ResumeStopsTheLoginTerminalMismatchLeavesItOpen) {
  const uint64_t gen = run_login_terminal("tab-login");
  reset(logged_in_handoff(), [](AccountSwitchState& s) { s.hostAccount = host_of("x@y.z", true, "statusline"); });
  ASSERT_TRUE(prepare_resume(store, state.tables, emit).has_value());
  EXPECT_EQ(record().stage, Stage::IdentityMismatch);
  EXPECT_TRUE(runs("tab-login"));

  reset(logged_in_handoff());
  ASSERT_TRUE(prepare_resume(store, state.tables, emit).has_value());
  EXPECT_EQ(record().stage, Stage::Resuming);
  EXPECT_FALSE(runs("tab-login"));
  EXPECT_TRUE(log->wait_exit({"tab-login", gen}).has_value()) << "the login terminal's process was not ended";
}

TEST_F(FinishTest, PrepareResumeFailedWriteKeepsTheChangeAndTheTerminal) {
  run_login_terminal("tab-login");
  reset(logged_in_handoff());
  break_writes();
  auto out = prepare_resume(store, state.tables, emit);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("原子写失败(重试 5 次仍失败): ")) << out.error();
  EXPECT_EQ(record().stage, Stage::Resuming);
  EXPECT_TRUE(runs("tab-login"));
  EXPECT_EQ(sent_count(), 0u);
}

// --- confirm_login_only ------------------------------------------------------------------------

TEST_F(FinishTest, ConfirmLoginOnlyRefusalsAndFinishedRecords) {
  const std::string kLoginFirst = "请先通过官方换登终端登录，再核验当前身份。";
  AccountSwitchRecord base = record_of(Mode::LoginOnly, Stage::AwaitingLogin);
  base.loginTabId = "tab-login";
  base.loginPtyGen = 5;
  auto with = [&](const std::function<void(AccountSwitchRecord&)>& f) {
    AccountSwitchRecord r = base;
    f(r);
    return std::optional<AccountSwitchRecord>(r);
  };
  struct Case {
    const char* name;
    std::optional<AccountSwitchRecord> record;
    std::string error;
  } cases[] = {
      {"vault switch", with([](auto& r) { r.vaultSwitchInFlight = true; }), "正在切换账号，请稍候"},
      {"no record", std::nullopt, "当前没有进行中的账号切换操作。"},
      {"handoff", with([](auto& r) { r.mode = Mode::Handoff; }), "接续任务请通过恢复原会话完成身份与会话核验。"},
      {"awaiting_exits", with([](auto& r) { r.stage = Stage::AwaitingExits; }), kLoginFirst},
      {"resuming", with([](auto& r) { r.stage = Stage::Resuming; }), kLoginFirst},
      {"paused", with([](auto& r) { r.stage = Stage::Paused; }), kLoginFirst},
      {"no terminal generation", with([](auto& r) { r.loginPtyGen.reset(); }), kLoginFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set([&](AccountSwitchState& s) {
      s = AccountSwitchState{};
      s.record = c.record;
      s.hostAccount = reported(kTarget, "tab-login", 5);
    });
    const AccountSwitchState before = copy();
    expect_refused(confirm_login_only(store, emit), c.error, before);
  }
  EXPECT_EQ(sent_count(), 0u);

  for (Stage final_stage : {Stage::Completed, Stage::Canceled}) {
    reset(with([&](auto& r) { r.stage = final_stage; }).value());
    auto out = confirm_login_only(store, emit);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(record().stage, final_stage);
    EXPECT_EQ(record().updatedAtMs, 1000u);
    EXPECT_EQ(sent().back(), *out);
  }
  EXPECT_FALSE(on_disk_exists());
}

TEST_F(FinishTest, ConfirmLoginOnlyNeedsTheLoginTerminalsOwnIdentity) {
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> login_tab;
    std::optional<HostAccount> host;
    Stage stage;
    std::string detail;
  } cases[] = {
      {"target confirmed", kTarget, "tab-login", reported("Target@Example.com", "tab-login", 5), Stage::Completed,
       "本机 agy 登录已核验为 Target@Example.com，后续新建会话将使用该账号。"},
      {"no target: any verified e-mail", "", "tab-login", reported("any@x.com", "tab-login", 5), Stage::Completed,
       "本机 agy 登录已核验为 any@x.com，后续新建会话将使用该账号。"},
      {"no tab on either side", kTarget, std::nullopt, reported(kTarget, std::nullopt, 5), Stage::Completed,
       "本机 agy 登录已核验为 target@example.com，后续新建会话将使用该账号。"},
      {"another account", kTarget, "tab-login", reported("x@y.z", "tab-login", 5), Stage::IdentityMismatch,
       "当前实测登录身份为 x@y.z，与目标账号 target@example.com 不符，请继续在官方换登终端切换。"},
      {"another tab", kTarget, "tab-login", reported(kTarget, "tab-a", 5), Stage::IdentityUnverified,
       kUnverifiedDetail},
      {"an older generation of the login tab", kTarget, "tab-login", reported(kTarget, "tab-login", 4),
       Stage::IdentityUnverified, kUnverifiedDetail},
      {"no generation", kTarget, "tab-login", reported(kTarget, "tab-login", std::nullopt), Stage::IdentityUnverified,
       kUnverifiedDetail},
      {"host without tab, record with one", kTarget, "tab-login", reported(kTarget, std::nullopt, 5),
       Stage::IdentityUnverified, kUnverifiedDetail},
      {"unverified", kTarget, "tab-login", reported(kTarget, "tab-login", 5, false), Stage::IdentityUnverified,
       kUnverifiedDetail},
      {"empty e-mail", "", "tab-login", reported("", "tab-login", 5), Stage::IdentityUnverified, kUnverifiedDetail},
      {"no host account", kTarget, "tab-login", std::nullopt, Stage::IdentityUnverified, kUnverifiedDetail},
  };
  for (Stage from : {Stage::AwaitingLogin, Stage::IdentityMismatch, Stage::IdentityUnverified}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << json::enum_text(from) << ": " << c.name);
      AccountSwitchRecord r = record_of(Mode::LoginOnly, from, c.target);
      r.loginTabId = c.login_tab;
      r.loginPtyGen = 5;
      r.loginTerminalOpened = true;
      r.queuePaused = true;  // left as it is
      reset(r, [&](AccountSwitchState& s) { s.hostAccount = c.host; });
      auto out = confirm_login_only(store, emit);
      ASSERT_TRUE(out.has_value()) << out.error();
      const AccountSwitchRecord got = record();
      EXPECT_EQ(got.stage, c.stage);
      EXPECT_EQ(got.detail, c.detail);
      EXPECT_EQ(got.observedEmail,
                c.stage == Stage::IdentityUnverified ? std::nullopt : std::optional<std::string>(c.host->email));
      EXPECT_TRUE(got.queuePaused);
      EXPECT_EQ(got.loginTabId, c.login_tab);
      EXPECT_EQ(got.loginPtyGen, 5u);
      expect_saved();
      EXPECT_EQ(sent().back(), *out);
    }
  }
}

TEST_F(FinishTest, ConfirmLoginOnlyFailedWriteKeepsTheChange) {
  AccountSwitchRecord r = record_of(Mode::LoginOnly, Stage::AwaitingLogin);
  r.loginTabId = "tab-login";
  r.loginPtyGen = 5;
  reset(r, [](AccountSwitchState& s) { s.hostAccount = reported(kTarget, "tab-login", 5); });
  break_writes();
  ASSERT_FALSE(confirm_login_only(store, emit).has_value());
  EXPECT_EQ(record().stage, Stage::Completed);
  EXPECT_EQ(sent_count(), 0u);
}

// --- back_to_source ------------------------------------------------------------------------------

AccountSwitchRecord inaccessible(std::optional<std::string> source_account) {
  AccountSwitchRecord r = record_of(Mode::Handoff, Stage::SessionInaccessible);
  r.source->sourceAccount = std::move(source_account);
  return r;
}

TEST_F(FinishTest, BackToSourceRefusals) {
  struct Case {
    const char* name;
    std::optional<AccountSwitchRecord> record;
    std::optional<std::string> email;
    std::string error;
  } cases[] = {
      {"no record", std::nullopt, "a@x.com", "当前没有可回退的账号切换记录。"},
      {"login_only", record_of(Mode::LoginOnly, Stage::SessionInaccessible), "a@x.com",
       "仅在原会话不可访问时可选择回原账号继续。"},
      {"handoff still resuming", record_of(Mode::Handoff, Stage::Resuming), "a@x.com",
       "仅在原会话不可访问时可选择回原账号继续。"},
      {"no e-mail at all", inaccessible(std::nullopt), std::nullopt, "没有原账号实测记录，请先指定原账号邮箱。"},
      {"blank on both sides", inaccessible(" \t"), "\u3000 ", "没有原账号实测记录，请先指定原账号邮箱。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set([&](AccountSwitchState& s) {
      s = AccountSwitchState{};
      s.record = c.record;
    });
    const AccountSwitchState before = copy();
    expect_refused(back_to_source(store, sessions(), c.email, emit), c.error, before);
  }
  EXPECT_FALSE(on_disk_exists());
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(FinishTest, BackToSourceRetargetsAndStartsTheLoginOver) {
  struct Case {
    const char* name;
    std::optional<std::string> source_account;
    std::optional<std::string> email;
    bool session_runs;
    std::string target;
  } cases[] = {
      {"measured account wins", "orig@x.com", "other@x.com", false, "orig@x.com"},
      {"measured account used as stored", " orig@x.com ", std::nullopt, false, " orig@x.com "},
      {"blank measured account: the argument, trimmed", "  ", "  back@x.com\t", true, "back@x.com"},
      {"no measured account", std::nullopt, "back@x.com", false, "back@x.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSwitchRecord r = inaccessible(c.source_account);
    r.reusedExistingLogin = r.loginTerminalOpened = r.logoutDone = r.loginProbing = true;
    r.loginMayHaveChanged = true;
    r.queuePaused = false;
    r.loginTabId = "tab-login";
    r.loginPtyGen = 5;
    r.loginExitCode = 0;
    r.resumeTabId = "tab-src";
    r.resumePtyGen = 6;
    r.resumeExitCode = 0;
    r.observedEmail = "x@y.z";
    r.observedSessionId = "other";
    r.observedState = "idle";
    r.vaultOutcome = "switched";
    r.vaultError = "e";
    reset(r, [&](AccountSwitchState& s) {
      s.recoveries["tab-src"] = recovery_of(r, PauseReason::Switching);
      s.recoveries["tab-x"] = QueueRecovery{"x", source_of("tab-x"), kTarget, std::nullopt};
    });
    if (c.session_runs) run_agy("tab-b");
    auto out = back_to_source(store, sessions(), c.email, emit);
    ASSERT_TRUE(out.has_value()) << out.error();
    const AccountSwitchState s = copy();
    const AccountSwitchRecord& got = *s.record;
    EXPECT_EQ(got.targetAccount, c.target);
    EXPECT_EQ(s.recoveries.at("tab-src").targetAccount, c.target);
    EXPECT_EQ(s.recoveries.at("tab-x").targetAccount, kTarget);
    if (c.session_runs) {
      EXPECT_EQ(got.stage, Stage::AwaitingExits);
      EXPECT_EQ(got.detail, "请先退出当前运行中的本机会话，再通过官方换登终端登回原账号。");
    } else {
      EXPECT_EQ(got.stage, Stage::AwaitingLogin);
      EXPECT_EQ(got.detail, "已切换为回原账号继续模式，请打开官方换登终端登回原账号后再恢复原会话。");
    }
    EXPECT_FALSE(got.reusedExistingLogin || got.loginTerminalOpened || got.logoutDone || got.loginProbing);
    EXPECT_TRUE(got.queuePaused);
    EXPECT_FALSE(got.loginTabId || got.loginPtyGen || got.loginExitCode || got.resumePtyGen || got.resumeExitCode ||
                 got.observedEmail || got.observedSessionId || got.observedState);
    EXPECT_EQ(got.resumeTabId, "tab-src");
    EXPECT_EQ(got.vaultOutcome, "switched");
    EXPECT_EQ(got.vaultError, "e");
    EXPECT_TRUE(got.loginMayHaveChanged);
    expect_saved();
    EXPECT_EQ(sent().back(), *out);
    if (c.session_runs) pty::kill_session(state.tables, "tab-b");
  }
}

// --- handoff_new_session ------------------------------------------------------------------------------

TEST(HandoffSummary, Sections) {
  AccountSwitchSource bare = source_of("tab-src", "sess-9");
  AccountSwitchSource full = bare;
  full.worktreePath = "/work/project/.wt/a";
  full.worktreeBranch = "feat/a";
  full.inFlightText = "  半句 ";
  full.inFlightItems = {"one", "two"};
  full.queuedItems = {{"继续", 5}, {"next", std::nullopt}};
  AccountSwitchSource blanks = bare;
  blanks.worktreeBranch = "";
  blanks.inFlightText = " \n";
  struct Case {
    const char* name;
    AccountSwitchSource source;
    std::string summary;
  } cases[] = {
      {"bare", bare,
       "接续原会话任务：修复登录\n原会话 ID：sess-9\n工作目录：/work/project\n\n请结合当前工作区代码与上述上下文继续推进。"},
      {"blank branch and in-flight text are left out", blanks,
       "接续原会话任务：修复登录\n原会话 ID：sess-9\n工作目录：/work/project\n\n请结合当前工作区代码与上述上下文继续推进。"},
      {"everything", full,
       "接续原会话任务：修复登录\n原会话 ID：sess-9\n工作目录：/work/project/.wt/a\nGit Worktree 分支：feat/a\n"
       "\n切换前在途未确认消息（请核对是否需要重发）：\n  半句 \n"
       "\n在途未确认消息（不会自动重发）：\none\n"
       "\n在途未确认消息（不会自动重发）：\ntwo\n"
       "\n原待发队列（共 2 条）：\n1. 继续\n2. next\n"
       "\n请结合当前工作区代码与上述上下文继续推进。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handoff_summary(c.source), c.summary);
  }
}

TEST_F(FinishTest, HandoffNewSessionRefusals) {
  AccountSwitchRecord no_source = inaccessible(std::nullopt);
  no_source.source.reset();
  struct Case {
    const char* name;
    std::optional<AccountSwitchRecord> record;
    std::string error;
  } cases[] = {
      {"no record", std::nullopt, "当前没有进行中的接续记录。"},
      {"resuming", record_of(Mode::Handoff, Stage::Resuming), "只有原会话不可访问时才能改用新会话交接。"},
      {"completed", record_of(Mode::Handoff, Stage::Completed), "只有原会话不可访问时才能改用新会话交接。"},
      {"no source", no_source, "当前记录没有原会话上下文。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set([&](AccountSwitchState& s) {
      s = AccountSwitchState{};
      s.record = c.record;
    });
    auto out = handoff_new_session(store, emit);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(copy().record, c.record);
  }
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(FinishTest, HandoffNewSessionCompletesAndReleasesTheQueue) {
  const AccountSwitchRecord r = inaccessible("orig@x.com");
  reset(r, [&](AccountSwitchState& s) { s.recoveries["tab-src"] = recovery_of(r, PauseReason::Switching); });
  auto out = handoff_new_session(store, emit);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->summary, handoff_summary(*r.source));
  const AccountSwitchState s = copy();
  EXPECT_EQ(s.record->stage, Stage::Completed);
  EXPECT_FALSE(s.record->queuePaused);
  EXPECT_EQ(s.record->detail, "已生成原会话交接摘要并填入新会话草稿；原会话终端输出继续保留供回看。");
  EXPECT_EQ(s.recoveries.at("tab-src").pauseReason, PauseReason::NewSession);
  expect_saved();
  EXPECT_EQ(sent().back(), out->snapshot);
  EXPECT_EQ(out->snapshot["pausedTabIds"], json::Json({"tab-src"}));  // held until the user deals with it
}

TEST_F(FinishTest, HandoffNewSessionFailedWriteRestoresMemory) {
  const AccountSwitchRecord r = inaccessible("orig@x.com");
  for (bool with_recovery : {true, false}) {
    SCOPED_TRACE(with_recovery);
    reset(r, [&](AccountSwitchState& s) {
      if (with_recovery) s.recoveries["tab-src"] = recovery_of(r, PauseReason::Switching);
    });
    break_writes();
    const AccountSwitchState before = copy();
    auto out = handoff_new_session(store, emit);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().starts_with("原子写失败(重试 5 次仍失败): ")) << out.error();
    EXPECT_EQ(copy().record, before.record);
    EXPECT_EQ(copy().recoveries, before.recoveries);
  }
  EXPECT_EQ(sent_count(), 0u);
}

// --- the commands --------------------------------------------------------------------------------------

class FinishCommands : public SwitchCommandTest {};

TEST_F(FinishCommands, ReplyForms) {
  const AccountSwitchRecord r = inaccessible(std::nullopt);
  put(r);
  EXPECT_EQ(call("account_switch_back_to_source"), "error 没有原账号实测记录，请先指定原账号邮箱。");
  EXPECT_EQ(call("account_switch_back_to_source", R"({"sourceEmail":null})"),
            "error 没有原账号实测记录，请先指定原账号邮箱。");
  std::string answer = call("account_switch_back_to_source", R"({"sourceEmail":" b@x.com "})");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  EXPECT_EQ(json::Json::parse(answer.substr(3))["active"]["targetAccount"], "b@x.com");

  put(r);
  answer = call("account_switch_handoff_new_session");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  auto reply = json::Json::parse(answer.substr(3));
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.begin().key(), "summary");
  EXPECT_EQ(reply["summary"], handoff_summary(*r.source));
  EXPECT_EQ(reply["snapshot"]["active"]["stage"], "completed");

  put(logged_in_handoff());
  answer = call("account_switch_prepare_resume");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  EXPECT_EQ(json::Json::parse(answer.substr(3))["active"]["stage"], "resuming");

  EXPECT_EQ(call("account_switch_confirm_login_only"), "error 接续任务请通过恢复原会话完成身份与会话核验。");
  EXPECT_EQ(app_events().size(), 3u);
}

}  // namespace
}  // namespace kovra::account_switch

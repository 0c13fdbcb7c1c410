#include "account_switch/login.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "account_switch/cancel.hpp"
#include "core/clock.hpp"
#include "support/fake_tool.hpp"
#include "switch_fixture.hpp"

namespace kovra::account_switch {
namespace {

using namespace std::chrono_literals;
using Stage = SwitchStage;
using Mode = SwitchMode;
using Script = nlohmann::json;

const std::string kSessionsRunning = "仍有运行中的本机 agy 会话未退出，请先退出受影响会话后再打开官方换登终端。";
const std::string kOpening = "正在打开官方换登终端（运行 agy login）：请在浏览器完成登录，终端结束后会自动核验。";
const std::string kFocused = "已聚焦官方换登终端（运行 agy login）：请在浏览器完成登录，终端结束后会自动核验。";

std::string logout_failure(const std::string& inner) {
  return "退出本机 agy 登录失败：" + inner + "。事务仍停留在原阶段，未打开换登终端，可重试。";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Waits (generously) until `pred` holds.
bool eventually(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class LoginTest : public SwitchTest {
 protected:
  LoginTest() { test::adopt_orphans(); }

  // agy answering `logout` and `login --status` as given.
  void install_agy(Script logout, Script status = {{"stdout", "Signed in as fresh@example.com (Google)\n"}}) {
    logout["args"] = {"logout"};
    status["args"] = {"login", "--status"};
    agy = tools.install("agy", {{"rules", {logout, status}}, {"exitCode", 99}});
  }
  size_t runs_of(const std::vector<std::string>& args) {
    size_t n = 0;
    for (const Script& r : tools.records("agy"))
      if (r["args"] == Script(args)) ++n;
    return n;
  }
  Result<PrepareLoginReply> prepare(const std::string& candidate = "tab-new") {
    return prepare_login(store, sessions(), agy.string(), candidate, emit);
  }
  LoginStatusReply refresh() { return refresh_login_status(store, agy.string(), emit); }

  test::FakeTools tools;
  std::filesystem::path agy;
};

// --- refusals before anything runs ----------------------------------------------------

TEST_F(LoginTest, PrepareRefusalsInOrder) {
  install_agy({});
  struct Case {
    const char* name;
    std::function<void(AccountSwitchState&)> setup;
    std::string error;
  } cases[] = {
      {"no record", [](AccountSwitchState&) {}, "当前没有进行中的账号切换操作。"},
      {"no record while logging out", [](AccountSwitchState& s) { s.loginBusy = true; },
       "正在退出本机 agy 登录，请稍候。"},
      {"vault switch before busy",
       [](AccountSwitchState& s) {
         s.record = record_of(Mode::Handoff, Stage::Completed);
         s.record->vaultSwitchInFlight = true;
         s.loginBusy = true;
       },
       "正在切换账号，请稍候"},
      {"busy before finished",
       [](AccountSwitchState& s) {
         s.record = record_of(Mode::Handoff, Stage::Canceled);
         s.loginBusy = true;
       },
       "正在退出本机 agy 登录，请稍候。"},
      {"completed", [](AccountSwitchState& s) { s.record = record_of(Mode::LoginOnly, Stage::Completed); },
       "当前账号切换操作已结束，请重新发起。"},
      {"canceled before probing",
       [](AccountSwitchState& s) {
         s.record = record_of(Mode::LoginOnly, Stage::Canceled);
         s.record->loginProbing = true;
       },
       "当前账号切换操作已结束，请重新发起。"},
      {"probing",
       [](AccountSwitchState& s) {
         s.record = record_of(Mode::LoginOnly, Stage::AwaitingLogin);
         s.record->loginProbing = true;
       },
       "正在用官方命令核验登录结果，请稍候几秒再操作。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set([&](AccountSwitchState& s) {
      s = AccountSwitchState{};
      c.setup(s);
    });
    const AccountSwitchState before = copy();
    auto out = prepare();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(copy().record, before.record);
    EXPECT_EQ(copy().loginBusy, before.loginBusy);
  }
  EXPECT_TRUE(tools.records("agy").empty());
  EXPECT_FALSE(on_disk_exists());
  EXPECT_EQ(sent_count(), 0u);
}

// --- logout, then the login terminal --------------------------------------------------------

TEST_F(LoginTest, FirstPrepareLogsOutOnceThenRecordsTheCandidate) {
  install_agy({});
  AccountSwitchRecord r = record_of(Mode::Handoff, Stage::AwaitingLogin);
  r.vaultOutcome = "needs_login";
  r.vaultError = "e";
  put(r);
  set([](AccountSwitchState& s) {
    s.hostAccount = host_of(kTarget, true, "statusline");
    s.identityEpoch = 4;
  });

  auto out = prepare("tab-new");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->tabId, "tab-new");
  EXPECT_EQ(runs_of({"logout"}), 1u);
  const AccountSwitchState s = copy();
  EXPECT_FALSE(s.loginBusy);
  EXPECT_FALSE(s.hostAccount.has_value());
  EXPECT_EQ(s.identityEpoch, 5u);
  const AccountSwitchRecord& got = *s.record;
  EXPECT_EQ(got.stage, Stage::AwaitingLogin);
  EXPECT_TRUE(got.logoutDone);
  EXPECT_TRUE(got.loginMayHaveChanged);
  EXPECT_TRUE(got.loginTerminalOpened);
  EXPECT_EQ(got.loginTabId, "tab-new");
  EXPECT_FALSE(got.loginPtyGen || got.loginExitCode || got.vaultOutcome || got.vaultError);
  EXPECT_EQ(got.detail, kOpening);
  EXPECT_GT(got.updatedAtMs, 1000u);
  expect_saved();
  // The logout's own snapshot, then the login terminal's.
  const auto snaps = sent();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0]["active"]["detail"], "已清除本机 agy 登录凭据，正在打开官方换登终端。");
  EXPECT_EQ(snaps[1], out->snapshot);

  auto second = prepare("tab-other");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->tabId, "tab-other");
  EXPECT_EQ(runs_of({"logout"}), 1u);
}

TEST_F(LoginTest, RunningLoginTerminalIsFocusedWithoutLogout) {
  install_agy({});
  put(record_of(Mode::LoginOnly, Stage::AwaitingLogin));
  const uint64_t gen = run_login_terminal("tab-login");
  auto out = prepare("tab-new");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->tabId, "tab-login");
  EXPECT_EQ(record().loginTabId, "tab-login");
  EXPECT_EQ(record().loginPtyGen, gen);
  EXPECT_EQ(record().detail, kFocused);
  EXPECT_FALSE(record().logoutDone);
  EXPECT_TRUE(tools.records("agy").empty());
}

TEST_F(LoginTest, RunningSessionsSendTheSwitchBackToAwaitingExits) {
  install_agy({});
  struct Case {
    const char* name;
    AccountSwitchRecord record;
    std::vector<std::string> running;
  } cases[] = {
      {"awaiting_login with one session", record_of(Mode::LoginOnly, Stage::AwaitingLogin), {"tab-a"}},
      {"resuming while the resumed session runs", record_of(Mode::Handoff, Stage::Resuming), {"tab-src", "tab-b"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.record.reusedExistingLogin = true;
    put(c.record);
    for (const std::string& t : c.running) run_agy(t);
    auto out = prepare();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), kSessionsRunning);
    const AccountSwitchRecord r = record();
    EXPECT_EQ(r.stage, Stage::AwaitingExits);
    EXPECT_FALSE(r.reusedExistingLogin);
    EXPECT_EQ(r.detail, "仍有 " + std::to_string(c.running.size()) +
                            " 个本机 agy 会话在运行，请先退出受影响会话后再打开官方换登终端。");
    EXPECT_FALSE(r.loginTabId.has_value());
    expect_saved();
    for (const std::string& t : c.running) pty::kill_session(state.tables, t);
  }
  EXPECT_TRUE(tools.records("agy").empty());
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(LoginTest, ResumingKeepsItsStageAndSkipsLogout) {
  install_agy({});
  AccountSwitchRecord r = record_of(Mode::Handoff, Stage::Resuming);
  r.resumeTabId = "tab-src";
  r.observedEmail = "kept@example.com";
  put(r);
  ASSERT_TRUE(prepare("tab-new").has_value());
  EXPECT_EQ(record().stage, Stage::Resuming);
  EXPECT_EQ(record().observedEmail, "kept@example.com");
  EXPECT_EQ(record().loginTabId, "tab-new");
  EXPECT_TRUE(tools.records("agy").empty());
}

TEST_F(LoginTest, StagesAfterAFailedLoginStartOver) {
  install_agy({});
  for (Stage stage : {Stage::AwaitingExits, Stage::Paused, Stage::IdentityMismatch, Stage::IdentityUnverified,
                      Stage::SessionInaccessible}) {
    SCOPED_TRACE(json::enum_text(stage));
    for (Mode mode : {Mode::Handoff, Mode::LoginOnly}) {
      AccountSwitchRecord r = record_of(mode, stage);
      r.logoutDone = true;
      r.queuePaused = false;
      r.reusedExistingLogin = true;
      r.resumeTabId = "tab-src";
      r.resumePtyGen = 3;
      r.resumeExitCode = 1;
      r.observedEmail = "o@x.com";
      r.observedSessionId = "s";
      r.observedState = "idle";
      r.loginExitCode = 0;
      put(r);
      ASSERT_TRUE(prepare().has_value());
      const AccountSwitchRecord got = record();
      EXPECT_EQ(got.stage, Stage::AwaitingLogin);
      EXPECT_FALSE(got.reusedExistingLogin);
      EXPECT_FALSE(got.resumePtyGen || got.resumeExitCode || got.observedEmail || got.observedSessionId ||
                   got.observedState || got.loginExitCode);
      EXPECT_EQ(got.resumeTabId, "tab-src");
      EXPECT_EQ(got.queuePaused, mode == Mode::Handoff);
    }
  }
  EXPECT_TRUE(tools.records("agy").empty());  // logoutDone: never again in the switch
}

TEST_F(LoginTest, FailedLogoutKeepsTheStageAndCanBeRetried) {
  const std::string long_line(200, 'x');
  const std::string long_cut(160, 'x');
  struct Case {
    const char* name;
    Script logout;
    std::string inner;
  } cases[] = {
      {"two stderr lines", {{"exitCode", 1}, {"stderr", "  not logged in\r\nsecond line\n"}, {"stdout", "x"}},
       "agy logout 退出码 1：not logged in"},
      {"no output", {{"exitCode", 1}}, "agy logout 退出码 1"},
      {"stdout when stderr is blank", {{"exitCode", 2}, {"stderr", " \n"}, {"stdout", "\n out line\r\nmore"}},
       "agy logout 退出码 2：out line"},
      {"cut to 160 characters", {{"exitCode", 3}, {"stderr", long_line}}, "agy logout 退出码 3：" + long_cut},
      {"cut by characters, not bytes", {{"exitCode", 3}, {"stderr", repeat("登", 170)}},
       "agy logout 退出码 3：" + repeat("登", 160)},
      {"signal", {{"signal", 9}}, "agy logout 被信号中断"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_agy(c.logout);
    put(record_of(Mode::LoginOnly, Stage::AwaitingExits));
    const size_t before = sent_count();
    auto out = prepare();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), logout_failure(c.inner));
    const AccountSwitchRecord r = record();
    EXPECT_EQ(r.stage, Stage::AwaitingExits);
    EXPECT_EQ(r.detail, logout_failure(c.inner));
    EXPECT_TRUE(r.loginMayHaveChanged);
    EXPECT_FALSE(r.logoutDone || r.loginTerminalOpened || r.loginTabId);
    EXPECT_FALSE(copy().loginBusy);
    expect_saved();
    EXPECT_EQ(sent_count(), before + 1);  // the failure is shown
  }

  // A start failure; then a retry with a working agy logs out and opens.
  const std::filesystem::path not_runnable = data / "agy-not-runnable";
  test::write_file(not_runnable, "#!/bin/sh\n");
  put(record_of(Mode::LoginOnly, Stage::AwaitingLogin));
  auto refused = prepare_login(store, sessions(), not_runnable.string(), "tab-new", emit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("退出本机 agy 登录失败：无法启动 agy: ")) << refused.error();

  install_agy({});
  auto retried = prepare();
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_TRUE(record().logoutDone);
  EXPECT_EQ(record().loginTabId, "tab-new");
}

TEST_F(LoginTest, LogoutRunsWithoutLocksAndIgnoresAReplacedRecord) {
  install_agy({{"sleepMs", 2000}});
  put(record_of(Mode::LoginOnly, Stage::AwaitingLogin));
  auto running = std::async(std::launch::async, [&] { return prepare(); });
  ASSERT_TRUE(eventually([&] { return copy().loginBusy; }));
  // The store lock is free while agy runs: replace the switch meanwhile.
  AccountSwitchRecord other = record_of(Mode::LoginOnly, Stage::AwaitingLogin);
  other.id = "rec-2";
  put(other);
  {
    auto table = sessions().lock();  // so is the session table
  }
  auto out = running.get();
  ASSERT_TRUE(out.has_value()) << out.error();
  const AccountSwitchRecord r = record();
  EXPECT_EQ(r.id, "rec-2");
  EXPECT_FALSE(r.logoutDone);  // the logout was for the other switch
  EXPECT_FALSE(r.loginMayHaveChanged);
  EXPECT_EQ(r.loginTabId, "tab-new");
  EXPECT_FALSE(copy().loginBusy);
  EXPECT_EQ(sent_count(), 1u);
}

TEST_F(LoginTest, FailedWriteKeepsTheLoginTerminalInMemory) {
  install_agy({});
  AccountSwitchRecord r = record_of(Mode::Handoff, Stage::Paused);
  r.logoutDone = true;
  put(r);
  set([](AccountSwitchState& s) { s.hostAccount = host_of(kTarget, true, "statusline"); });
  break_writes();
  auto out = prepare("tab-new");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("原子写失败(重试 5 次仍失败): ")) << out.error();
  EXPECT_EQ(record().stage, Stage::AwaitingLogin);
  EXPECT_EQ(record().loginTabId, "tab-new");
  EXPECT_FALSE(copy().hostAccount.has_value());
  EXPECT_EQ(sent_count(), 0u);
}

// --- login status -------------------------------------------------------------------------

TEST_F(LoginTest, RefreshAppliesTheStatusToTheHostAccount) {
  HostAccount line = host_of("Fresh@Example.com", true, "statusline");
  line.tabId = "tab-a";
  line.ptyGen = 7;
  HostAccount cli = host_of("old@example.com", true, "cli_status", 5);
  struct Case {
    const char* name;
    Script status;
    std::optional<HostAccount> host;
    std::optional<std::string> error;
    std::string outcome;  // "kept", "cleared", "cli"
  } cases[] = {
      {"exit 1 clears a cli_status host", {{"exitCode", 1}}, cli, "官方命令退出码为 1，视为未登录或无法确认",
       "cleared"},
      {"exit 1 keeps a status line host", {{"exitCode", 1}}, line, "官方命令退出码为 1，视为未登录或无法确认", "kept"},
      {"unreadable output", {{"stdout", "hello\n"}}, std::nullopt, "官方命令输出格式无法识别，无法确认", "none"},
      {"same e-mail as a verified status line", {{"stdout", "Signed in as fresh@example.com (x)\n"}}, line,
       std::nullopt, "kept"},
      {"another e-mail replaces it", {{"stdout", "Signed in as fresh@example.org (x)\n"}}, line, std::nullopt, "cli"},
      {"unverified status line is replaced", {{"stdout", "Signed in as fresh@example.com (x)\n"}},
       [&] {
         HostAccount h = line;
         h.verifiedLive = false;
         return h;
       }(),
       std::nullopt, "cli"},
      {"cli_status host is renewed", {{"stdout", "Signed in as old@example.com (x)\n"}}, cli, std::nullopt, "cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_agy({}, c.status);
    set([&](AccountSwitchState& s) {
      s.hostAccount = c.host;
      s.identityEpoch = 10;
    });
    const uint64_t before = core::now_ms();
    const size_t sent_before = sent_count();
    LoginStatusReply reply = refresh();
    EXPECT_EQ(reply.error, c.error);
    const AccountSwitchState s = copy();
    if (c.outcome == "kept") {
      EXPECT_EQ(s.hostAccount, c.host);
      EXPECT_EQ(s.identityEpoch, 10u);
    } else if (c.outcome == "cleared" || c.outcome == "none") {
      EXPECT_FALSE(s.hostAccount.has_value());
      EXPECT_EQ(s.identityEpoch, c.outcome == "cleared" ? 11u : 10u);
    } else {
      ASSERT_TRUE(s.hostAccount.has_value());
      const std::string email = c.status["stdout"].get<std::string>().substr(13);
      EXPECT_EQ(s.hostAccount->email, email.substr(0, email.find(' ')));
      EXPECT_TRUE(s.hostAccount->verifiedLive);
      EXPECT_EQ(s.hostAccount->source, "cli_status");
      EXPECT_FALSE(s.hostAccount->tabId || s.hostAccount->ptyGen);
      EXPECT_GE(s.hostAccount->observedAtMs, before);
      EXPECT_EQ(s.identityEpoch, 11u);
    }
    ASSERT_EQ(sent_count(), sent_before + 1);
    EXPECT_EQ(sent().back(), reply.snapshot);
    EXPECT_FALSE(store.status_refresh_busy().load());
  }
  EXPECT_FALSE(on_disk_exists());  // the host account is not persisted
}

TEST_F(LoginTest, RefreshOneAtATimeAndLosesToAnIdentityChange) {
  install_agy({}, {{"stdout", "Signed in as fresh@example.com (x)\n"}, {"sleepMs", 800}});
  auto first = std::async(std::launch::async, [&] { return refresh(); });
  // Once agy runs, the refresh has read the epoch it will compare against.
  ASSERT_TRUE(eventually([&] { return runs_of({"login", "--status"}) == 1; }));
  ASSERT_TRUE(store.status_refresh_busy().load());
  LoginStatusReply busy = refresh();
  EXPECT_EQ(busy.error, "正在刷新登录状态，请稍候。");
  EXPECT_TRUE(busy.snapshot.contains("revision"));
  // Another observation lands while agy runs.
  HostAccount line = host_of("someone@example.com", true, "statusline");
  set([&](AccountSwitchState& s) {
    s.hostAccount = line;
    ++s.identityEpoch;
  });
  LoginStatusReply done = first.get();
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(copy().hostAccount, line);
  EXPECT_EQ(runs_of({"login", "--status"}), 1u);
  EXPECT_FALSE(store.status_refresh_busy().load());
  EXPECT_EQ(sent_count(), 1u);  // the refused one sends nothing
}

TEST_F(LoginTest, RefreshDuringAVaultSwitchRunsNothing) {
  install_agy({});
  AccountSwitchRecord r = record_of(Mode::LoginOnly, Stage::AwaitingLogin);
  r.vaultSwitchInFlight = true;
  put(r);
  LoginStatusReply reply = refresh();
  EXPECT_EQ(reply.error, "正在切换账号，请稍候。");
  EXPECT_EQ(reply.snapshot["active"]["vaultSwitchInFlight"], true);
  EXPECT_TRUE(tools.records("agy").empty());
  EXPECT_EQ(sent_count(), 0u);
  EXPECT_FALSE(store.status_refresh_busy().load());
}

// --- the commands -----------------------------------------------------------------------------

class LoginCommands : public SwitchCommandTest {
 protected:
  test::FakeTools tools;
};

TEST_F(LoginCommands, ReplyFormsUseTheConfiguredAgy) {
  std::filesystem::path agy = tools.install(
      "agy", {{"rules",
               {{{"args", {"logout"}}},
                {{"args", {"login", "--status"}}, {"exitCode", 1}}}}});
  set_agy_path(agy.string());
  put(record_of(Mode::LoginOnly, Stage::AwaitingLogin));

  std::string answer = call("account_switch_prepare_login", R"({"candidateTabId":"tab-9"})");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  auto reply = json::Json::parse(answer.substr(3));
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.begin().key(), "tabId");
  EXPECT_EQ(reply["tabId"], "tab-9");
  EXPECT_EQ(reply["snapshot"]["active"]["loginTabId"], "tab-9");
  EXPECT_EQ(tools.records("agy").size(), 1u);
  EXPECT_EQ(app_events().size(), 2u);

  answer = call("account_switch_refresh_login_status");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  reply = json::Json::parse(answer.substr(3));
  EXPECT_EQ(reply.begin().key(), "snapshot");
  EXPECT_EQ(reply["error"], "官方命令退出码为 1，视为未登录或无法确认");
  EXPECT_EQ(tools.records("agy").back()["args"], Script({"login", "--status"}));

  EXPECT_EQ(call("account_switch_prepare_login", "{}"),
            "error invalid args `candidateTabId` for command `account_switch_prepare_login`: command "
            "account_switch_prepare_login missing required key candidateTabId");
}

}  // namespace
}  // namespace kovra::account_switch

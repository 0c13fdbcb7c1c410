// Session ends during a switch and the login check after the login terminal:
// a store in a temp folder, the affected tabs and the background runs in the
// test's hands, and a fake agy for `agy login --status`.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_switch/sessions.hpp"
#include "account_switch/snapshot.hpp"
#include "account_switch/store.hpp"
#include "accounts/records_fixture.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::account_switch {
namespace {

using Stage = SwitchStage;


class SessionExitTest : public ::testing::Test {
 protected:
  SessionExitTest() {
    store.set_quota_fallback(false);
    services.affected_tabs = [this] { return affected; };
    services.agy_path = [this] { return agy.string(); };
    services.emit = [this](const json::Json& snap) {
      std::lock_guard lock(mu);
      emitted.push_back(snap);
      cv.notify_all();
    };
    services.spawn = [this](std::function<void()> fn) { spawned.push_back(std::move(fn)); };
  }

  // agy answering `login --status` with `stdout` and `code`.
  void agy_status(const std::string& stdout, int code = 0, int sleep_ms = 0) {
    agy = tools.install("agy", {{"rules", {{{"args", {"login", "--status"}},
                                            {"stdout", stdout},
                                            {"exitCode", code},
                                            {"sleepMs", sleep_ms}}}}});
  }

  AccountSwitchRecord record(SwitchMode mode, Stage stage, std::string target = kTarget) {
    return record_of(mode, stage, std::move(target), "src");
  }
  // A record whose login terminal (tab "login", gen 7) is running.
  AccountSwitchRecord login_record(SwitchMode mode) {
    AccountSwitchRecord r = record(mode, Stage::AwaitingLogin);
    r.loginTabId = "login";
    r.loginPtyGen = 7;
    r.loginTerminalOpened = true;
    return r;
  }
  void put(std::optional<AccountSwitchRecord> r, std::map<std::string, uint64_t> tracked) {
    store.with_state([&](AccountSwitchState& s) {
      s.record = std::move(r);
      s.trackedSessions = std::move(tracked);
    });
  }
  AccountSwitchState state() {
    return store.with_state([](const AccountSwitchState& s) { return s; });
  }
  const AccountSwitchRecord& rec(const AccountSwitchState& s) { return *s.record; }
  std::size_t emits() {
    std::lock_guard lock(mu);
    return emitted.size();
  }
  json::Json last_emit() {
    std::lock_guard lock(mu);
    return emitted.back();
  }
  void run_spawned() {
    auto fns = std::move(spawned);
    spawned.clear();
    for (auto& fn : fns) fn();
  }
  void exit(const std::string& tab, uint64_t gen, uint32_t code) { on_session_exit(services, tab, gen, code); }

  test::TempDir dir;
  test::FakeTools tools;
  std::filesystem::path agy = "/nonexistent/agy";
  AccountSwitchStore store{dir.path()};
  SessionExitServices services{store, {}, {}, {}, {}};
  std::vector<std::string> affected;
  std::vector<std::function<void()>> spawned;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::Json> emitted;
};

TEST_F(SessionExitTest, AwaitingExitsCountsTheSessionsLeftThenWaitsForTheLogin) {
  put(record(SwitchMode::Handoff, Stage::AwaitingExits), {{"a", 1}, {"b", 2}, {"c", 3}});
  affected = {"b", "c"};
  exit("a", 1, 0);
  EXPECT_EQ(rec(state()).stage, Stage::AwaitingExits);
  EXPECT_EQ(rec(state()).detail, "等待剩余 2 个受共享登录影响的本机 agy 会话退出。");
  EXPECT_EQ(state().trackedSessions.count("a"), 0u);
  affected = {"c"};
  exit("b", 2, 130);
  EXPECT_EQ(rec(state()).detail, "等待剩余 1 个受共享登录影响的本机 agy 会话退出。");
  affected = {};
  exit("c", 3, 0);
  EXPECT_EQ(rec(state()).stage, Stage::AwaitingLogin);
  EXPECT_EQ(rec(state()).detail, "受影响的本机 agy 会话已全部退出，请打开官方换登终端登录目标账号。");
  ASSERT_EQ(emits(), 3u);
  EXPECT_EQ(last_emit()["active"]["stage"], "awaiting_login");
  // Saved with each step.
  auto file = parse_switch_file(test::read_file(store.switch_file()));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->record->stage, Stage::AwaitingLogin);
  EXPECT_TRUE(file->record->updatedAtMs > 0);
}

TEST_F(SessionExitTest, EndsOfUntrackedSessionsChangeNothing) {
  put(record(SwitchMode::Handoff, Stage::AwaitingExits), {{"a", 5}});
  affected = {"a"};
  exit("a", 4, 0);       // an older generation of a tracked tab
  exit("other", 9, 0);   // never tracked
  EXPECT_EQ(emits(), 0u);
  EXPECT_EQ(state().trackedSessions.at("a"), 5u);
  EXPECT_EQ(rec(state()).detail, "before");
  EXPECT_FALSE(std::filesystem::exists(store.switch_file()));
  // Exit code 0 still starts a check, which finds nothing to do.
  ASSERT_EQ(spawned.size(), 2u);
  run_spawned();
  EXPECT_EQ(emits(), 0u);
  EXPECT_FALSE(rec(state()).loginProbing);
}

TEST_F(SessionExitTest, ReusedLoginResumesOnceTheSourceHasEnded) {
  AccountSwitchRecord r = record(SwitchMode::Handoff, Stage::AwaitingExits);
  r.reusedExistingLogin = true;
  put(r, {{"other", 1}, {"src", 2}});
  affected = {"src"};
  exit("other", 1, 0);  // the source still runs
  EXPECT_EQ(rec(state()).stage, Stage::AwaitingExits);
  EXPECT_EQ(emits(), 0u);
  affected = {};
  exit("src", 2, 0);
  const AccountSwitchState s = state();
  EXPECT_EQ(rec(s).stage, Stage::Resuming);
  EXPECT_EQ(rec(s).resumeTabId, "src");
  EXPECT_FALSE(rec(s).resumePtyGen);
  EXPECT_EQ(rec(s).detail, "原会话已退出，正在复用当前有效登录恢复原会话并核验三项信号。");
  EXPECT_EQ(emits(), 1u);
}

TEST_F(SessionExitTest, LoginTerminalFailureIsRecordedWithoutACheck) {
  put(login_record(SwitchMode::LoginOnly), {{"login", 7}});
  exit("login", 7, 2);
  const AccountSwitchState s = state();
  EXPECT_EQ(rec(s).stage, Stage::AwaitingLogin);
  EXPECT_EQ(rec(s).loginExitCode, 2);
  EXPECT_EQ(rec(s).detail,
            "官方登录进程以退出码 2 结束，未推进。可重新打开换登终端重试，不会再次登出已保存的登录。");
  EXPECT_TRUE(spawned.empty());
  EXPECT_EQ(emits(), 1u);
}

struct CheckCase {
  const char* name;
  SwitchMode mode;
  std::string target;
  std::string stdout;
  int code;
  Stage stage;
  bool queue_paused;
  std::string detail;
  std::optional<std::string> host;  // the cli_status host account afterwards
};

TEST_F(SessionExitTest, LoginTerminalCleanEndIsCheckedWithAgyLoginStatus) {
  const CheckCase cases[] = {
      {"login only, other letter case", SwitchMode::LoginOnly, "Target@Example.com",
       "Signed in as target@EXAMPLE.com (Google)\n", 0, Stage::Completed, false,
       "已用官方命令 agy login --status 核验本机登录为 target@EXAMPLE.com，后续新建会话将使用该账号。",
       "target@EXAMPLE.com"},
      {"login only, no target", SwitchMode::LoginOnly, "", "Signed in as any@example.com (x)\n", 0,
       Stage::Completed, false,
       "已用官方命令 agy login --status 核验本机登录为 any@example.com，后续新建会话将使用该账号。",
       "any@example.com"},
      {"handoff, target", SwitchMode::Handoff, "target@example.com", "Signed in as target@example.com (x)\n", 0,
       Stage::AwaitingLogin, false,
       "官方命令已核验本机登录为目标账号 target@example.com。点「恢复原会话」继续；恢复后仍需新进程自己的 "
       "statusLine 邮箱、原会话 ID 与输入就绪三项信号都通过，待发队列才会恢复发送。",
       "target@example.com"},
      {"handoff, other account", SwitchMode::Handoff, "target@example.com", "Signed in as other@example.com (x)\n",
       0, Stage::IdentityMismatch, true,
       "官方命令核验的本机登录为 other@example.com，与目标账号 target@example.com "
       "不符；待发队列保持暂停，请重新打开换登终端登录目标账号。",
       "other@example.com"},
      {"not signed in", SwitchMode::Handoff, "target@example.com", "", 1, Stage::IdentityUnverified, true,
       "身份未确认：官方命令未能确认当前登录（官方命令退出码为 1，视为未登录或无法确认）。"
       "可重新打开换登终端重试或点「刷新登录状态」；待发队列保持暂停。",
       std::nullopt},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    agy_status(c.stdout, c.code);
    AccountSwitchRecord r = login_record(c.mode);
    r.targetAccount = c.target;
    r.queuePaused = false;
    put(r, {{"login", 7}});
    store.with_state([](AccountSwitchState& s) {
      s.hostAccount = HostAccount{"old@example.com", true, std::nullopt, std::nullopt, 1, std::string("cli_status")};
      s.identityEpoch = 10;
    });
    {
      std::lock_guard lock(mu);
      emitted.clear();
    }
    exit("login", 7, 0);
    EXPECT_EQ(rec(state()).detail, "官方登录进程已正常结束，等待用官方命令核验登录身份。");
    EXPECT_EQ(rec(state()).loginExitCode, 0);
    ASSERT_EQ(spawned.size(), 1u);
    run_spawned();

    const AccountSwitchState s = state();
    EXPECT_EQ(rec(s).stage, c.stage);
    EXPECT_EQ(rec(s).queuePaused, c.queue_paused);
    EXPECT_EQ(rec(s).detail, c.detail);
    EXPECT_FALSE(rec(s).loginProbing);
    EXPECT_EQ(s.identityEpoch, 11u);
    if (c.host) {
      ASSERT_TRUE(s.hostAccount);
      EXPECT_EQ(s.hostAccount->email, *c.host);
      EXPECT_EQ(rec(s).observedEmail, *c.host);
      EXPECT_EQ(s.hostAccount->tabId, "login");
      EXPECT_EQ(s.hostAccount->ptyGen, 7u);
      EXPECT_TRUE(s.hostAccount->verifiedLive);
      EXPECT_TRUE(identity_from_cli_status(*s.hostAccount));
    } else {
      EXPECT_FALSE(s.hostAccount);
      EXPECT_FALSE(rec(s).observedEmail);
    }
    // The exit, "checking", the result.
    ASSERT_EQ(emits(), 3u);
    std::lock_guard lock(mu);
    EXPECT_TRUE(emitted[1]["active"]["loginProbing"].get<bool>());
    EXPECT_EQ(emitted[1]["active"]["detail"],
              "官方登录进程已正常结束，正在用官方命令 agy login --status 核验登录身份。");
    EXPECT_LT(emitted[1]["revision"].get<uint64_t>(), emitted[2]["revision"].get<uint64_t>());
    ASSERT_EQ(tools.records("agy").back()["args"], nlohmann::json({"login", "--status"}));
  }
}

TEST_F(SessionExitTest, AStatusLineIdentityOutlivesAFailedCheck) {
  agy_status("", 3);
  put(login_record(SwitchMode::LoginOnly), {{"login", 7}});
  const HostAccount seen{"seen@example.com", true, std::string("x"), 3, 1, std::string("statusline")};
  store.with_state([&](AccountSwitchState& s) { s.hostAccount = seen; });
  exit("login", 7, 0);
  run_spawned();
  const AccountSwitchState s = state();
  EXPECT_EQ(rec(s).stage, Stage::IdentityUnverified);
  EXPECT_FALSE(rec(s).queuePaused);  // login only
  EXPECT_EQ(s.hostAccount, seen);
  EXPECT_EQ(s.identityEpoch, 0u);
}

TEST_F(SessionExitTest, ACheckOutrunByACancelChangesAndSendsNothing) {
  agy_status("Signed in as target@example.com (x)\n", 0, 800);
  put(login_record(SwitchMode::LoginOnly), {{"login", 7}});
  exit("login", 7, 0);
  ASSERT_EQ(spawned.size(), 1u);
  std::thread check(std::move(spawned.front()));
  spawned.clear();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return emitted.size() == 2; }));
  }
  // What a cancel does to the record meanwhile.
  store.with_state([](AccountSwitchState& s) {
    s.record->stage = Stage::Canceled;
    s.record->loginProbing = false;
  });
  check.join();
  const AccountSwitchState s = state();
  EXPECT_EQ(rec(s).stage, Stage::Canceled);
  EXPECT_FALSE(rec(s).observedEmail);
  EXPECT_FALSE(s.hostAccount);
  EXPECT_EQ(emits(), 2u);
}

TEST_F(SessionExitTest, OnlyOneCheckRunsForALoginTerminal) {
  agy_status("Signed in as target@example.com (x)\n", 0, 600);
  put(login_record(SwitchMode::LoginOnly), {{"login", 7}});
  exit("login", 7, 0);
  std::thread first(std::move(spawned.front()));
  spawned.clear();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return emitted.size() == 2; }));
  }
  verify_login_after_terminal(services, "login", 7);  // loginProbing is set: ends at once
  EXPECT_EQ(emits(), 2u);
  first.join();
  EXPECT_EQ(rec(state()).stage, Stage::Completed);
  EXPECT_EQ(tools.records("agy").size(), 1u);
}

TEST_F(SessionExitTest, ResumedSessionEndingBeforeItsCheckMakesTheSessionInaccessible) {
  for (Stage stage : {Stage::Resuming, Stage::IdentityUnverified}) {
    AccountSwitchRecord r = record(SwitchMode::Handoff, stage);
    r.resumeTabId = "src";
    r.resumePtyGen = 12;
    r.queuePaused = false;
    put(r, {{"src", 12}});
    exit("src", 12, 1);
    const AccountSwitchState s = state();
    EXPECT_EQ(rec(s).stage, Stage::SessionInaccessible);
    EXPECT_EQ(rec(s).resumeExitCode, 1);
    EXPECT_TRUE(rec(s).queuePaused);
    EXPECT_EQ(rec(s).detail,
              "恢复进程在确认原会话可访问前结束（终端退出码 1）。目标账号可能无法访问原会话历史；"
              "原输出与待发队列已保留，可选择回原账号登录继续或核对交接摘要开启新会话。");
  }
  // A resume that has not started yet (no generation) is not ended by an
  // older session of the tab.
  AccountSwitchRecord r = record(SwitchMode::Handoff, Stage::Resuming);
  r.resumeTabId = "src";
  put(r, {{"src", 3}});
  exit("src", 3, 1);
  EXPECT_EQ(rec(state()).stage, Stage::Resuming);
}

TEST_F(SessionExitTest, AReleasedQueueIsHeldAgainWhenItsSessionEnds) {
  QueueRecovery held;
  held.id = "rec-0";
  held.source.tabId = "src";
  held.source.queuedItems = {{"next", std::nullopt}};
  QueueRecovery empty = held;
  empty.source.tabId = "idle";
  empty.source.queuedItems.clear();
  store.with_state([&](AccountSwitchState& s) {
    s.recoveries = {{"src", held}, {"idle", empty}};
    s.trackedSessions = {{"src", 4}, {"idle", 5}};
  });
  exit("src", 4, 0);
  exit("idle", 5, 0);
  const AccountSwitchState s = state();
  EXPECT_EQ(s.recoveries.at("src").pauseReason, PauseReason::Restart);
  EXPECT_FALSE(s.recoveries.at("idle").pauseReason);
  // Without a record each tracked end is sent.
  ASSERT_EQ(emits(), 2u);
  EXPECT_EQ(last_emit()["pausedTabIds"], json::Json({"src"}));
  auto file = parse_switch_file(test::read_file(store.switch_file()));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->recoveries.at("src").pauseReason, PauseReason::Restart);
}

TEST_F(SessionExitTest, AQueueHeldAgainDuringAnActiveSwitchIsSent) {
  // A switch that reused the login leaves other sessions running; one of
  // them still had a released queue with only an in-flight text (empty).
  AccountSwitchRecord r = record(SwitchMode::Handoff, Stage::Resuming);
  r.reusedExistingLogin = true;
  r.resumeTabId = "src";
  r.resumePtyGen = 12;
  QueueRecovery released;
  released.id = "rec-0";
  released.source.tabId = "other";
  released.source.inFlightText = "";
  store.with_state([&](AccountSwitchState& s) {
    s.record = r;
    s.recoveries = {{"other", released}};
    s.trackedSessions = {{"src", 12}, {"other", 4}};
  });
  affected = {"src"};
  exit("other", 4, 0);
  const AccountSwitchState s = state();
  EXPECT_EQ(s.recoveries.at("other").pauseReason, PauseReason::Restart);
  EXPECT_EQ(rec(s).stage, Stage::Resuming);
  ASSERT_EQ(emits(), 1u);
  EXPECT_EQ(last_emit()["pausedTabIds"], json::Json({"other", "src"}));
}

TEST(DescribeLoginCheck, SetsStageAndDetailForTheTarget) {
  struct Case {
    SwitchMode mode;
    std::string target, email;
    Stage stage;
    bool paused;
    std::string detail;
  };
  const Case cases[] = {
      {SwitchMode::LoginOnly, "A@x.io", "a@X.io", Stage::Completed, false,
       "已用官方命令 agy login --status 核验本机登录为 a@X.io，后续新建会话将使用该账号。"},
      {SwitchMode::LoginOnly, "a@x.io", "b@x.io", Stage::IdentityMismatch, false,
       "官方命令核验的本机登录为 b@x.io，与目标账号 a@x.io 不符；待发队列保持暂停，请重新打开换登终端登录目标账号。"},
      {SwitchMode::Handoff, "a@x.io", " a@x.io", Stage::IdentityMismatch, true,
       "官方命令核验的本机登录为  a@x.io，与目标账号 a@x.io 不符；待发队列保持暂停，请重新打开换登终端登录目标账号。"},
      {SwitchMode::Handoff, "ä@x.io", "Ä@x.io", Stage::IdentityMismatch, true,
       "官方命令核验的本机登录为 Ä@x.io，与目标账号 ä@x.io 不符；待发队列保持暂停，请重新打开换登终端登录目标账号。"},
      {SwitchMode::Handoff, "", "b@x.io", Stage::Resuming, false,
       "官方命令已核验本机登录为目标账号 b@x.io。点「恢复原会话」继续；恢复后仍需新进程自己的 statusLine 邮箱、"
       "原会话 ID 与输入就绪三项信号都通过，待发队列才会恢复发送。"},
  };
  for (const Case& c : cases) {
    AccountSwitchRecord r;
    r.mode = c.mode;
    r.stage = Stage::Resuming;
    r.targetAccount = c.target;
    r.updatedAtMs = 5;
    describe_login_check(r, c.email);
    EXPECT_EQ(r.stage, c.stage) << c.email;
    EXPECT_EQ(r.queuePaused, c.paused) << c.email;
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.observedEmail, c.email);
    EXPECT_EQ(r.updatedAtMs, 5u);
  }
}

}  // namespace
}  // namespace kovra::account_switch

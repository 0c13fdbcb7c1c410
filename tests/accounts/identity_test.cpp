// Status lines and hook events checked against the switch: the login
// terminal, the resumed session's three signals, the live identity, the
// completion that a failed save undoes, and the guard of headless agy runs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "account_switch/identity.hpp"
#include "account_switch/snapshot.hpp"
#include "account_switch/store.hpp"
#include "accounts/records_fixture.hpp"
#include "app/app.hpp"
#include "support/temp_dir.hpp"

namespace kovra::account_switch {
namespace {

using Stage = SwitchStage;


AccountSwitchRecord handoff(Stage stage) {
  AccountSwitchRecord r = record_of(SwitchMode::Handoff, stage, "Target@Example.com", "src");
  r.source->queuedItems = {{"next", std::nullopt}};
  return r;
}

// The record while the source tab "src" is resumed as generation 12.
AccountSwitchRecord resuming(Stage stage = Stage::Resuming) {
  AccountSwitchRecord r = handoff(stage);
  r.resumeTabId = "src";
  r.resumePtyGen = 12;
  return r;
}

StatusReport line(std::string tab, uint64_t gen, std::optional<std::string> email, std::string session = "",
                  std::string state = "") {
  return StatusReport{std::move(tab), gen, std::move(session), std::move(state), std::move(email), true};
}
StatusReport hook(std::string tab, uint64_t gen, std::string session, std::string state) {
  return StatusReport{std::move(tab), gen, std::move(session), std::move(state), std::nullopt, false};
}

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() { store.set_quota_fallback(false); }

  void put(std::optional<AccountSwitchRecord> r, std::map<std::string, uint64_t> tracked = {{"src", 12}}) {
    store.with_state([&](AccountSwitchState& s) {
      s.record = std::move(r);
      s.trackedSessions = std::move(tracked);
      if (s.record && s.record->source) {
        QueueRecovery recovery{s.record->id, *s.record->source, s.record->targetAccount, PauseReason::Switching};
        s.recoveries[s.record->source->tabId] = recovery;
      }
    });
  }
  AccountSwitchState state() {
    return store.with_state([](const AccountSwitchState& s) { return s; });
  }
  std::optional<json::Json> report(const StatusReport& r) { return verify_identity_from_status(store, r); }

  test::TempDir dir;
  AccountSwitchStore store{dir.path()};
};

TEST_F(IdentityTest, ReportsOfUntrackedSessionsAreIgnored) {
  put(resuming());
  const AccountSwitchState before = state();
  EXPECT_FALSE(report(line("src", 11, "target@example.com", "sess-1", "idle")));  // older generation
  EXPECT_FALSE(report(line("other", 12, "target@example.com")));                 // untracked tab
  put(resuming(), {{"src", 0}});
  EXPECT_FALSE(report(line("src", 0, "target@example.com", "sess-1", "idle")));   // generation 0
  put(resuming());
  EXPECT_EQ(state().record, before.record);
  EXPECT_FALSE(state().hostAccount);
  EXPECT_TRUE(state().tabAccounts.empty());
  EXPECT_FALSE(std::filesystem::exists(store.switch_file()));
}

TEST_F(IdentityTest, TheLoginTerminalsStatusLine) {
  struct Case {
    SwitchMode mode;
    std::string target;
    Stage stage;
    std::string detail;
  };
  const std::string seen = "换登终端已实测登录身份为 target@EXAMPLE.com，可执行 /exit 或点击下一步继续。";
  const Case cases[] = {
      {SwitchMode::LoginOnly, "Target@example.com", Stage::Completed,
       "已核验官方换登终端登录为目标账号 target@EXAMPLE.com，后续新建会话将直接复用该登录。"},
      {SwitchMode::Handoff, "Target@example.com", Stage::AwaitingLogin, seen},
      {SwitchMode::LoginOnly, "", Stage::AwaitingLogin, seen},
      {SwitchMode::LoginOnly, "someone@example.com", Stage::AwaitingLogin, "earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    AccountSwitchRecord r = handoff(Stage::AwaitingLogin);
    r.mode = c.mode;
    r.targetAccount = c.target;
    r.loginTabId = "login";
    r.loginPtyGen = 7;
    r.detail = "earlier";
    put(r, {{"login", 7}});
    auto snap = report(line("login", 7, "  target@EXAMPLE.com\t"));
    ASSERT_TRUE(snap);
    const AccountSwitchState s = state();
    EXPECT_EQ(s.record->stage, c.stage);
    EXPECT_EQ(s.record->detail, c.detail);
    EXPECT_EQ(s.record->observedEmail, "target@EXAMPLE.com");
    EXPECT_GT(s.record->updatedAtMs, 0u);
    EXPECT_EQ(s.tabAccounts.at("login"), "target@EXAMPLE.com");
    EXPECT_EQ((*snap)["active"]["detail"], c.detail);
    auto file = parse_switch_file(test::read_file(store.switch_file()));
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->record, s.record);
  }
  // A hook event carries no e-mail, and nothing changes.
  put(handoff(Stage::AwaitingLogin), {{"login", 7}});
  store.with_state([](AccountSwitchState& s) {
    s.record->loginTabId = "login";
    s.record->loginPtyGen = 7;
  });
  EXPECT_FALSE(report(StatusReport{"login", 7, "", "idle", std::string("a@b.c"), false}));
  EXPECT_FALSE(state().record->observedEmail);
}

TEST_F(IdentityTest, NoEmailSignalHoldsTheQueueUntilTheEmailArrives) {
  put(resuming());
  // A hook event: ready and the right conversation, but the no-e-mail rule is
  // for status lines only.
  ASSERT_TRUE(report(hook("src", 12, "sess-1", "idle")));
  EXPECT_EQ(state().record->stage, Stage::Resuming);
  EXPECT_EQ(state().record->observedSessionId, "sess-1");
  EXPECT_EQ(state().record->observedState, "idle");
  EXPECT_FALSE(report(hook("src", 12, "sess-1", "idle")));  // nothing new

  ASSERT_TRUE(report(line("src", 12, std::nullopt, " sess-1 ", "idle")));
  AccountSwitchState s = state();
  EXPECT_EQ(s.record->stage, Stage::IdentityUnverified);
  EXPECT_TRUE(s.record->queuePaused);
  EXPECT_EQ(s.record->detail,
            "身份未确认，待发队列保持暂停：原会话已恢复就绪，但官方 statusLine 未提供账号邮箱信号，已阻止自动发送。");

  // Working, then idle with the target e-mail: all three signals.
  ASSERT_TRUE(report(line("src", 12, "target@example.com", "sess-1", "working")));
  EXPECT_EQ(state().record->stage, Stage::IdentityUnverified);
  auto snap = report(line("src", 12, "target@example.com", "sess-1", "idle"));
  ASSERT_TRUE(snap);
  s = state();
  EXPECT_EQ(s.record->stage, Stage::Completed);
  EXPECT_FALSE(s.record->queuePaused);
  EXPECT_EQ(s.record->detail, "已核验目标身份（target@example.com）、原会话 ID 与输入就绪，待发队列恢复按序发送。");
  EXPECT_FALSE(s.recoveries.at("src").pauseReason);
  EXPECT_EQ((*snap)["pausedTabIds"], json::Json::array());
  EXPECT_EQ((*snap)["hostAccount"]["source"], "statusline");
  EXPECT_EQ((*snap)["hostAccount"]["tabId"], "src");
  auto file = parse_switch_file(test::read_file(store.switch_file()));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->record->stage, Stage::Completed);
  EXPECT_FALSE(file->recoveries.at("src").pauseReason);
}

TEST_F(IdentityTest, TheResumedSessionMustRunTheSourceConversationOnTheTargetAccount) {
  struct Case {
    StatusReport report;
    Stage stage;
    std::string detail;
  };
  const Case cases[] = {
      {line("src", 12, "target@example.com", "sess-2", "idle"), Stage::SessionInaccessible,
       "恢复会话返回的会话 ID（sess-2）与原会话（sess-1）不一致，目标账号无法访问原历史；待发队列保持暂停。"},
      {hook("src", 12, "sess-2", ""), Stage::SessionInaccessible,
       "恢复会话返回的会话 ID（sess-2）与原会话（sess-1）不一致，目标账号无法访问原历史；待发队列保持暂停。"},
      {line("src", 12, "other@example.com", "sess-1", "idle"), Stage::IdentityMismatch,
       "恢复会话实测登录身份为 other@example.com，与目标账号 Target@Example.com 不符；待发队列保持暂停。"},
      {line("src", 12, "target@example.com", "", "idle"), Stage::Resuming, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    AccountSwitchRecord r = resuming();
    r.queuePaused = false;
    r.detail = "before";
    put(r);
    ASSERT_TRUE(report(c.report));
    const AccountSwitchState s = state();
    EXPECT_EQ(s.record->stage, c.stage);
    EXPECT_EQ(s.record->detail, c.detail);
    EXPECT_EQ(s.record->queuePaused, c.stage != Stage::Resuming);
    EXPECT_EQ(s.recoveries.at("src").pauseReason, PauseReason::Switching);
  }
  // Another tab's generation in resume position does not count.
  put(resuming(), {{"src", 12}, {"x", 12}});
  report(line("x", 12, "target@example.com", "sess-1", "idle"));
  EXPECT_EQ(state().record->stage, Stage::Resuming);
}

TEST_F(IdentityTest, LiveIdentityChangesAreSentOnceButCountedEachTime) {
  put(std::nullopt, {{"a", 3}});
  ASSERT_TRUE(report(line("a", 3, "me@example.com")));
  EXPECT_EQ(state().identityEpoch, 1u);
  EXPECT_FALSE(report(line("a", 3, "ME@example.com")));  // the same identity
  EXPECT_EQ(state().identityEpoch, 2u);
  const AccountSwitchState s = state();
  ASSERT_TRUE(s.hostAccount);
  EXPECT_EQ(s.hostAccount->email, "ME@example.com");
  EXPECT_TRUE(s.hostAccount->verifiedLive);
  EXPECT_EQ(s.hostAccount->source, "statusline");
  EXPECT_EQ(s.hostAccount->ptyGen, 3u);
  // The live identity is not written to the file.
  EXPECT_FALSE(std::filesystem::exists(store.switch_file()));
  // A blank e-mail does not count.
  EXPECT_FALSE(report(line("a", 3, "  ")));
  EXPECT_EQ(state().identityEpoch, 2u);
}

TEST(IdentityFailedSave, UndoesTheCompletionAndKeepsTheQueueHeld) {
  test::TempDir dir;
  test::write_file(dir.path() / "file", "");
  AccountSwitchStore store(dir.path() / "file");  // every save fails
  store.set_quota_fallback(false);
  store.with_state([](AccountSwitchState& s) {
    s.record = resuming();
    s.record->observedEmail = "target@example.com";
    s.trackedSessions = {{"src", 12}};
    s.recoveries["src"] = QueueRecovery{"rec-1", *s.record->source, "target@example.com", std::nullopt};
  });
  auto snap = verify_identity_from_status(store, line("src", 12, "target@example.com", "sess-1", "idle"));
  ASSERT_TRUE(snap);
  const AccountSwitchState s = store.with_state([](const AccountSwitchState& st) { return st; });
  EXPECT_EQ(s.record->stage, Stage::Resuming);
  EXPECT_TRUE(s.record->queuePaused);
  EXPECT_EQ(s.record->observedSessionId, "sess-1");
  EXPECT_EQ(s.recoveries.at("src").pauseReason, PauseReason::Switching);
  EXPECT_EQ((*snap)["active"]["stage"], "resuming");
  EXPECT_EQ((*snap)["pausedTabIds"], json::Json({"src"}));
}

TEST(AgyRunGuard, RefusesWhileASwitchIsActive) {
  EXPECT_TRUE(agy_run_guard(nullptr));
  app::App app;
  EXPECT_TRUE(agy_run_guard(&app));  // no store
  test::TempDir dir;
  auto& store = app.manage(std::make_unique<AccountSwitchStore>(dir.path()));
  store.set_quota_fallback(false);
  EXPECT_TRUE(agy_run_guard(&app));  // no record
  for (Stage stage : {Stage::AwaitingExits, Stage::AwaitingLogin, Stage::Resuming, Stage::Paused,
                      Stage::IdentityMismatch, Stage::IdentityUnverified, Stage::SessionInaccessible,
                      Stage::Completed, Stage::Canceled}) {
    store.with_state([&](AccountSwitchState& s) { s.record = handoff(stage); });
    const Status guard = agy_run_guard(&app);
    if (is_active(stage)) {
      ASSERT_FALSE(guard);
      EXPECT_EQ(guard.error(),
                "账号切换进行中，使用 agy 原生账号的自动任务已暂停。请在切换结束后恢复，或改用 Tarvik 模型。");
    } else {
      EXPECT_TRUE(guard);
    }
  }
}

}  // namespace
}  // namespace kovra::account_switch

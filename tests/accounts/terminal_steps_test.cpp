// The account steps of a local agy start, on a store in a temp folder: the
// refusals in their order (each leaving the store as it was), the tab's new
// generation, and the login terminal and resumed session taking theirs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account_switch/snapshot.hpp"
#include "account_switch/store.hpp"
#include "account_switch/terminal.hpp"
#include "support/temp_dir.hpp"

namespace kovra::account_switch {
namespace {

using Stage = SwitchStage;

QueueRecovery recovery_of(std::string tab, std::string session, std::optional<PauseReason> reason,
                          std::vector<SwitchQueueItem> queued = {}) {
  QueueRecovery r;
  r.id = "rec-1";
  r.source.tabId = std::move(tab);
  r.source.sessionId = std::move(session);
  r.source.queuedItems = std::move(queued);
  r.targetAccount = "t@example.com";
  r.pauseReason = reason;
  return r;
}

AccountSwitchRecord record_at(Stage stage) {
  AccountSwitchRecord r;
  r.id = "rec-1";
  r.mode = SwitchMode::Handoff;
  r.stage = stage;
  r.targetAccount = "t@example.com";
  return r;
}

class TerminalStepsTest : public ::testing::Test {
 protected:
  TerminalStepsTest() { store.set_quota_fallback(false); }

  Status start(const std::string& tab, uint64_t gen, bool login = false,
               std::optional<std::string> resume = std::nullopt) {
    return account_start(store, tab, gen, login, resume, [this](const json::Json& s) { emitted.push_back(s); });
  }
  std::string refusal(const std::string& tab, uint64_t gen, bool login = false,
                      std::optional<std::string> resume = std::nullopt) {
    Status s = start(tab, gen, login, std::move(resume));
    return s ? "ok" : s.error();
  }
  AccountSwitchState state() {
    return store.with_state([](const AccountSwitchState& s) { return s; });
  }
  template <class F>
  void edit(F&& f) {
    store.with_state(std::forward<F>(f));
  }

  test::TempDir dir;
  AccountSwitchStore store{dir.path()};
  std::vector<json::Json> emitted;
};

TEST_F(TerminalStepsTest, RefusalsComeInTheirOrderAndChangeNothing) {
  const std::string unverified = "该会话有尚未核验的队列恢复记录，请通过「agy 账号」面板接续。";
  // An unverified recovery of the resumed conversation comes before gen 0.
  edit([](AccountSwitchState& s) { s.recoveries["tab"] = recovery_of("tab", "sess-1", PauseReason::Canceled); });
  EXPECT_EQ(refusal("tab", 0, false, "sess-1"), unverified);
  EXPECT_EQ(refusal("tab", 4, false, "sess-1"), unverified);
  // Another conversation, or no resume, meets the launch guard instead.
  EXPECT_EQ(refusal("tab", 4, false, "sess-2"), "该终端未获启动授权，请通过「agy 账号」面板操作。");
  EXPECT_EQ(refusal("tab", 0), "终端代次无效。");
  EXPECT_EQ(refusal("other", 4, true), "该终端未获启动授权，请通过「agy 账号」面板操作。");

  // A verified queue that its running session has not sent yet.
  edit([](AccountSwitchState& s) {
    s.recoveries["tab"] = recovery_of("tab", "sess-1", std::nullopt, {{"next", std::nullopt}});
    s.trackedSessions["tab"] = 3;
  });
  EXPECT_EQ(refusal("tab", 4, false, "sess-1"),
            "原会话还有已核验但未发送的队列；请先处理或清空队列，再切换终端进程。");

  // During an active switch other tabs are held.
  edit([](AccountSwitchState& s) { s.record = record_at(Stage::AwaitingExits); });
  const std::string held = refusal("free", 5);
  EXPECT_TRUE(held.starts_with("本机 agy 账号切换进行中（当前阶段：等待会话退出）")) << held;

  const AccountSwitchState s = state();
  EXPECT_EQ(s.trackedSessions, (std::map<std::string, uint64_t>{{"tab", 3}}));
  EXPECT_TRUE(s.tabAccounts.empty());
  EXPECT_TRUE(emitted.empty());
  EXPECT_FALSE(std::filesystem::exists(store.switch_file()));
}

TEST_F(TerminalStepsTest, AStartTracksTheTabAndForgetsItsAccount) {
  edit([](AccountSwitchState& s) {
    s.trackedSessions["tab"] = 3;
    s.tabAccounts["tab"] = "old@example.com";
    s.recoveries["tab"] = recovery_of("tab", "sess-1", std::nullopt);  // verified and empty
  });
  ASSERT_TRUE(start("tab", 9, false, "sess-1"));
  const AccountSwitchState s = state();
  EXPECT_EQ(s.trackedSessions.at("tab"), 9u);
  ASSERT_TRUE(s.tabAccounts.contains("tab"));
  EXPECT_FALSE(s.tabAccounts.at("tab"));
  // Nothing of the record changed: no event, no file.
  EXPECT_TRUE(emitted.empty());
  EXPECT_FALSE(std::filesystem::exists(store.switch_file()));
}

TEST_F(TerminalStepsTest, TheLoginTerminalTakesItsGeneration) {
  edit([](AccountSwitchState& s) {
    s.record = record_at(Stage::AwaitingLogin);
    s.record->loginTabId = "login";
    s.record->loginExitCode = 2;
    s.hostAccount = HostAccount{"old@example.com", true, std::nullopt, std::nullopt, 1, std::string("cli_status")};
    s.identityEpoch = 4;
  });
  ASSERT_TRUE(start("login", 21, true));
  const AccountSwitchState s = state();
  EXPECT_TRUE(s.record->loginTerminalOpened);
  EXPECT_EQ(s.record->loginPtyGen, 21u);
  EXPECT_FALSE(s.record->loginExitCode);
  EXPECT_FALSE(s.hostAccount);
  EXPECT_EQ(s.identityEpoch, 5u);
  EXPECT_GT(s.record->updatedAtMs, 0u);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0]["active"]["loginPtyGen"], 21);
  EXPECT_EQ(emitted[0]["hostAccount"]["email"], "");
  auto file = parse_switch_file(test::read_file(store.switch_file()));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->record->loginPtyGen, 21u);
  // Once only: the same tab is held now.
  EXPECT_TRUE(refusal("login", 22, true).starts_with("本机 agy 账号切换进行中（当前阶段：登录）"));
}

TEST_F(TerminalStepsTest, TheResumedSessionStartsOverItsHeldQueue) {
  edit([](AccountSwitchState& s) {
    s.record = record_at(Stage::Resuming);
    s.record->resumeTabId = "src";
    s.record->resumeExitCode = 1;
    s.record->observedEmail = "x@example.com";
    s.record->observedSessionId = "sess-0";
    s.record->observedState = "idle";
    s.recoveries["src"] = recovery_of("src", "sess-1", PauseReason::Switching, {{"next", std::nullopt}});
  });
  // The account panel's resume of the held conversation is the one start the
  // switch designated.
  ASSERT_TRUE(start("src", 30, false, "sess-1"));
  const AccountSwitchState s = state();
  EXPECT_EQ(s.record->resumePtyGen, 30u);
  EXPECT_FALSE(s.record->resumeExitCode);
  EXPECT_FALSE(s.record->observedEmail);
  EXPECT_FALSE(s.record->observedSessionId);
  EXPECT_FALSE(s.record->observedState);
  EXPECT_EQ(s.trackedSessions.at("src"), 30u);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0]["active"]["resumePtyGen"], 30);
  // A second start of the conversation is not the designated one.
  EXPECT_EQ(refusal("src", 31, false, "sess-1"), "该会话有尚未核验的队列恢复记录，请通过「agy 账号」面板接续。");
}

TEST_F(TerminalStepsTest, AFailedSaveDoesNotStopTheStart) {
  test::write_file(dir.path() / "file", "");
  AccountSwitchStore broken(dir.path() / "file");  // every save fails
  broken.set_quota_fallback(false);
  broken.with_state([](AccountSwitchState& s) {
    s.record = record_at(Stage::AwaitingLogin);
    s.record->loginTabId = "login";
  });
  std::vector<json::Json> sent;
  ASSERT_TRUE(account_start(broken, "login", 8, true, std::nullopt, [&](const json::Json& j) { sent.push_back(j); }));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["active"]["loginPtyGen"], 8);
}

}  // namespace
}  // namespace kovra::account_switch

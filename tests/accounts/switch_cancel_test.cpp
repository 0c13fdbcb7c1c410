#include "account_switch/cancel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "account_switch/login.hpp"
#include "support/fake_tool.hpp"
#include "switch_fixture.hpp"

namespace kovra::account_switch {
namespace {

using namespace std::chrono_literals;
using Stage = SwitchStage;
using Mode = SwitchMode;

const std::string kShort = "已在打开官方换登终端前取消操作，共享登录未变更，切换占用已释放。";
const std::string kLong =
    "已结束本次接续事务。由于曾进入换登或身份未确认阶段，本机 agy 登录可能已变更；待发队列保持暂停，"
    "可随时重新打开换登入口核对或回退账号。";

class CancelTest : public SwitchTest {};

TEST_F(CancelTest, CancelDecidesWhetherTheLoginMayHaveChanged) {
  using Setup = std::function<void(AccountSwitchRecord&)>;
  struct Case {
    const char* name;
    Mode mode;
    Stage stage;
    Setup setup;
    std::optional<PauseReason> prior;
    bool changed;
    std::optional<PauseReason> recovery;
  } cases[] = {
      {"awaiting_exits before any login", Mode::Handoff, Stage::AwaitingExits, {}, std::nullopt, false, std::nullopt},
      {"awaiting_login before the terminal", Mode::Handoff, Stage::AwaitingLogin, {}, std::nullopt, false,
       std::nullopt},
      {"reused resuming before a start", Mode::Handoff, Stage::Resuming, {}, std::nullopt, false, std::nullopt},
      {"after the login terminal opened", Mode::Handoff, Stage::AwaitingExits,
       [](auto& r) { r.loginTerminalOpened = true; }, std::nullopt, true, PauseReason::Canceled},
      {"after a logout", Mode::Handoff, Stage::AwaitingLogin, [](auto& r) { r.logoutDone = true; }, std::nullopt, true,
       PauseReason::Canceled},
      {"login marked as maybe changed", Mode::Handoff, Stage::AwaitingLogin,
       [](auto& r) { r.loginMayHaveChanged = true; }, std::nullopt, true, PauseReason::Canceled},
      {"resuming after a resumed start", Mode::Handoff, Stage::Resuming, [](auto& r) { r.resumePtyGen = 4; },
       std::nullopt, true, PauseReason::Canceled},
      {"paused", Mode::Handoff, Stage::Paused, {}, std::nullopt, true, PauseReason::Canceled},
      {"identity_mismatch", Mode::Handoff, Stage::IdentityMismatch, {}, std::nullopt, true, PauseReason::Canceled},
      {"session_inaccessible", Mode::Handoff, Stage::SessionInaccessible, {}, std::nullopt, true,
       PauseReason::Canceled},
      {"restart before the switch wins over canceled", Mode::Handoff, Stage::AwaitingLogin,
       [](auto& r) { r.loginTerminalOpened = true; }, PauseReason::Restart, true, PauseReason::Restart},
      {"restart before the switch wins over none", Mode::Handoff, Stage::AwaitingExits, {}, PauseReason::Restart, false,
       PauseReason::Restart},
      {"login_only identity_unverified", Mode::LoginOnly, Stage::IdentityUnverified, {}, std::nullopt, true,
       std::nullopt},
      {"login_only before any login", Mode::LoginOnly, Stage::AwaitingExits, {}, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSwitchRecord r = record_of(c.mode, c.stage);
    r.loginProbing = true;
    r.priorPauseReason = c.prior;
    if (c.mode == Mode::LoginOnly) r.queuePaused = true;  // cleared either way
    if (c.setup) c.setup(r);
    set([&](AccountSwitchState& s) {
      s = AccountSwitchState{};
      s.record = r;
      if (r.source) s.recoveries["tab-src"] = recovery_of(r, PauseReason::Switching);
      s.recoveries["tab-x"] = QueueRecovery{"x", source_of("tab-x"), kTarget, PauseReason::Switching};
    });
    const size_t sent_before = sent_count();
    auto out = cancel(store, emit);
    ASSERT_TRUE(out.has_value()) << out.error();
    const AccountSwitchState s = copy();
    const AccountSwitchRecord& got = *s.record;
    EXPECT_EQ(got.stage, Stage::Canceled);
    EXPECT_FALSE(got.loginProbing);
    EXPECT_EQ(got.loginMayHaveChanged, c.changed);
    EXPECT_EQ(got.queuePaused, c.changed && c.mode == Mode::Handoff);
    EXPECT_EQ(got.detail, c.changed ? kLong : kShort);
    EXPECT_GT(got.updatedAtMs, 1000u);
    if (r.source) {
      EXPECT_EQ(s.recoveries.at("tab-src").pauseReason, c.recovery);
    }
    EXPECT_EQ(s.recoveries.at("tab-x").pauseReason, PauseReason::Switching);
    expect_saved();
    ASSERT_EQ(sent_count(), sent_before + 1);
    EXPECT_EQ(sent().back(), *out);
  }
}

TEST_F(CancelTest, CancelRefusalsAndRecordsItLeavesAlone) {
  AccountSwitchRecord vault = record_of(Mode::Handoff, Stage::AwaitingLogin);
  vault.vaultSwitchInFlight = true;
  put(vault);
  auto refused = cancel(store, emit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "正在切换账号，请稍候");
  EXPECT_EQ(record(), vault);
  EXPECT_FALSE(on_disk_exists());
  EXPECT_EQ(sent_count(), 0u);

  // No record: nothing changes but the file is written.
  set([](AccountSwitchState& s) { s.record.reset(); });
  ASSERT_TRUE(cancel(store, emit).has_value());
  EXPECT_FALSE(on_disk().record.has_value());
  EXPECT_EQ(sent_count(), 1u);

  // Twice: the second changes and writes nothing (a broken file does not matter).
  put(record_of(Mode::Handoff, Stage::AwaitingExits));
  ASSERT_TRUE(cancel(store, emit).has_value());
  const AccountSwitchRecord canceled = record();
  break_writes();
  auto again = cancel(store, emit);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(record(), canceled);
  EXPECT_EQ((*again)["active"], json::write(canceled).value());
  EXPECT_EQ(sent_count(), 3u);

  put(record_of(Mode::LoginOnly, Stage::Completed));
  ASSERT_TRUE(cancel(store, emit).has_value());
  EXPECT_EQ(record().stage, Stage::Completed);
}

TEST_F(CancelTest, CancelFailedWriteRestoresRecordAndRecovery) {
  AccountSwitchRecord r = record_of(Mode::Handoff, Stage::AwaitingLogin);
  r.loginTerminalOpened = true;
  r.loginProbing = true;
  set([&](AccountSwitchState& s) {
    s.record = r;
    s.recoveries["tab-src"] = recovery_of(r, PauseReason::Switching);
  });
  break_writes();
  const AccountSwitchState before = copy();
  auto out = cancel(store, emit);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("原子写失败(重试 5 次仍失败): ")) << out.error();
  EXPECT_EQ(copy().record, before.record);
  EXPECT_EQ(copy().recoveries, before.recoveries);
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(CancelTest, CancelWaitsForTheLogoutAndLeavesTheLoginTerminal) {
  test::adopt_orphans();
  test::FakeTools tools;
  const auto agy = tools.install("agy", {{"rules", {{{"args", {"logout"}}, {"sleepMs", 800}}}}});
  put(record_of(Mode::LoginOnly, Stage::AwaitingLogin));
  auto preparing =
      std::async(std::launch::async, [&] { return prepare_login(store, sessions(), agy.string(), "tab-login", emit); });
  bool busy = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !busy && std::chrono::steady_clock::now() < until;) {
    busy = copy().loginBusy;
    if (!busy) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(busy);
  auto refused = cancel(store, emit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "正在清除本机 agy 登录凭据，请稍候再取消。");
  ASSERT_TRUE(preparing.get().has_value());

  run_login_terminal("tab-login");
  auto out = cancel(store, emit);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(record().stage, Stage::Canceled);
  EXPECT_EQ(record().detail, kLong);  // the logout ran
  EXPECT_TRUE(runs("tab-login"));
}

// --- dismiss ------------------------------------------------------------------------------------

TEST_F(CancelTest, DismissRemovesOnlyFinishedRecords) {
  for (Stage stage : {Stage::AwaitingLogin, Stage::AwaitingExits, Stage::SessionInaccessible}) {
    SCOPED_TRACE(json::enum_text(stage));
    put(record_of(Mode::Handoff, stage));
    auto out = dismiss(store, emit);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "当前账号切换尚未结束，请先完成或取消。");
    EXPECT_TRUE(copy().record.has_value());
  }
  EXPECT_FALSE(on_disk_exists());
  EXPECT_EQ(sent_count(), 0u);

  for (Stage stage : {Stage::Canceled, Stage::Completed}) {
    SCOPED_TRACE(json::enum_text(stage));
    const AccountSwitchRecord r = record_of(Mode::Handoff, stage);
    set([&](AccountSwitchState& s) {
      s.record = r;
      s.recoveries["tab-src"] = recovery_of(r, PauseReason::Canceled);
    });
    auto out = dismiss(store, emit);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_FALSE(copy().record.has_value());
    EXPECT_EQ(copy().recoveries.at("tab-src"), recovery_of(r, PauseReason::Canceled));
    EXPECT_TRUE((*out)["active"].is_null());
    EXPECT_EQ((*out)["pausedTabIds"], json::Json({"tab-src"}));
    expect_saved();
    EXPECT_EQ(sent().back(), *out);
  }
  ASSERT_TRUE(dismiss(store, emit).has_value());  // no record
  expect_saved();
}

TEST_F(CancelTest, DismissFailedWriteKeepsTheRecordRemoved) {
  put(record_of(Mode::LoginOnly, Stage::Completed));
  break_writes();
  const size_t before = sent_count();
  auto out = dismiss(store, emit);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("原子写失败(重试 5 次仍失败): ")) << out.error();
  EXPECT_FALSE(copy().record.has_value());
  EXPECT_EQ(sent_count(), before);
}

// --- the commands ---------------------------------------------------------------------------------

class CancelCommands : public SwitchCommandTest {};

TEST_F(CancelCommands, StatusNeverWritesOrEmits) {
  for (bool with_record : {false, true}) {
    SCOPED_TRACE(with_record);
    if (with_record) put(record_of(Mode::Handoff, Stage::AwaitingLogin));
    const std::string answer = call("account_switch_status");
    ASSERT_TRUE(answer.starts_with("ok ")) << answer;
    auto reply = json::Json::parse(answer.substr(3));
    EXPECT_EQ(reply["active"].is_null(), !with_record);
    EXPECT_FALSE(on_disk_exists());
    EXPECT_TRUE(app_events().empty());
  }
  const uint64_t first = json::Json::parse(call("account_switch_status").substr(3))["revision"];
  const uint64_t second = json::Json::parse(call("account_switch_status").substr(3))["revision"];
  EXPECT_GT(second, first);
}

TEST_F(CancelCommands, CancelAndDismissReplyTheSnapshotTheyEmit) {
  put(record_of(Mode::Handoff, Stage::AwaitingExits));
  std::string answer = call("account_switch_dismiss");
  EXPECT_EQ(answer, "error 当前账号切换尚未结束，请先完成或取消。");
  answer = call("account_switch_cancel");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  EXPECT_EQ(json::Json::parse(answer.substr(3))["active"]["stage"], "canceled");
  answer = call("account_switch_dismiss");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  const auto events = app_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], json::Json::parse(answer.substr(3)));
  EXPECT_TRUE(events[1]["active"].is_null());
}

}  // namespace
}  // namespace kovra::account_switch

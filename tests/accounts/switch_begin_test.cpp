#include "account_switch/begin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account_switch/snapshot.hpp"
#include "core/clock.hpp"
#include "switch_fixture.hpp"

namespace kovra::account_switch {
namespace {

using Stage = SwitchStage;
using Mode = SwitchMode;

AccountSwitchBeginReq handoff(std::string target, std::optional<AccountSwitchSource> source) {
  return {Mode::Handoff, std::move(target), false, std::move(source)};
}
AccountSwitchBeginReq login_only(std::string target) { return {Mode::LoginOnly, std::move(target), false, {}}; }

std::string error_of(const Result<json::Json>& r) { return r ? std::string("ok") : r.error(); }

class BeginSwitch : public SwitchTest {
 protected:
  Result<json::Json> begin_now(const AccountSwitchBeginReq& req) { return begin(store, sessions(), req, emit); }
};

// --- refusals -------------------------------------------------------------------

TEST_F(BeginSwitch, HandoffRefusalsInCheckOrderChangeNothing) {
  struct Case {
    const char* name;
    AccountSwitchBeginReq req;
    std::string error;
  } cases[] = {
      {"blank target before missing source", handoff("   ", std::nullopt), "切换并接续必须先指定目标邮箱。"},
      {"blank target with a source", handoff("\u3000", source_of("tab-src")), "切换并接续必须先指定目标邮箱。"},
      {"no source", handoff(kTarget, std::nullopt), "切换并接续当前任务需要指定来源会话。"},
      {"blank session id", handoff(kTarget, source_of("tab-src", " \t")),
       "当前会话尚未生成会话记录，无法恢复历史；请先发送首条消息或改用「切换本机登录」。"},
      {"empty session id", handoff(kTarget, source_of("tab-src", "")),
       "当前会话尚未生成会话记录，无法恢复历史；请先发送首条消息或改用「切换本机登录」。"},
  };
  AccountSwitchRecord finished = record_of(Mode::LoginOnly, Stage::Completed);
  put(finished);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(begin_now(c.req)), c.error);
    EXPECT_EQ(copy().record, finished);
    EXPECT_TRUE(copy().recoveries.empty());
  }
  EXPECT_FALSE(on_disk_exists());
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(BeginSwitch, LoginOnlyDropsTheSourceEvenWithoutSessionId) {
  AccountSwitchBeginReq req = login_only(kTarget);
  req.source = source_of("tab-src", "");
  ASSERT_TRUE(begin_now(req).has_value());
  EXPECT_FALSE(record().source.has_value());
  EXPECT_FALSE(record().queuePaused);
  EXPECT_TRUE(copy().recoveries.empty());
}

// --- stage and detail -------------------------------------------------------------

TEST(HostTrusted, CliStatusForAMinuteStatusLineWhileVerified) {
  const uint64_t now = 10'000'000;
  struct Case {
    const char* source;
    bool verified;
    uint64_t observed;
    bool trusted;
  } cases[] = {
      {"cli_status", true, now - 60000, true},   {"cli_status", true, now - 60001, false},
      {"cli_status", true, now + 5000, true},    // a clock step back counts as age 0
      {"cli_status", false, now, false},         {"statusline", true, 1, true},
      {"statusline", false, now, false},         {"other", true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " " << c.verified << " " << c.observed);
    HostAccount h = host_of("a@b.c", c.verified, c.source, c.observed);
    EXPECT_EQ(host_trusted(h, now), c.trusted);
  }
}

TEST_F(BeginSwitch, StageAndDetailByModeReuseAndSessions) {
  const uint64_t now = core::now_ms();
  struct Case {
    const char* name;
    AccountSwitchBeginReq req;
    std::optional<HostAccount> host;
    bool source_runs;
    int other_sessions;
    Stage stage;
    std::string detail;
    bool reused;
  } cases[] = {
      {"handoff, not reused, no session", handoff(kTarget, source_of("tab-src")), std::nullopt, false, 0,
       Stage::AwaitingLogin, "受影响的本机 agy 会话已全部退出，请打开官方换登终端登录目标账号。", false},
      {"handoff, three sessions, one of them the source", handoff(kTarget, source_of("tab-src")), std::nullopt, true,
       2, Stage::AwaitingExits, "等待 3 个受共享登录影响的本机 agy 会话退出，期间待发队列已暂停。", false},
      {"handoff reused, source ended", handoff(kTarget, source_of("tab-src")),
       host_of("Target@Example.COM", true, "statusline", 1), false, 1, Stage::Resuming,
       "当前有效登录 Target@Example.COM 已核验匹配，跳过换登并直接恢复原会话，核验通过后恢复队列。", true},
      {"handoff reused, source runs", handoff(kTarget, source_of("tab-src")),
       host_of(kTarget, true, "cli_status", now - 1000), true, 0, Stage::AwaitingExits,
       "当前有效登录 target@example.com 可直接复用（无需退出其他会话），请先在原会话执行 /exit 结束后自动恢复。", true},
      {"login_only reused", login_only(" " + kTarget + " "), host_of(kTarget, true, "statusline"), false, 1,
       Stage::Completed,
       "当前本机已登录 target@example.com（已核验），可直接复用该登录启动后续会话，无需中断现有任务。", true},
      {"login_only, two sessions", login_only(kTarget), std::nullopt, false, 2, Stage::AwaitingExits,
       "等待 2 个受共享登录影响的本机 agy 会话退出后，再打开官方换登终端。", false},
      {"login_only, none", login_only(kTarget), std::nullopt, false, 0, Stage::AwaitingLogin,
       "当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。", false},
      {"login_only empty target is never reused", login_only(""), host_of(kTarget, true, "statusline"), false, 0,
       Stage::AwaitingLogin, "当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。", false},
      {"forceRelogin with a matching host", {Mode::Handoff, kTarget, true, source_of("tab-src")},
       host_of(kTarget, true, "statusline"), false, 0, Stage::AwaitingLogin,
       "受影响的本机 agy 会话已全部退出，请打开官方换登终端登录目标账号。", false},
      {"forceRelogin login_only", {Mode::LoginOnly, kTarget, true, {}}, host_of(kTarget, true, "statusline"), false, 1,
       Stage::AwaitingExits, "等待 1 个受共享登录影响的本机 agy 会话退出后，再打开官方换登终端。", false},
      {"cli_status too old", login_only(kTarget), host_of(kTarget, true, "cli_status", now - 60001), false, 0,
       Stage::AwaitingLogin, "当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。", false},
      {"unverified status line", login_only(kTarget), host_of(kTarget, false, "statusline"), false, 0,
       Stage::AwaitingLogin, "当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。", false},
      {"non-ASCII letters must be equal", login_only("jos\u00e9@example.com"),
       host_of("jos\u00c9@example.com", true, "statusline"), false, 0, Stage::AwaitingLogin,
       "当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。", false},
      {"other account", login_only(kTarget), host_of("other@example.com", true, "statusline"), false, 0,
       Stage::AwaitingLogin, "当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。", false},
  };
  int tab = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set([&](AccountSwitchState& s) {
      s = AccountSwitchState{};
      s.hostAccount = c.host;
    });
    std::vector<std::string> started;
    if (c.source_runs) started.push_back("tab-src");
    for (int i = 0; i < c.other_sessions; ++i) started.push_back("tab-" + std::to_string(tab++));
    for (const std::string& t : started) run_agy(t);
    run_login_terminal("tab-login");  // never counted

    auto out = begin_now(c.req);
    ASSERT_TRUE(out.has_value()) << out.error();
    const AccountSwitchRecord r = record();
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.reusedExistingLogin, c.reused);
    EXPECT_EQ(r.targetAccount, std::string(core::trim_unicode_space(c.req.targetAccount)));
    EXPECT_EQ(r.resumeTabId, c.stage == Stage::Resuming ? std::optional<std::string>("tab-src") : std::nullopt);
    EXPECT_EQ(r.observedEmail, c.stage == Stage::Completed ? std::optional<std::string>(kTarget) : std::nullopt);
    EXPECT_EQ(r.queuePaused, c.req.mode == Mode::Handoff);
    EXPECT_EQ((*out)["active"], json::write(r).value());
    expect_saved();
    for (const std::string& t : started) pty::kill_session(state.tables, t);
    pty::kill_session(state.tables, "tab-login");
  }
}

TEST_F(BeginSwitch, NewRecordFieldsAndTheSourceRecovery) {
  AccountSwitchSource source = source_of("tab-src");
  source.queuedItems = {{"继续", 1700000000500}, {"next", std::nullopt}};
  source.inFlightText = "半句";
  source.sourceAccount = "sent-by-front-end@example.com";
  set([&](AccountSwitchState& s) {
    s.tabAccounts["tab-src"] = "old@example.com";
    QueueRecovery earlier{"old-switch", source_of("tab-src"), "x@example.com", PauseReason::Restart};
    s.recoveries["tab-src"] = earlier;
    s.recoveries["tab-other"] = QueueRecovery{"o", source_of("tab-other"), "y@example.com", std::nullopt};
  });
  const uint64_t before = core::now_ms();
  auto out = begin_now(handoff(" " + kTarget, source));
  ASSERT_TRUE(out.has_value()) << out.error();
  const AccountSwitchState s = copy();
  const AccountSwitchRecord& r = *s.record;
  EXPECT_EQ(r.id.size(), 36u);
  EXPECT_EQ(r.id[14], '4');
  EXPECT_GE(r.createdAtMs, before);
  EXPECT_EQ(r.createdAtMs, r.updatedAtMs);
  EXPECT_EQ(r.priorPauseReason, PauseReason::Restart);
  EXPECT_FALSE(r.loginTerminalOpened || r.loginMayHaveChanged || r.logoutDone || r.loginProbing ||
               r.vaultSwitchInFlight || r.forceRelogin);
  EXPECT_FALSE(r.loginTabId || r.loginPtyGen || r.resumePtyGen || r.pausedFromStage || r.vaultOutcome);
  AccountSwitchSource expected = source;
  expected.sourceAccount = "old@example.com";
  EXPECT_EQ(r.source, expected);
  const QueueRecovery& rec = s.recoveries.at("tab-src");
  EXPECT_EQ(rec, (QueueRecovery{r.id, expected, kTarget, PauseReason::Switching}));
  EXPECT_EQ(s.recoveries.at("tab-other").id, "o");
  expect_saved();
  EXPECT_EQ((*out)["pausedTabIds"], json::Json({"tab-src"}));
  ASSERT_EQ(sent_count(), 1u);
  EXPECT_EQ(sent()[0], *out);
}

TEST_F(BeginSwitch, SourceAccountComesFromTheStore) {
  struct Case {
    const char* name;
    std::optional<std::optional<std::string>> tab_account;
    std::optional<std::string> recovery_account;  // with a recovery of the tab
    bool has_recovery;
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing known", std::nullopt, std::nullopt, false, std::nullopt},
      {"tab reported an account", std::optional<std::string>("a@x.com"), "r@x.com", true, "a@x.com"},
      {"tab entry without an account wins over the recovery", std::optional<std::string>(), "r@x.com", true,
       std::nullopt},
      {"recovery only", std::nullopt, "r@x.com", true, "r@x.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set([&](AccountSwitchState& s) {
      s = AccountSwitchState{};
      if (c.tab_account) s.tabAccounts["tab-src"] = *c.tab_account;
      if (c.has_recovery) {
        AccountSwitchSource rs = source_of("tab-src");
        rs.sourceAccount = c.recovery_account;
        s.recoveries["tab-src"] = QueueRecovery{"earlier", rs, "t@x.com", std::nullopt};
      }
    });
    AccountSwitchSource src = source_of("tab-src");
    src.sourceAccount = "front-end@x.com";
    ASSERT_TRUE(begin_now(handoff(kTarget, src)).has_value());
    EXPECT_EQ(record().source->sourceAccount, c.expected);
    EXPECT_EQ(copy().recoveries.at("tab-src").source.sourceAccount, c.expected);
  }
}

// --- one switch at a time -------------------------------------------------------------

TEST_F(BeginSwitch, ActiveSwitchAnswersItsSnapshotFinishedOneIsReplaced) {
  ASSERT_TRUE(begin_now(login_only(kTarget)).has_value());
  const AccountSwitchRecord first = record();
  ASSERT_EQ(first.stage, Stage::AwaitingLogin);
  const std::string file = test::read_file(store.switch_file());

  auto again = begin_now(handoff("other@example.com", source_of("tab-src")));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(record(), first);
  EXPECT_EQ((*again)["active"]["id"], first.id);
  EXPECT_EQ(test::read_file(store.switch_file()), file);
  EXPECT_TRUE(copy().recoveries.empty());
  EXPECT_EQ(sent_count(), 2u);  // the unchanged snapshot is sent too

  for (Stage final_stage : {Stage::Completed, Stage::Canceled}) {
    set([&](AccountSwitchState& s) { s.record->stage = final_stage; });
    const std::string old_id = record().id;
    ASSERT_TRUE(begin_now(login_only(kTarget)).has_value());
    EXPECT_NE(record().id, old_id);
    EXPECT_EQ(record().stage, Stage::AwaitingLogin);
  }
}

// --- a failed write -----------------------------------------------------------------------

TEST_F(BeginSwitch, FailedWriteRestoresRecordAndRecovery) {
  struct Case {
    const char* name;
    bool earlier_recovery;
  } cases[] = {{"tab had a recovery", true}, {"tab had none", false}};
  break_writes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set([&](AccountSwitchState& s) {
      s = AccountSwitchState{};
      s.record = record_of(Mode::Handoff, Stage::Canceled);
      if (c.earlier_recovery) s.recoveries["tab-src"] = recovery_of(*s.record, PauseReason::Canceled);
    });
    const AccountSwitchState before = copy();
    auto out = begin_now(handoff(kTarget, source_of("tab-src")));
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().starts_with("原子写失败(重试 5 次仍失败): ")) << out.error();
    EXPECT_EQ(copy().record, before.record);
    EXPECT_EQ(copy().recoveries, before.recoveries);
  }
  EXPECT_EQ(sent_count(), 0u);
}

// --- the request as the front end sends it ----------------------------------------------

TEST(BeginRequest, Forms) {
  struct Case {
    const char* text;
    std::string expected;  // "mode|target|force|source tab|items" or "error ..."
  } cases[] = {
      {R"({"mode":"login_only"})", "login_only||0|-|"},
      {R"({"mode":{"handoff":null},"targetAccount":"a@b","forceRelogin":true,"extra":[1],
           "source":{"tabId":"t","projectPath":"/p","sessionId":"s","title":"x","unknown":{},
                     "queuedItems":[{"text":"one","sendAt":5},["two",7],["three",null],["four"]]}})",
       "handoff|a@b|1|t|one@5,two@7,three,four"},
      {R"({"mode":"handoff","source":null})", "handoff||0|-|"},
      {R"(["handoff","a@b",false,{"tabId":"t","projectPath":"/p","sessionId":"s","title":"x"}])", "handoff|a@b|0|t|"},
      {R"([{"login_only":null}])", "login_only||0|-|"},
      {R"(["login_only","a",true])", "login_only|a|1|-|"},
      {R"({"mode":"Handoff"})", "error unknown variant `Handoff`, expected `login_only` or `handoff`"},
      {R"({"mode":{"other":null}})", "error unknown variant `other`, expected `login_only` or `handoff`"},
      {R"({"mode":{"handoff":1}})", "error invalid type: integer `1`, expected unit variant"},
      {R"({"targetAccount":"a"})", "error missing field `mode`"},
      {R"({"mode":"handoff","mode":"login_only"})", "error duplicate field `mode`"},
      {R"({"mode":"handoff","forceRelogin":"yes"})", "error invalid type: string \"yes\", expected a boolean"},
      {R"({"mode":"handoff","source":{"tabId":"t","projectPath":"/p","title":"x"}})", "error missing field `sessionId`"},
      {R"({"mode":"handoff","source":{"tabId":"t","projectPath":"/p","sessionId":"s","title":"x",
           "queuedItems":[{"text":"a","sendAt":-1}]}})",
       "error invalid value: integer `-1`, expected u64"},
      {R"({"mode":"handoff","source":{"tabId":"t","projectPath":"/p","sessionId":"s","title":"x",
           "queuedItems":[["a",1.5]]}})",
       "error invalid type: floating point `1.5`, expected u64"},
      {R"({"mode":"handoff","source":{"tabId":"t","projectPath":"/p","sessionId":"s","title":"x",
           "queuedItems":[["a",1,2]]}})",
       "error invalid length 3, expected fewer elements in array"},
      {R"([])", "error invalid length 0, expected struct AccountSwitchBeginReq with 4 elements"},
      {R"(["handoff","a",false,null,1])", "error invalid length 5, expected fewer elements in array"},
      {R"("handoff")", "error invalid type: string \"handoff\", expected struct AccountSwitchBeginReq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = json::parse(c.text);
    ASSERT_TRUE(node.has_value());
    auto req = read_begin_req(*node);
    std::string got;
    if (!req) {
      got = "error " + req.error();
    } else {
      std::string items;
      if (req->source)
        for (const SwitchQueueItem& i : req->source->queuedItems)
          items += (items.empty() ? "" : ",") + i.text + (i.sendAt ? "@" + std::to_string(*i.sendAt) : "");
      got = std::string(json::enum_text(req->mode)) + "|" + req->targetAccount + "|" +
            (req->forceRelogin ? "1" : "0") + "|" + (req->source ? req->source->tabId : "-") + "|" + items;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// --- the command ---------------------------------------------------------------------------

class BeginCommand : public SwitchCommandTest {};

TEST_F(BeginCommand, RepliesAndEmitsTheSnapshotRefusalsEmitNothing) {
  EXPECT_EQ(call("account_switch_begin", R"({"req":{"mode":"handoff","targetAccount":" "}})"),
            "error 切换并接续必须先指定目标邮箱。");
  EXPECT_EQ(call("account_switch_begin", R"({"req":{"mode":"swap"}})"),
            "error invalid args `req` for command `account_switch_begin`: unknown variant `swap`, expected "
            "`login_only` or `handoff`");
  EXPECT_TRUE(app_events().empty());

  run_agy("tab-a");
  const std::string answer =
      call("account_switch_begin", R"({"req":{"mode":"login_only","targetAccount":"t@x.com"}})");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  auto reply = json::Json::parse(answer.substr(3));
  EXPECT_EQ(reply["active"]["stage"], "awaiting_exits");
  EXPECT_EQ(reply["active"]["detail"], "等待 1 个受共享登录影响的本机 agy 会话退出后，再打开官方换登终端。");
  const auto events = app_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], reply);
}

}  // namespace
}  // namespace kovra::account_switch

/*
 * Checks the parts of account switching that work on a store's state: the saved file, the
 * comparison of emails, the guards and the snapshot. The file tests compare fixture_state() with
 * kFixture in both directions, then feed altered copies of that text to the parser. The guard
 * tests put a record and recoveries into a store and ask whether a tab may start a terminal or
 * take input. The snapshot test uses the same fixture state, so kFixture and fixture_state() have
 * to be changed together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account_switch/guards.hpp"
#include "account_switch/records.hpp"
#include "account_switch/snapshot.hpp"
#include "account_switch/store.hpp"
#include "support/temp_dir.hpp"

namespace kovra::account_switch {
namespace {

using Stage = SwitchStage;

// The exact bytes the writer must give: two-space indents, a fixed key order, and no line feed at
// the end. Optional fields without a value are left out, as worktreePath is in the recoveries'
// sources, but a recovery's pauseReason is written as null. Recoveries are listed by tab id. Other
// tests search this text for fragments, so a change of spacing here breaks their replacements as
// well.
const std::string kFixture = R"({
  "schemaVersion": 2,
  "record": {
    "id": "0b7e3f5c-2a41-4c8e-9d1f-6a2b3c4d5e6f",
    "mode": "handoff",
    "stage": "paused",
    "targetAccount": "Target@Example.com",
    "forceRelogin": true,
    "reusedExistingLogin": false,
    "source": {
      "tabId": "tab-src",
      "projectPath": "/home/u/项目",
      "worktreePath": "/home/u/项目/.wt/a",
      "worktreeBranch": "feat/a",
      "sessionId": "sess-1",
      "title": "修复 \"登录\"",
      "args": [
        "--model",
        "x"
      ],
      "addDirs": [],
      "queuedItems": [
        {
          "text": "继续",
          "sendAt": 1700000000500
        },
        {
          "text": "next"
        }
      ],
      "inFlightText": "半句",
      "inFlightItems": [
        "a"
      ],
      "sourceAccount": "old@example.com"
    },
    "queuePaused": true,
    "loginTerminalOpened": true,
    "loginTabId": "tab-login",
    "loginPtyGen": 7,
    "loginExitCode": 0,
    "resumeTabId": "tab-src",
    "resumePtyGen": 9,
    "resumeExitCode": -1,
    "observedEmail": "target@example.com",
    "observedSessionId": "sess-1",
    "observedState": "idle",
    "loginMayHaveChanged": true,
    "pausedFromStage": "resuming",
    "priorPauseReason": "restart",
    "logoutDone": true,
    "loginProbing": false,
    "vaultSwitchInFlight": false,
    "vaultError": "e",
    "vaultOutcome": "rolled_back",
    "detail": "已暂停",
    "createdAtMs": 1700000000000,
    "updatedAtMs": 1700000000999
  },
  "recoveries": {
    "tab-a": {
      "id": "r-a",
      "source": {
        "tabId": "tab-a",
        "projectPath": "/p",
        "sessionId": "s",
        "title": "t",
        "args": [],
        "addDirs": [],
        "queuedItems": []
      },
      "targetAccount": "",
      "pauseReason": null
    },
    "tab-b": {
      "id": "r-b",
      "source": {
        "tabId": "tab-b",
        "projectPath": "/p",
        "sessionId": "s",
        "title": "t",
        "args": [],
        "addDirs": [],
        "queuedItems": []
      },
      "targetAccount": "x@y",
      "pauseReason": "canceled"
    }
  }
})";

// Sets just the four text fields; the lists stay empty and the optional fields unset, which
// matches the short sources of the recoveries in kFixture.
AccountSwitchSource plain_source(const std::string& tab) {
  AccountSwitchSource s;
  s.tabId = tab;
  s.projectPath = "/p";
  s.sessionId = "s";
  s.title = "t";
  return s;
}

// The state that kFixture spells out. reusedExistingLogin, loginProbing and vaultSwitchInFlight
// are not set here because their default, false, is what the text holds.
AccountSwitchState fixture_state() {
  AccountSwitchRecord r;
  r.id = "0b7e3f5c-2a41-4c8e-9d1f-6a2b3c4d5e6f";
  r.mode = SwitchMode::Handoff;
  r.stage = Stage::Paused;
  r.targetAccount = "Target@Example.com";
  r.forceRelogin = true;
  AccountSwitchSource s;
  s.tabId = "tab-src";
  s.projectPath = "/home/u/项目";
  s.worktreePath = "/home/u/项目/.wt/a";
  s.worktreeBranch = "feat/a";
  s.sessionId = "sess-1";
  s.title = "修复 \"登录\"";
  s.args = {"--model", "x"};
  // The first item has a send time and the second none, so both the presence and the absence of
  // sendAt are covered.
  s.queuedItems = {{"继续", 1700000000500}, {"next", std::nullopt}};
  s.inFlightText = "半句";
  s.inFlightItems = {"a"};
  s.sourceAccount = "old@example.com";
  r.source = s;
  r.queuePaused = true;
  r.loginTerminalOpened = true;
  r.loginTabId = "tab-login";
  r.loginPtyGen = 7;
  // Zero is a value, not the absence of one: the key must appear in the file as 0.
  r.loginExitCode = 0;
  r.resumeTabId = "tab-src";
  r.resumePtyGen = 9;
  r.resumeExitCode = -1;
  r.observedEmail = "target@example.com";
  r.observedSessionId = "sess-1";
  r.observedState = "idle";
  r.loginMayHaveChanged = true;
  r.pausedFromStage = Stage::Resuming;
  r.priorPauseReason = PauseReason::Restart;
  r.logoutDone = true;
  r.vaultError = "e";
  r.vaultOutcome = "rolled_back";
  r.detail = "已暂停";
  r.createdAtMs = 1700000000000;
  r.updatedAtMs = 1700000000999;
  AccountSwitchState state;
  state.record = r;
  // Inserted out of order: the file lists them by tab id.
  state.recoveries["tab-b"] = QueueRecovery{"r-b", plain_source("tab-b"), "x@y", PauseReason::Canceled};
  // No reason and an empty target account: the text must show null and "", not drop the keys.
  state.recoveries["tab-a"] = QueueRecovery{"r-a", plain_source("tab-a"), "", std::nullopt};
  return state;
}

TEST(AccountSwitchFile, WritesFixtureByteExactAndReadsItBack) {
  test::TempDir dir;
  AccountSwitchStore store(dir.path());
  EXPECT_EQ(store.switch_file(), dir / "account-switch.json");
  const AccountSwitchState state = fixture_state();
  // Writing is compared byte for byte, so key order and spacing count; the reading below is
  // compared by value with persisted_form(state), the part of the state that goes to disk.
  ASSERT_TRUE(record_to_json(store.switch_file(), state));
  EXPECT_EQ(test::read_file(store.switch_file()), kFixture);

  auto parsed = parse_switch_file(kFixture);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, persisted_form(state));
}

TEST(AccountSwitchFile, EmptyStateAndBareRecord) {
  test::TempDir dir;
  // A state without a record still writes the record key, as null. A record with just id and
  // detail then shows which fields are always written, with their defaults (login_only,
  // awaiting_exits, false, 0), and that unset optional ones such as loginTabId leave no key.
  AccountSwitchState state;
  ASSERT_TRUE(record_to_json(dir / "a.json", state));
  EXPECT_EQ(test::read_file(dir / "a.json"), "{\n  \"schemaVersion\": 2,\n  \"record\": null,\n  \"recoveries\": {}\n}");

  AccountSwitchRecord r;
  r.id = "i";
  r.detail = "d";
  state.record = r;
  ASSERT_TRUE(record_to_json(dir / "a.json", state));
  const std::string text = test::read_file(dir / "a.json");
  EXPECT_EQ(text,
            "{\n  \"schemaVersion\": 2,\n  \"record\": {\n    \"id\": \"i\",\n    \"mode\": \"login_only\",\n"
            "    \"stage\": \"awaiting_exits\",\n    \"targetAccount\": \"\",\n    \"forceRelogin\": false,\n"
            "    \"reusedExistingLogin\": false,\n    \"queuePaused\": false,\n    \"loginTerminalOpened\": false,\n"
            "    \"loginMayHaveChanged\": false,\n    \"logoutDone\": false,\n    \"loginProbing\": false,\n"
            "    \"vaultSwitchInFlight\": false,\n    \"detail\": \"d\",\n    \"createdAtMs\": 0,\n"
            "    \"updatedAtMs\": 0\n  },\n  \"recoveries\": {}\n}");
  // Reading the bare record back must restore the same value, so the keys left out have to come
  // back as unset.
  auto back = parse_switch_file(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->record, state.record);
}

// Replaces the first match only, which decides what a case alters when a key occurs more than
// once. The check catches a fragment that is no longer in the fixture.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(AccountSwitchFile, StrictReading) {
  // Unknown keys are accepted at three depths, and the record key may be missing. A missing
  // required field, an enum name in the wrong case or unknown, a number given as a string, a
  // repeated known field, text after the object and another schema number each make the whole file
  // unreadable.
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"extra keys anywhere", replace(replace(replace(kFixture, "\"schemaVersion\": 2,", "\"schemaVersion\": 2, \"x\": [1],"),
                                              "\"detail\": \"已暂停\",", "\"detail\": \"已暂停\", \"pauseReason\": \"restart\","),
                                      "\"tabId\": \"tab-src\",", "\"tabId\": \"tab-src\", \"more\": {},"),
       true},
      {"missing detail", replace(kFixture, "\"detail\": \"已暂停\",", ""), false},
      {"missing updatedAtMs", replace(kFixture, ",\n    \"updatedAtMs\": 1700000000999", ""), false},
      {"recovery without targetAccount", replace(kFixture, "\"targetAccount\": \"x@y\",", ""), false},
      {"capitalised stage", replace(kFixture, "\"stage\": \"paused\"", "\"stage\": \"Paused\""), false},
      {"unknown reason", replace(kFixture, "\"pauseReason\": \"canceled\"", "\"pauseReason\": \"later\""), false},
      {"wrong type", replace(kFixture, "\"loginPtyGen\": 7", "\"loginPtyGen\": \"7\""), false},
      {"key twice", replace(kFixture, "\"loginPtyGen\": 7,", "\"loginPtyGen\": 7, \"loginPtyGen\": 8,"), false},
      {"text after the object", kFixture + " x", false},
      {"schema 3", replace(kFixture, "\"schemaVersion\": 2", "\"schemaVersion\": 3"), false},
      {"no record key", "{\"schemaVersion\": 2}", true},
  };
  for (const Case& c : cases) {
    auto parsed = parse_switch_file(c.text);
    // On a mismatch the message names the case and, if parsing failed, adds the parser's own
    // error.
    EXPECT_EQ(parsed.has_value(), c.readable) << c.name << (parsed ? "" : ": " + parsed.error());
  }
  // A recovery without pauseReason reads as none; a tab named twice keeps the later entry.
  auto twice = parse_switch_file(
      R"({"schemaVersion":2,"record":null,"recoveries":{)"
      R"("t":{"id":"1","source":{"tabId":"t","projectPath":"p","sessionId":"s","title":"x"},"targetAccount":"","pauseReason":"restart"},)"
      R"("t":{"id":"2","source":{"tabId":"t","projectPath":"p","sessionId":"s","title":"x"},"targetAccount":""}}})");
  // Both sources leave out args, addDirs and queuedItems, so reading must accept their absence,
  // although the writer puts them out as empty lists.
  ASSERT_TRUE(twice) << twice.error();
  ASSERT_EQ(twice->recoveries.size(), 1u);
  // The second entry replaces the first as a whole: its missing pauseReason does not fall back to
  // the "restart" of the first.
  EXPECT_EQ(twice->recoveries.at("t").id, "2");
  EXPECT_FALSE(twice->recoveries.at("t").pauseReason);
}

TEST(AccountSwitchEmail, SameEmail) {
  // Two unknown accounts do not count as the same one, although the strings are equal.
  EXPECT_FALSE(same_email("", ""));
  EXPECT_TRUE(same_email("A.B@Example.COM", "a.b@example.com"));
  EXPECT_FALSE(same_email("a@b.c", "a@b.cd"));
  // Case is folded for ASCII letters only, so Ä and ä stay different.
  EXPECT_FALSE(same_email("Ä@x", "ä@x"));
}

// --- guards ------------------------------------------------------------------

enum class Kind { LoginTerminal, LoginTabPlain, ResumeTab, OtherTab, Remote };

// Tries ten situations, no record and nine stages, against five kinds of tab. The expected texts
// are written out here in full instead of being taken from launch_refusal_text, so a change of
// wording shows up as a failure.
TEST(AccountSwitchGuards, SpawnMatrix) {
  const std::string prefix = "本机 agy 账号切换进行中（当前阶段：";
  const std::string entry =
      "。入口：「agy 账号」面板（侧栏「账号配额」中的「切换 agy 账号」，或会话菜单「返回账号切换面板」）。";
  // Each active stage with its expected label and next step.
  struct Row {
    // Without a stage, no record is put into the store at all, which is not the same as a record
    // that has finished, though both expect the same answers.
    std::optional<Stage> stage;
    const char* label;
    const char* next;
  } rows[] = {
      {std::nullopt, "", ""},
      {Stage::AwaitingExits, "等待会话退出",
       "先结束受影响的本机 agy 会话（在各会话执行 /exit，保留标签），或在面板取消切换"},
      {Stage::AwaitingLogin, "登录",
       "在面板点「打开换登终端」并在浏览器完成官方登录，终端结束后会自动核验；也可在面板取消切换"},
      {Stage::Resuming, "恢复", "等待恢复进程完成身份、会话 ID 与输入就绪核验，或在面板查看进度、取消切换"},
      {Stage::Paused, "已暂停", "在面板核对本机登录后继续，或取消切换"},
      {Stage::IdentityMismatch, "身份不符", "在面板重新打开换登终端登录目标账号，或取消切换"},
      {Stage::IdentityUnverified, "身份未确认", "在面板点「刷新登录状态」或重新打开换登终端，也可取消切换"},
      {Stage::SessionInaccessible, "会话不可访问", "在面板选择回原账号继续，或核对交接摘要后开启新会话"},
      {Stage::Completed, "", ""},
      {Stage::Canceled, "", ""},
  };
  // stage x tab kind -> expected: "" allowed, "S" the stage text, "U" unauthorised.
  const char* matrix[][5] = {
      //  login term, login plain, resume, other, remote
      {"U", "", "", "", ""},    // no record
      {"S", "S", "S", "S", ""},  // awaiting_exits
      {"", "S", "S", "S", ""},   // awaiting_login
      {"S", "S", "", "S", ""},   // resuming
      {"S", "S", "S", "S", ""},  // paused
      {"S", "S", "S", "S", ""},  // identity_mismatch
      {"S", "S", "S", "S", ""},  // identity_unverified
      {"S", "S", "S", "S", ""},  // session_inaccessible
      {"U", "", "", "", ""},     // completed
      {"U", "", "", "", ""},     // canceled
  };
  test::TempDir dir;
  AccountSwitchStore store(dir.path());
  // The same index picks the row and its line in the matrix, so the two tables must keep the same
  // order.
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    store.with_state([&](AccountSwitchState& s) {
      // Starts each row from an empty state, so no record is left over from the row before. The
      // terminal generations stay unset, which is why the login terminal and the resume tab may
      // start in their own stage.
      s = {};
      if (row.stage) {
        AccountSwitchRecord r;
        r.stage = *row.stage;
        r.loginTabId = "login";
        r.resumeTabId = "src";
        r.source = plain_source("src");
        s.record = r;
      }
    });
    for (int k = 0; k < 5; ++k) {
      const Kind kind = static_cast<Kind>(k);
      // The column number is the value of Kind, so the order of the enumerators must match the
      // columns.
      const std::string code = matrix[i][k];
      std::string expected;
      if (code == "U") expected = kLaunchUnauthorizedText;
      // For example, row 2 (awaiting_login) with column 1 is "S": the same tab "login" that may
      // start as the login terminal in column 0 is refused as a plain start, with a text that
      // names the stage 登录 and its next step.
      if (code == "S") expected = prefix + row.label + "），已暂缓启动其他本机会话。下一步：" + row.next + entry;
      // Both login kinds use tab "login" and differ just in the flag passed to the guard; a remote
      // start uses "other", so its permission comes from the remote flag and not from the tab.
      const std::string tab = kind == Kind::LoginTerminal || kind == Kind::LoginTabPlain ? "login"
                              : kind == Kind::ResumeTab                                 ? "src"
                                                                                        : "other";
      const Status got = pty_spawn_guard(store, tab, kind == Kind::LoginTerminal, kind == Kind::Remote);
      // An allowed start is compared as an empty string, which lets one comparison cover
      // permission, refusal and the exact wording.
      EXPECT_EQ(got ? std::string() : got.error(), expected) << "row " << i << " kind " << k;
    }
  }
}

TEST(AccountSwitchGuards, DesignatedTabsStartOnceAndVaultSwitchRefusesAll) {
  test::TempDir dir;
  AccountSwitchStore store(dir.path());
  AccountSwitchRecord r;
  r.stage = Stage::AwaitingLogin;
  r.loginTabId = "login";
  // A generation already set means the login terminal has been started. The matrix above allows
  // this tab in this stage without one, so the refusal below comes from the 3.
  r.loginPtyGen = 3;
  store.with_state([&](AccountSwitchState& s) { s.record = r; });
  EXPECT_EQ(pty_spawn_guard(store, "login", true, false).error(), launch_refusal_text(Stage::AwaitingLogin));

  r.stage = Stage::Resuming;
  r.resumeTabId = "src";
  // The same rule for the resume tab: src may start while resuming until it has a generation.
  r.resumePtyGen = 4;
  store.with_state([&](AccountSwitchState& s) { s.record = r; });
  EXPECT_EQ(pty_spawn_guard(store, "src", false, false).error(), launch_refusal_text(Stage::Resuming));

  // While a vault switch is in flight its refusal comes before the other rules: it stops remote
  // starts, which the matrix allows in all stages, and holds even when the record is already
  // completed.
  for (Stage stage : {Stage::Resuming, Stage::Completed}) {
    r.stage = stage;
    r.vaultSwitchInFlight = true;
    store.with_state([&](AccountSwitchState& s) { s.record = r; });
    for (bool remote : {false, true})
      EXPECT_EQ(pty_spawn_guard(store, "other", false, remote).error(), kVaultSwitchingText);
    // tab_launch_allowed takes the state itself, so it is called inside with_state, and must give
    // the same refusal as the guard that is given the store.
    store.with_state([&](const AccountSwitchState& s) {
      EXPECT_EQ(tab_launch_allowed(s, "other", false).error(), kVaultSwitchingText);
    });
  }
}

TEST(AccountSwitchGuards, HeldRecoveryAndAppInput) {
  // Input and launch are judged apart, so they can differ. With a reused login another tab may go
  // on taking input while its launch is refused. The source tab during resuming is the reverse: it
  // may launch, being the resume tab, but its input is held because the queue is paused. After the
  // switch, a recovery with a reason blocks both for its own tab and leaves other tabs alone.
  struct Case {
    const char* name;
    std::optional<Stage> stage;
    bool reused, queue_paused;
    std::optional<PauseReason> reason;  // of the recovery of tab "src"
    const char* tab;
    bool input_held, launch_refused;
  } cases[] = {
      {"no record, unpaused recovery", std::nullopt, false, false, std::nullopt, "src", false, false},
      {"canceled recovery after the switch", Stage::Canceled, false, false, PauseReason::Canceled, "src", true, true},
      {"other tab after the switch", Stage::Canceled, false, false, PauseReason::Canceled, "other", false, false},
      {"completed record", Stage::Completed, false, false, std::nullopt, "other", false, false},
      {"active switch holds all input", Stage::AwaitingExits, false, false, std::nullopt, "other", true, true},
      {"reused login: other tab passes", Stage::AwaitingLogin, true, false, std::nullopt, "other", false, true},
      {"reused login: login tab held", Stage::AwaitingLogin, true, false, std::nullopt, "login", true, true},
      {"reused login: paused source held", Stage::Resuming, true, true, std::nullopt, "src", true, false},
      {"finished, queue still paused", Stage::Completed, false, true, std::nullopt, "src", true, false},
  };
  test::TempDir dir;
  AccountSwitchStore store(dir.path());
  for (const Case& c : cases) {
    store.with_state([&](AccountSwitchState& s) {
      s = {};
      if (c.stage) {
        AccountSwitchRecord r;
        r.stage = *c.stage;
        r.reusedExistingLogin = c.reused;
        r.queuePaused = c.queue_paused;
        r.loginTabId = "login";
        r.resumeTabId = "src";
        r.source = plain_source("src");
        s.record = r;
      }
      // The recovery is there in all cases; without a reason it holds nothing back, as the first
      // case shows.
      s.recoveries["src"] = QueueRecovery{"r", plain_source("src"), "", c.reason};
    });
    // An error means the input is held, hence the negation in the comparison below.
    const Status input = app_input_held(store, c.tab);
    EXPECT_EQ(!input, c.input_held) << c.name;
    if (!input) {
      EXPECT_EQ(input.error(), kInputHeldText) << c.name;
    }
    // Asked as a local start that is not the login terminal, so even the "login" tab is refused in
    // its own stage.
    EXPECT_EQ(!pty_spawn_guard(store, c.tab, false, false), c.launch_refused) << c.name;
  }
}

TEST(AccountSwitchSnapshot, PausedTabsAndRevision) {
  test::TempDir dir;
  AccountSwitchStore store(dir.path());
  store.set_quota_fallback(false);
  store.with_state([&](AccountSwitchState& s) { s = fixture_state(); });
  const json::Json first = current_snapshot(store);
  const json::Json second = current_snapshot(store);
  // Taking a snapshot raises the revision by one, even with no change of state in between, so two
  // snapshots of a store can be put in order.
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(second["revision"], 2);
  // Source and resume tab are the same tab: listed once.
  EXPECT_EQ(first["pausedTabIds"], json::Json({"tab-b", "tab-src"}));
  // The fixture state has no host account; the snapshot still gives an object with empty values in
  // place of null.
  EXPECT_EQ(json::dump_compact(first["hostAccount"]), R"({"email":"","verifiedLive":false,"observedAtMs":0})");
  ASSERT_EQ(first["recoveries"].size(), 2u);
  // Recoveries are an object keyed by tab in the file but a list here, in tab id order, so index 0
  // is tab-a; its missing reason is null.
  EXPECT_EQ(first["recoveries"][0]["pauseReason"], nullptr);
  // The active switch has the same fields and values as the record in the file, so a field added
  // to one shows up in the other.
  EXPECT_EQ(first["active"], json::to_json(*json::parse(kFixture))["record"]);
}

}  // namespace
}  // namespace kovra::account_switch

/*
 * Checks what startup does with the account switch file a former process left behind. A test
 * writes the file into a temporary folder, calls restore_on_startup on a store over that folder,
 * then compares the state in memory with the bytes on disk. A result of nullopt means there was no
 * error to report. The cases cover a running switch, a paused one, a finished one, a version 1
 * file, files that cannot be loaded, no file or a blank one, and a save that fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "account_switch/records.hpp"
#include "account_switch/restore.hpp"
#include "account_switch/store.hpp"
#include "core/clock.hpp"
#include "support/temp_dir.hpp"

namespace kovra::account_switch {
namespace {

namespace fs = std::filesystem;
using Stage = SwitchStage;

std::string fixture(const std::string& name) {
  return test::read_file(fs::path(KOVRA_TEST_FIXTURES) / "accounts" / "fixtures" / "account-switch-restore" / name);
}

// Changes the first occurrence only. A missing `from` fails the test but returns the text as it
// was; without that check a changed fixture would quietly turn an edited case into an unedited
// one.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class Restore : public ::testing::Test {
 protected:
  // Declared before the store, which is built from its path; members are destroyed in reverse, so
  // the folder outlives the store.
  test::TempDir dir;
  AccountSwitchStore store{dir.path()};

  void put(const std::string& text) { test::write_file(store.switch_file(), text); }
  // Returns a copy, so the expectations run outside with_state on a state that no longer changes.
  AccountSwitchState state() const { return store.with_state([](AccountSwitchState& s) { return s; }); }
  // A file that does not parse fails the test and yields an empty value, so the caller's
  // comparison can still run without reading a missing result.
  PersistedAccountSwitchFile on_disk() const {
    auto parsed = parse_switch_file(test::read_file(store.switch_file()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : PersistedAccountSwitchFile{};
  }
};

TEST_F(Restore, RunningSwitchIsPausedAndOldProcessForgotten) {
  // Fills the memory first with things that belong to a running process: tracked sessions, tab
  // accounts, a busy login. The restore must clear these although the file says nothing of them,
  // while knownEmail has to survive.
  store.with_state([](AccountSwitchState& s) {
    s.hostAccount.emplace();
    s.hostAccount->email = "a@example.com";
    s.knownEmail = "a@example.com";
    s.trackedSessions["t"] = 3;
    s.tabAccounts["t"] = "a@example.com";
    s.identityEpoch = 7;
    s.loginBusy = true;
  });
  put(fixture("v2-awaiting-login.json"));
  const uint64_t before = core::now_ms();

  EXPECT_EQ(restore_on_startup(store), std::nullopt);

  AccountSwitchState s = state();
  EXPECT_FALSE(s.hostAccount);
  EXPECT_EQ(s.knownEmail, "a@example.com");
  EXPECT_TRUE(s.trackedSessions.empty());
  EXPECT_TRUE(s.tabAccounts.empty());
  // One more than the 7 set above: a restore moves the epoch on from its present value instead of
  // resetting it.
  EXPECT_EQ(s.identityEpoch, 8u);
  EXPECT_FALSE(s.loginBusy);
  EXPECT_GT(store.revision().load(), 0u);

  ASSERT_TRUE(s.record);
  const AccountSwitchRecord& r = *s.record;
  EXPECT_EQ(r.stage, Stage::Paused);
  EXPECT_EQ(r.pausedFromStage, Stage::AwaitingLogin);
  // From here on, what was tied to the old process is gone: terminal generations, observations and
  // the probing flag. The tab ids further down stay, so the switch can still name its tabs.
  EXPECT_FALSE(r.loginPtyGen);
  EXPECT_FALSE(r.resumePtyGen);
  EXPECT_FALSE(r.observedEmail);
  EXPECT_FALSE(r.observedSessionId);
  EXPECT_FALSE(r.observedState);
  EXPECT_FALSE(r.reusedExistingLogin);
  EXPECT_FALSE(r.loginProbing);
  EXPECT_TRUE(r.logoutDone);    // the login terminal was opened
  EXPECT_TRUE(r.queuePaused);   // handoff
  EXPECT_EQ(r.detail, kRestartDetail);
  EXPECT_GE(r.updatedAtMs, before);
  EXPECT_EQ(r.createdAtMs, 1700000000000u);
  // Left alone.
  EXPECT_EQ(r.loginTabId, "tab-login");
  EXPECT_EQ(r.resumeTabId, "tab-resume");
  EXPECT_TRUE(r.loginMayHaveChanged);
  EXPECT_TRUE(r.loginTerminalOpened);
  ASSERT_TRUE(r.source);
  EXPECT_EQ(r.source->queuedItems.size(), 1u);

  // A held queue with input waiting is marked; an empty one is not.
  EXPECT_EQ(s.recoveries.at("tab-busy").pauseReason, PauseReason::Restart);
  EXPECT_EQ(s.recoveries.at("tab-idle").pauseReason, std::nullopt);

  // The paused form must also have reached the disk, or another restart would find the switch
  // still running there.
  EXPECT_EQ(on_disk(), persisted_form(s));
}

// Pausing a switch twice must not lose the stage to return to: pausedFromStage stays Resuming
// instead of becoming Paused. In login_only mode the restore leaves queuePaused false, where the
// handoff case above ends with it true. The detail and the update time are renewed even so.
TEST_F(Restore, AlreadyPausedKeepsWhereItStoodAndLoginOnlyKeepsQueueFlag) {
  std::string text = fixture("v2-awaiting-login.json");
  text = replace(text, "\"stage\": \"awaiting_login\"", "\"stage\": \"paused\", \"pausedFromStage\": \"resuming\"");
  text = replace(text, "\"mode\": \"handoff\"", "\"mode\": \"login_only\"");
  put(text);
  EXPECT_EQ(restore_on_startup(store), std::nullopt);
  AccountSwitchState s = state();
  ASSERT_TRUE(s.record);
  EXPECT_EQ(s.record->stage, Stage::Paused);
  EXPECT_EQ(s.record->pausedFromStage, Stage::Resuming);
  EXPECT_FALSE(s.record->queuePaused);
  EXPECT_EQ(s.record->detail, kRestartDetail);
  EXPECT_GT(s.record->updatedAtMs, 1700000000500u);
  EXPECT_EQ(on_disk(), persisted_form(s));
}

// With vaultSwitchInFlight false nothing needs changing and the file must keep its exact bytes.
// With it true the flag is cleared and the file is written again, yet the stage and updatedAtMs
// (2) stay, since the switch itself had already ended.
TEST_F(Restore, FinishedSwitchIsRewrittenOnlyWhenSomethingChanged) {
  AccountSwitchRecord done;
  done.id = "d";
  done.stage = Stage::Completed;
  done.targetAccount = "b@example.com";
  done.detail = "完成";
  done.createdAtMs = 1;
  done.updatedAtMs = 2;
  for (bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight);
    done.vaultSwitchInFlight = in_flight;
    // Compact text: any rewrite changes the bytes.
    auto value = json::write(PersistedAccountSwitchFile{2, done, {}});
    ASSERT_TRUE(value);
    const std::string text = json::dump_compact(*value);
    put(text);
    // A new store for each round, so nothing restored in the round before is left in memory.
    AccountSwitchStore fresh{dir.path()};
    EXPECT_EQ(restore_on_startup(fresh), std::nullopt);
    auto record = fresh.with_state([](AccountSwitchState& s) { return s.record; });
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->vaultSwitchInFlight);
    EXPECT_EQ(record->stage, Stage::Completed);
    EXPECT_EQ(record->updatedAtMs, 2u);
    if (in_flight) {
      EXPECT_NE(test::read_file(fresh.switch_file()), text);
      // on_disk() goes through the fixture's own store, which lies over the same folder and so
      // reads the file `fresh` has just written.
      EXPECT_FALSE(on_disk().record->vaultSwitchInFlight);
    } else {
      EXPECT_EQ(test::read_file(fresh.switch_file()), text);
    }
  }
}

TEST_F(Restore, VersionOneIsMigrated) {
  // One version 1 fixture, edited into four situations. The pause reason follows from the stage,
  // the queue flag and the detail text: completed with the summary text gives NewSession; canceled
  // gives Canceled if the queue was held and Restart if input was merely waiting; a running stage
  // with a held queue gives Switching, and the record itself becomes Paused.
  struct Case {
    const char* name;
    std::string text;
    std::optional<PauseReason> reason;
    Stage stage;
  } cases[] = {
      {"completed with a handoff summary", fixture("v1-completed-handoff.json"), PauseReason::NewSession,
       Stage::Completed},
      {"canceled, queue held",
       replace(replace(replace(fixture("v1-completed-handoff.json"), "\"completed\"", "\"canceled\""),
                       "\"queuePaused\": false", "\"queuePaused\": true"),
               "交接摘要", "x"),
       PauseReason::Canceled, Stage::Canceled},
      {"canceled, queue not held but input waiting",
       replace(replace(fixture("v1-completed-handoff.json"), "\"completed\"", "\"canceled\""), "交接摘要", "x"),
       PauseReason::Restart, Stage::Canceled},
      {"running, queue held",
       replace(replace(fixture("v1-completed-handoff.json"), "\"completed\"", "\"awaiting_exits\""),
               "\"queuePaused\": false", "\"queuePaused\": true"),
       PauseReason::Switching, Stage::Paused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    AccountSwitchStore fresh{dir.path()};
    EXPECT_EQ(restore_on_startup(fresh), std::nullopt);
    AccountSwitchState s = fresh.with_state([](AccountSwitchState& st) { return st; });
    ASSERT_TRUE(s.record);
    EXPECT_EQ(s.record->stage, c.stage);
    ASSERT_TRUE(s.record->source);
    EXPECT_FALSE(s.record->source->sourceAccount);
    // Migration leaves one recovery, keyed by the source tab, with the same source as the record;
    // its reason is what differs between the cases.
    ASSERT_EQ(s.recoveries.size(), 1u);
    const QueueRecovery& q = s.recoveries.at("tab-old");
    EXPECT_EQ(q.id, "sw-1");
    EXPECT_EQ(q.targetAccount, "b@example.com");
    EXPECT_EQ(q.source, *s.record->source);
    EXPECT_EQ(q.pauseReason, c.reason);
    const std::string written = test::read_file(fresh.switch_file());
    // The file is saved in the new form at once, so the next start reads it as version 2.
    EXPECT_NE(written.find("\"schemaVersion\": 2"), std::string::npos);
    EXPECT_EQ(on_disk(), persisted_form(s));
  }
}

TEST_F(Restore, UnloadableFileIsKeptAsideAndStoreStartsEmpty) {
  const std::string v2 = fixture("v2-awaiting-login.json");
  // Four ways to be unloadable: a version too high, a version too low, JSON cut in half, and bytes
  // that are not UTF-8 inside a string. Each ends the same way, with the original bytes moved to
  // the side file.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"newer version", replace(v2, "\"schemaVersion\": 2", "\"schemaVersion\": 3")},
      {"version 0", replace(v2, "\"schemaVersion\": 2", "\"schemaVersion\": 0")},
      {"malformed", v2.substr(0, v2.size() / 2)},
      {"not UTF-8", replace(v2, "等待登录", "\xff\xfe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    AccountSwitchStore fresh{dir.path()};
    EXPECT_EQ(restore_on_startup(fresh), std::nullopt);
    AccountSwitchState s = fresh.with_state([](AccountSwitchState& st) { return st; });
    EXPECT_FALSE(s.record);
    EXPECT_TRUE(s.recoveries.empty());
    // The epoch moves from 0 to 1 even though nothing was loaded.
    EXPECT_EQ(s.identityEpoch, 1u);
    EXPECT_FALSE(fs::exists(fresh.switch_file()));
    EXPECT_EQ(test::read_file(dir / "account-switch.json.unreadable"), c.text);
    // Removed so that the next case finds the plain name free; otherwise its copy would be put
    // under a numbered name, as the end of this test shows.
    fs::remove(dir / "account-switch.json.unreadable");
  }
  // An earlier kept copy is not replaced; a later save leaves both alone.
  put("{");
  EXPECT_EQ(restore_on_startup(store), std::nullopt);
  put("[");
  EXPECT_EQ(restore_on_startup(store), std::nullopt);
  EXPECT_EQ(test::read_file(dir / "account-switch.json.unreadable"), "{");
  EXPECT_EQ(test::read_file(dir / "account-switch.json.unreadable-2"), "[");
  // Saving writes to the normal file name, so it cannot overwrite what was kept aside.
  ASSERT_TRUE(store.with_state([&](AccountSwitchState& s) { return record_to_json(store.switch_file(), s); }));
  EXPECT_EQ(test::read_file(dir / "account-switch.json.unreadable"), "{");
}

TEST_F(Restore, MissingOrBlankFileLoadsNothingAndIsNotTouched) {
  EXPECT_EQ(restore_on_startup(store), std::nullopt);
  EXPECT_FALSE(fs::exists(store.switch_file()));
  // Whitespace alone counts as no content, not as malformed JSON: the file stays in place and no
  // side copy appears.
  put(" \n\t");
  EXPECT_EQ(restore_on_startup(store), std::nullopt);
  EXPECT_EQ(test::read_file(store.switch_file()), " \n\t");
  EXPECT_FALSE(fs::exists(dir / "account-switch.json.unreadable"));
  AccountSwitchState s = state();
  EXPECT_FALSE(s.record);
  // Two restores ran on this store, one without a file and one with a blank file, and each added
  // one.
  EXPECT_EQ(s.identityEpoch, 2u);
}

TEST_F(Restore, FailedSaveIsReportedAndSwitchStaysPausedInMemory) {
  // Runs as root, so a read-only folder would not stop the write: the data
  // folder lies under a regular file instead.
  test::write_file(dir / "plain", "x");
  // A path below a regular file can be neither opened nor created, whatever the user's rights, so
  // saving is sure to fail here.
  AccountSwitchStore blocked{dir / "plain" / "data"};
  EXPECT_EQ(restore_on_startup(blocked), std::nullopt);  // nothing there to read

  auto parsed = parse_switch_file(fixture("v2-awaiting-login.json"));
  ASSERT_TRUE(parsed) << parsed.error();
  // Hands over the parsed file directly, since nothing can be loaded from the blocked folder. The
  // save error is returned as text, but the paused record must already be in memory, or the switch
  // would be lost for this run too.
  auto error = restore_loaded(blocked, std::move(*parsed));
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  auto record = blocked.with_state([](AccountSwitchState& s) { return s.record; });
  ASSERT_TRUE(record);
  EXPECT_EQ(record->stage, Stage::Paused);
  EXPECT_EQ(record->pausedFromStage, Stage::AwaitingLogin);
}

}  // namespace
}  // namespace kovra::account_switch

#include "account_switch/reconcile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_switch/journal.hpp"
#include "account_switch/records.hpp"
#include "accounts/swap_fixture.hpp"
#include "core/clock.hpp"

namespace kovra::account_switch {
namespace {

using swapfx::kOrigCred;
using swapfx::kTargetCred;
using swapfx::SwapWorld;
using VE = VaultError;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNeither = "钥匙串当前值既不是目标也不是原凭据，需人工处理；已保留备份与日志";
const std::string kUnreadable = "意图日志无法读取，已保留";
const std::string kSettled = "启动对账已自动处理上次未完成的凭据恢复。";

IntentJournal journal_of(std::optional<std::string> f0, JournalPhase phase = JournalPhase::NativeWritten) {
  return IntentJournal{1, phase, f0 ? std::optional<std::string>(sha256_hex(*f0)) : std::nullopt,
                       sha256_hex(kTargetCred), 1700000000};
}

// A world as a killed swap left it: backup F, a journal, keychain and mirror as given.
struct Leftover : SwapWorld {
  Leftover(std::optional<std::string> keychain, std::optional<std::string> f0 = kOrigCred) : SwapWorld(false) {
    creds->put("keychain", keychain);
    creds->put("mirror", kOrigCred);
    creds->put("backup", f0);
    put_journal(journal_of(f0));
    ops.clear();
    op_counts.clear();
    store.set_reconcile_notice("earlier notice");
  }
  uint64_t epoch() const {
    return store.with_state([](AccountSwitchState& s) { return s.identityEpoch; });
  }
};

TEST(Reconcile, WithoutVaultSupportNothingIsRead) {
  SwapWorld w;
  w.put_journal(journal_of(kOrigCred));
  w.creds->put("backup", kOrigCred);
  w.ops.clear();
  AccountSwitchStore unsupported(w.data, w.creds, false);
  reconcile_credentials(unsupported);
  EXPECT_TRUE(w.ops.empty());
  EXPECT_TRUE(fs::exists(unsupported.journal_file()));
  EXPECT_EQ(unsupported.reconcile_notice(), std::nullopt);
  EXPECT_EQ(w.creds->peek("backup"), kOrigCred);
}

TEST(Reconcile, NoJournalClearsALeftoverBackupThenProbes) {
  for (const bool filled : {true, false}) {
    SwapWorld w;
    if (filled) w.creds->put("backup", kOrigCred);
    w.store.set_reconcile_notice("earlier notice");
    w.ops.clear();
    reconcile_credentials(w.store);
    const std::vector<std::string> expected = filled ? std::vector<std::string>{"backup_read", "backup_clear", "probe"}
                                                     : std::vector<std::string>{"backup_read", "probe"};
    EXPECT_EQ(w.ops, expected);
    EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
    EXPECT_EQ(w.store.reconcile_notice(), std::nullopt);
    EXPECT_EQ(w.store.with_state([](AccountSwitchState& s) { return s.identityEpoch; }), 0u);
    EXPECT_FALSE(w.store.vault_busy());
  }
}

TEST(Reconcile, NoJournalIgnoresBackupFailures) {
  SwapWorld w;
  w.creds->put("backup", kOrigCred);
  w.creds->fail("backup_clear", VE::BackupClear);
  reconcile_credentials(w.store);
  EXPECT_EQ(w.store.reconcile_notice(), std::nullopt);
  EXPECT_EQ(w.creds->probes(), 1u);
}

TEST(Reconcile, KeychainAtTheTargetCompletesAndRewritesTheMirror) {
  Leftover w(kTargetCred);
  w.creds->put("mirror", kTargetCred);  // already right: written again all the same
  reconcile_credentials(w.store);
  EXPECT_EQ(w.store.reconcile_notice(), std::nullopt);
  EXPECT_EQ(w.ops, (std::vector<std::string>{"keychain_read", "mirror_write", "mirror_read", "backup_clear"}));
  EXPECT_EQ(w.creds->peek("mirror"), kTargetCred);
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  EXPECT_EQ(w.epoch(), 1u);
}

TEST(Reconcile, KeychainAtTheOriginalIsRestored) {
  Leftover w(kOrigCred);
  w.creds->put("mirror", kTargetCred);
  reconcile_credentials(w.store);
  EXPECT_EQ(w.store.reconcile_notice(), std::nullopt);
  EXPECT_EQ(w.creds->peek("mirror"), kOrigCred);
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  EXPECT_EQ(w.epoch(), 1u);
}

TEST(Reconcile, NoLoginBeforeAndNoneNowIsRestoredWithoutTouchingTheMirror) {
  Leftover w(std::nullopt, std::nullopt);
  w.creds->put("mirror", kTargetCred);
  reconcile_credentials(w.store);
  EXPECT_EQ(w.store.reconcile_notice(), std::nullopt);
  EXPECT_EQ(w.ops, (std::vector<std::string>{"keychain_read", "backup_clear"}));
  EXPECT_EQ(w.creds->peek("mirror"), kTargetCred);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  EXPECT_EQ(w.epoch(), 1u);
}

TEST(Reconcile, FailuresKeepJournalAndBackup) {
  struct Case {
    const char* name;
    std::optional<std::string> keychain;
    std::optional<std::string> f0;
    std::function<void(Leftover&)> arrange;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"keychain empty, login before", std::nullopt, kOrigCred, nullptr, kNeither},
      {"keychain holds a third login", "CRED-third", kOrigCred, nullptr, kNeither},
      {"third login, none before", "CRED-third", std::nullopt, nullptr, kNeither},
      {"empty journal file", kTargetCred, kOrigCred, [](Leftover& w) { test::write_file(w.store.journal_file(), ""); },
       kUnreadable},
      {"unknown phase", kTargetCred, kOrigCred,
       [](Leftover& w) {
         test::write_file(w.store.journal_file(),
                          R"({"version":1,"phase":"finished","target_sha256":"x","updated_at_unix":1})");
       },
       kUnreadable},
      {"journal is a folder", kTargetCred, kOrigCred,
       [](Leftover& w) {
         fs::remove(w.store.journal_file());
         fs::create_directories(w.store.journal_file());
       },
       kUnreadable},
      {"keychain read fails", kTargetCred, kOrigCred,
       [](Leftover& w) { w.creds->fail("keychain_read", VE::KeychainTimeout); }, "对账未完成：钥匙串操作超时"},
      {"keychain unsupported", kTargetCred, kOrigCred,
       [](Leftover& w) { w.creds->fail("keychain_read", VE::Unsupported); }, "当前平台暂不支持账号库"},
      {"mirror write fails", kTargetCred, kOrigCred,
       [](Leftover& w) { w.creds->fail("mirror_write", VE::MirrorWrite); }, "对账未完成：镜像文件写入失败"},
      {"mirror read fails", kTargetCred, kOrigCred, [](Leftover& w) { w.creds->fail("mirror_read", VE::MirrorRead); },
       "对账未完成：镜像文件读取失败"},
      {"mirror reads back absent", kTargetCred, kOrigCred,
       [](Leftover& w) {
         w.on_op = [&w](std::string_view op, int) {
           if (op == "mirror_read") w.creds->put("mirror", std::nullopt);
         };
       },
       "对账未完成：镜像文件读回与目标不一致"},
      {"mirror reads back different", kOrigCred, kOrigCred,
       [](Leftover& w) {
         w.on_op = [&w](std::string_view op, int) {
           if (op == "mirror_read") w.creds->put("mirror", kTargetCred);
         };
       },
       "对账未完成：镜像文件读回与目标不一致"},
      {"backup clear fails", kTargetCred, kOrigCred,
       [](Leftover& w) { w.creds->fail("backup_clear", VE::BackupClear); }, "对账未完成：切换备份清理失败"},
  };
  for (const auto& c : cases) {
    Leftover w(c.keychain, c.f0);
    if (c.arrange) c.arrange(w);
    const std::string journal_arranged =
        fs::is_regular_file(w.store.journal_file()) ? test::read_file(w.store.journal_file()) : std::string();
    reconcile_credentials(w.store);
    EXPECT_EQ(w.store.reconcile_notice(), c.notice) << c.name;
    EXPECT_TRUE(fs::exists(w.store.journal_file())) << c.name;
    if (fs::is_regular_file(w.store.journal_file())) {
      EXPECT_EQ(test::read_file(w.store.journal_file()), journal_arranged) << c.name;
    }
    EXPECT_EQ(w.creds->peek("backup"), c.f0) << c.name;
    EXPECT_EQ(w.epoch(), 0u) << c.name;
    EXPECT_FALSE(w.store.vault_busy()) << c.name;
  }
}

TEST(Reconcile, JournalThatCannotBeDeleted) {
  Leftover w(kTargetCred);
  w.on_op = [&](std::string_view op, int) {
    if (op == "backup_clear") {
      fs::remove(w.store.journal_file());
      fs::create_directories(w.store.journal_file() / "occupied");
    }
  };
  reconcile_credentials(w.store);
  EXPECT_EQ(w.store.reconcile_notice(), "对账未完成：意图日志清理失败");
  EXPECT_EQ(w.epoch(), 0u);
}

TEST(Reconcile, JournalWithAnAdditionalKeyIsReadNormally) {
  Leftover w(kTargetCred);
  test::write_file(w.store.journal_file(), R"({"version":1,"phase":"prepared","target_sha256":")" +
                                               sha256_hex(kTargetCred) + R"(","updated_at_unix":1,"host":"x"})");
  reconcile_credentials(w.store);
  EXPECT_EQ(w.store.reconcile_notice(), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
}

TEST(Reconcile, UpperCaseFingerprintDoesNotMatch) {
  Leftover w(kTargetCred);
  IntentJournal j = journal_of(kOrigCred);
  for (char& ch : j.target_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  w.put_journal(j);
  reconcile_credentials(w.store);
  EXPECT_EQ(w.store.reconcile_notice(), kNeither);
}

// --- the switch record left at "rollback_failed" ---------------------------

AccountSwitchRecord rollback_failed_record(bool in_flight) {
  AccountSwitchRecord r;
  r.id = "sw-1";
  r.stage = SwitchStage::Paused;
  r.targetAccount = "target@example.com";
  r.vaultSwitchInFlight = in_flight;
  r.vaultOutcome = "rollback_failed";
  r.vaultError = "回滚未完成";
  r.detail = "old detail";
  r.createdAtMs = 5;
  r.updatedAtMs = 6;
  return r;
}

void put_record(const AccountSwitchStore& store, const AccountSwitchRecord& r) {
  store.with_state([&](AccountSwitchState& s) { s.record = r; });
}

std::optional<AccountSwitchRecord> record_of(const AccountSwitchStore& store) {
  return store.with_state([](AccountSwitchState& s) { return s.record; });
}

TEST(ReconcileRecord, CleanStartSettlesARollbackFailedRecordWithoutNewIdentity) {
  SwapWorld w;
  put_record(w.store, rollback_failed_record(false));
  const uint64_t before = core::now_ms();
  reconcile_credentials(w.store);
  auto r = record_of(w.store);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vaultOutcome, std::nullopt);
  EXPECT_EQ(r->vaultError, std::nullopt);
  EXPECT_EQ(r->detail, kSettled);
  EXPECT_GE(r->updatedAtMs, before);
  EXPECT_EQ(w.store.with_state([](AccountSwitchState& s) { return s.identityEpoch; }), 0u);
  auto saved = parse_switch_file(test::read_file(w.store.switch_file()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->record, r);
}

TEST(ReconcileRecord, CompletedSettlesItAndCountsANewIdentity) {
  Leftover w(kTargetCred);
  put_record(w.store, rollback_failed_record(false));
  reconcile_credentials(w.store);
  EXPECT_EQ(record_of(w.store)->detail, kSettled);
  EXPECT_EQ(w.epoch(), 1u);
  EXPECT_TRUE(fs::exists(w.store.switch_file()));
}

TEST(ReconcileRecord, FailureLeavesItAlone) {
  Leftover w(std::nullopt);
  const AccountSwitchRecord r = rollback_failed_record(false);
  put_record(w.store, r);
  reconcile_credentials(w.store);
  EXPECT_EQ(w.store.reconcile_notice(), kNeither);
  EXPECT_EQ(record_of(w.store), r);
  EXPECT_FALSE(fs::exists(w.store.switch_file()));
}

TEST(ReconcileRecord, SwitchStillInFlightIsLeftAloneByEveryOutcome) {
  const AccountSwitchRecord r = rollback_failed_record(true);
  {
    SwapWorld clean;
    put_record(clean.store, r);
    reconcile_credentials(clean.store);
    EXPECT_EQ(record_of(clean.store), r);
  }
  {
    Leftover completed(kTargetCred);
    put_record(completed.store, r);
    reconcile_credentials(completed.store);
    EXPECT_EQ(record_of(completed.store), r);
    EXPECT_EQ(completed.epoch(), 1u);
    EXPECT_FALSE(fs::exists(completed.store.switch_file()));
  }
}

TEST(ReconcileRecord, OtherRecordsAreLeftAlone) {
  SwapWorld w;
  AccountSwitchRecord r = rollback_failed_record(false);
  r.vaultOutcome = "rolled_back";
  put_record(w.store, r);
  reconcile_credentials(w.store);
  EXPECT_EQ(record_of(w.store), r);
  EXPECT_FALSE(fs::exists(w.store.switch_file()));
}

// --- threads ---------------------------------------------------------------

TEST(ReconcileBusy, WaitsForTheVaultOperationThatHoldsTheFlag) {
  Leftover w(kTargetCred);
  auto held = VaultBusyGuard::try_take(w.store);
  ASSERT_TRUE(held);
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    reconcile_credentials(w.store);
    finished = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(w.ops.empty());  // nothing touched while another holds the flag
  held.reset();
  runner.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  EXPECT_FALSE(w.store.vault_busy());
}

TEST(ReconcileBusy, StartReconciliationRunsOnAThreadOfItsOwn) {
  Leftover w(kOrigCred);
  std::atomic<bool> other_thread{false};
  const auto caller = std::this_thread::get_id();
  w.on_op = [&](std::string_view, int) {
    if (std::this_thread::get_id() != caller) other_thread = true;
  };
  start_reconciliation(w.store);
  // Finished once the notice is cleared and the flag released.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((w.store.reconcile_notice() || w.store.vault_busy() || fs::exists(w.store.journal_file())) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Wait for the thread to let go of the flag before the world goes away.
  auto guard = VaultBusyGuard::wait_take(w.store, 10ms);
  EXPECT_EQ(w.store.reconcile_notice(), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  EXPECT_TRUE(other_thread);
}

}  // namespace
}  // namespace kovra::account_switch

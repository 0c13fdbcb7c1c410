#include "account_switch/swap.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account_switch/journal.hpp"
#include "account_switch/reconcile.hpp"
#include "account_switch/vault_index.hpp"
#include "accounts/swap_fixture.hpp"
#include "core/clock.hpp"

namespace kovra::account_switch {
namespace {

using swapfx::kOrigCred;
using swapfx::kOrigEmail;
using swapfx::kTargetCred;
using swapfx::kTargetEmail;
using swapfx::SwapWorld;
using VE = VaultError;
namespace fs = std::filesystem;

SwapOutcome swap(SwapWorld& w, std::string_view email = "target@example.com") {
  return swap_credentials(w.store, email, w.agy.string());
}

void expect_outcome(const SwapOutcome& got, SwapKind kind, const std::string& reason) {
  EXPECT_EQ(got.kind, kind) << outcome_text(got);
  EXPECT_EQ(got.reason, reason);
}

TEST(Swap, SwitchesKeychainAndMirrorThenClearsBackupAndJournal) {
  SwapWorld w;
  const SwapOutcome out = swap(w);
  ASSERT_EQ(out.kind, SwapKind::Switched) << outcome_text(out);
  EXPECT_EQ(out.email, "target@example.com");  // as agy reported it, letter case aside
  EXPECT_FALSE(out.cleanupFailed);
  EXPECT_EQ(w.creds->peek("keychain"), kTargetCred);
  EXPECT_EQ(w.creds->peek("mirror"), kTargetCred);
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  EXPECT_EQ(w.tools.records("agy").size(), 2u);
  EXPECT_EQ(w.creds->peek_vault(kTargetEmail), kTargetCred);
  EXPECT_EQ(w.creds->peek_vault(kOrigEmail), kOrigCred);
  EXPECT_TRUE(w.files_with_credentials().empty());
  EXPECT_EQ(outcome_text(out), "");
}

TEST(Swap, JournalRecordsEachPhaseByFingerprintsOnly) {
  SwapWorld w;
  std::vector<std::optional<IntentJournal>> seen;
  w.on_op = [&](std::string_view op, int) {
    if (op == "keychain_write" || op == "mirror_write" || op == "backup_clear") seen.push_back(w.journal());
    EXPECT_TRUE(w.files_with_credentials().empty()) << op;
  };
  ASSERT_EQ(swap(w).kind, SwapKind::Switched);
  ASSERT_EQ(seen.size(), 3u);
  const JournalPhase phases[] = {JournalPhase::Prepared, JournalPhase::NativeWritten, JournalPhase::MirrorWritten};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(seen[i]) << i;
    EXPECT_EQ(seen[i]->phase, phases[i]);
    EXPECT_EQ(seen[i]->version, 1u);
    EXPECT_EQ(seen[i]->f0_sha256, sha256_hex(kOrigCred));
    EXPECT_EQ(seen[i]->target_sha256, sha256_hex(kTargetCred));
    EXPECT_GT(seen[i]->updated_at_unix, 1600000000u);
  }
}

TEST(Swap, WithoutALiveLoginTheJournalHasNoOriginal) {
  SwapWorld w(false);
  std::optional<IntentJournal> prepared;
  w.on_op = [&](std::string_view op, int) {
    if (op == "keychain_write") prepared = w.journal();
  };
  const SwapOutcome out = swap(w);
  ASSERT_EQ(out.kind, SwapKind::Switched) << outcome_text(out);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->f0_sha256, std::nullopt);
  EXPECT_EQ(w.count("backup_write"), 0);
  EXPECT_EQ(w.count("backup_clear"), 0);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  EXPECT_EQ(w.creds->peek("mirror"), kTargetCred);
}

TEST(Swap, AbortsBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string email;
    std::function<void(SwapWorld&)> arrange;
    SwapKind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not in the index", "nobody@example.com", nullptr, SwapKind::Aborted, "账号库中没有该账号"},
      {"index unreadable", "target@example.com",
       [](SwapWorld& w) { test::write_file(w.store.vault_index_file(), "{"); }, SwapKind::Aborted,
       "账号库索引无法读取"},
      {"no saved copy", "target@example.com", [](SwapWorld& w) { w.creds->put_vault(kTargetEmail, std::nullopt); },
       SwapKind::Aborted, "账号库中缺少该账号的凭据快照，请重新保存"},
      {"vault read fails", "target@example.com", [](SwapWorld& w) { w.creds->fail("vault_read", VE::VaultRead); },
       SwapKind::Aborted, "账号库读取失败"},
      {"vault unsupported", "target@example.com", [](SwapWorld& w) { w.creds->fail("vault_read", VE::Unsupported); },
       SwapKind::Unsupported, ""},
      {"keychain read fails", "target@example.com",
       [](SwapWorld& w) { w.creds->fail("keychain_read", VE::KeychainTimeout); }, SwapKind::Aborted, "钥匙串操作超时"},
      {"keychain unsupported", "target@example.com",
       [](SwapWorld& w) { w.creds->fail("keychain_read", VE::Unsupported); }, SwapKind::Unsupported, ""},
      {"backup write fails", "target@example.com", [](SwapWorld& w) { w.creds->fail("backup_write", VE::BackupWrite); },
       SwapKind::Aborted, "切换备份写入失败"},
      {"backup unsupported", "target@example.com", [](SwapWorld& w) { w.creds->fail("backup_write", VE::Unsupported); },
       SwapKind::Unsupported, ""},
  };
  for (const auto& c : cases) {
    SwapWorld w;
    if (c.arrange) c.arrange(w);
    expect_outcome(swap(w, c.email), c.kind, c.reason);
    EXPECT_EQ(w.creds->peek("keychain"), kOrigCred) << c.name;
    EXPECT_EQ(w.creds->peek("mirror"), kOrigCred) << c.name;
    EXPECT_EQ(w.creds->peek("backup"), std::nullopt) << c.name;
    EXPECT_FALSE(fs::exists(w.store.journal_file())) << c.name;
    EXPECT_EQ(w.count("keychain_write") + w.count("mirror_write"), 0) << c.name;
  }
}

TEST(Swap, OutcomeTexts) {
  const std::vector<std::pair<SwapOutcome, std::string>> cases = {
      {{SwapKind::Aborted, {}, false, "账号库中没有该账号"}, "切换已中止，登录凭据未改动：账号库中没有该账号"},
      {{SwapKind::RolledBack, {}, false, "镜像文件写入失败"}, "切换失败，已恢复原登录：镜像文件写入失败"},
      {{SwapKind::NeedsLogin, {}, false, {}}, "原凭据不存在，需重新登录"},
      {{SwapKind::RollbackFailed, {}, false, "镜像文件恢复失败"},
       "回滚未完成，需人工处理：镜像文件恢复失败；已保留备份与日志"},
      {{SwapKind::Unsupported, {}, false, {}}, "当前平台暂不支持账号库"},
      {{SwapKind::Switched, "a@b", false, {}}, ""},
  };
  for (const auto& [outcome, text] : cases) EXPECT_EQ(outcome_text(outcome), text);
}

TEST(Swap, BackupWriteFailureClearsTheSlot) {
  SwapWorld w;
  w.creds->fail("backup_write", VE::BackupWrite);
  (void)swap(w);
  EXPECT_EQ(w.count("backup_clear"), 1);
}

TEST(Swap, OutdatedCopyOfTheLiveAccountIsRenewedEvenWhenTheSwapAborts) {
  SwapWorld w;
  w.creds->put_vault(kOrigEmail, "CRED-orig-outdated");
  w.creds->put_vault(kTargetEmail, std::nullopt);
  const uint64_t before = core::now_ms();
  expect_outcome(swap(w), SwapKind::Aborted, "账号库中缺少该账号的凭据快照，请重新保存");
  EXPECT_EQ(w.creds->peek_vault(kOrigEmail), kOrigCred);
  auto index = account_index_read(w.store.vault_index_file());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->entries[0].fingerprintShort, fingerprint_short(kOrigCred));
  EXPECT_GE(index->entries[0].savedAtMs, before);
  EXPECT_EQ(index->entries[0].note, "note of orig@example.com");
  EXPECT_EQ(index->entries[1], SwapWorld::entry(kTargetEmail));  // untouched
}

TEST(Swap, UpToDateCopyOfTheLiveAccountIsLeftAlone) {
  SwapWorld w;
  ASSERT_EQ(swap(w).kind, SwapKind::Switched);
  EXPECT_EQ(w.count("vault_write"), 0);
  auto index = account_index_read(w.store.vault_index_file());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->entries[0], SwapWorld::entry(kOrigEmail));
}

TEST(Swap, KeychainChangedByAnotherProgramBeforeTheWrite) {
  SwapWorld w;
  w.on_op = [&](std::string_view op, int n) {
    // Reads: 1 in the refresh, 2 before the backup, 3 the re-check.
    if (op == "keychain_read" && n == 3) w.creds->put("keychain", "CRED-someone-else");
  };
  expect_outcome(swap(w), SwapKind::Aborted, "钥匙串已被其他程序改写");
  EXPECT_EQ(w.creds->peek("keychain"), "CRED-someone-else");
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  EXPECT_EQ(w.count("keychain_write"), 0);
}

TEST(Swap, RecheckFailureCleansUpBeforeAnyWrite) {
  SwapWorld w;
  w.on_op = [&](std::string_view op, int n) {
    if (op == "keychain_read" && n == 3) w.creds->fail("keychain_read", VE::KeychainRead);
  };
  expect_outcome(swap(w), SwapKind::Aborted, "钥匙串读取失败");
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
}

TEST(Swap, RecheckClearFailureKeepsTheJournal) {
  SwapWorld w;
  w.on_op = [&](std::string_view op, int n) {
    if (op == "keychain_read" && n == 3) w.creds->put("keychain", "CRED-someone-else");
  };
  w.creds->fail("backup_clear", VE::BackupClear);
  expect_outcome(swap(w), SwapKind::Aborted, "钥匙串已被其他程序改写");
  EXPECT_EQ(w.creds->peek("backup"), kOrigCred);
  EXPECT_TRUE(fs::exists(w.store.journal_file()));
}

TEST(Swap, JournalWriteFailureAbortsAndClearsTheBackup) {
  SwapWorld w;
  fs::create_directories(w.store.journal_file() / "occupied");
  expect_outcome(swap(w), SwapKind::Aborted, "意图日志写入失败");
  EXPECT_EQ(w.creds->peek("keychain"), kOrigCred);
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
  EXPECT_EQ(w.count("keychain_write"), 0);
}

TEST(Swap, FailuresAfterTheKeychainWriteRollBack) {
  struct Case {
    const char* name;
    std::function<void(SwapWorld&)> arrange;
    std::string reason;
    bool mirror_restored;
  };
  const std::vector<Case> cases = {
      {"keychain write fails", [](SwapWorld& w) { w.creds->fail("keychain_write", VE::KeychainWrite); },
       "钥匙串写入失败", false},
      {"keychain read-back fails",
       [](SwapWorld& w) {
         w.on_op = [&w](std::string_view op, int n) {
           if (op == "keychain_read") {
             if (n == 4) w.creds->fail("keychain_read", VE::KeychainTimeout);
             if (n == 5) w.creds->clear_failures();
           }
         };
       },
       "钥匙串操作超时", false},
      {"mirror read fails",
       [](SwapWorld& w) {
         w.on_op = [&w](std::string_view op, int n) {
           if (op == "mirror_read") {
             if (n == 1) w.creds->fail("mirror_read", VE::MirrorRead);
             if (n == 2) w.creds->clear_failures();
           }
         };
       },
       "镜像文件读取失败", true},
      {"mirror read-back differs",
       [](SwapWorld& w) {
         w.on_op = [&w](std::string_view op, int n) {
           if (op == "mirror_read" && n == 1) w.creds->put("mirror", "CRED-garbled");
         };
       },
       "镜像文件读回与目标不一致", true},
      {"agy cannot confirm", [](SwapWorld& w) { w.owners.erase(kTargetCred); }, "官方登录状态核验失败", true},
      {"agy names another account", [](SwapWorld& w) { w.owners[kTargetCred] = "other@example.com"; },
       "核验邮箱与目标账号不符", true},
  };
  for (const auto& c : cases) {
    SwapWorld w;
    c.arrange(w);
    expect_outcome(swap(w), SwapKind::RolledBack, c.reason);
    EXPECT_EQ(w.creds->peek("keychain"), kOrigCred) << c.name;
    EXPECT_EQ(w.creds->peek("mirror"), kOrigCred) << c.name;
    EXPECT_EQ(w.count("mirror_write"), c.mirror_restored ? 2 : 0) << c.name;
    EXPECT_EQ(w.creds->peek("backup"), std::nullopt) << c.name;
    EXPECT_FALSE(fs::exists(w.store.journal_file())) << c.name;
  }
}

TEST(Swap, KeychainThatStillHoldsTheOriginalAfterTheWriteIsNotRewritten) {
  SwapWorld w;
  // The write is swallowed: the keychain keeps F, the read-back differs.
  w.on_op = [&](std::string_view op, int) {
    if (op == "keychain_read" && w.count("keychain_write") == 1 && w.count("keychain_read") == 4)
      w.creds->put("keychain", kOrigCred);
  };
  expect_outcome(swap(w), SwapKind::RolledBack, "钥匙串读回与目标不一致");
  EXPECT_EQ(w.count("keychain_write"), 1);  // the rollback found F and wrote nothing
  EXPECT_EQ(w.count("mirror_write"), 0);
  EXPECT_EQ(w.creds->peek("keychain"), kOrigCred);
}

TEST(Swap, FailedMirrorWriteRestoresKeychainAndMirror) {
  SwapWorld w;
  w.on_op = [&](std::string_view op, int n) {
    if (op == "mirror_write") {
      if (n == 1) w.creds->fail("mirror_write", VE::MirrorWrite);
      if (n == 2) w.creds->clear_failures();
    }
  };
  expect_outcome(swap(w), SwapKind::RolledBack, "镜像文件写入失败");
  EXPECT_EQ(w.count("keychain_write"), 2);
  EXPECT_EQ(w.count("mirror_write"), 2);
  EXPECT_EQ(w.creds->peek("keychain"), kOrigCred);
  EXPECT_EQ(w.creds->peek("mirror"), kOrigCred);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
}

TEST(Swap, NoOriginalLoginMeansNeedsLoginAndTheJournalStays) {
  SwapWorld w(false);
  w.creds->fail("mirror_write", VE::MirrorWrite);
  const SwapOutcome out = swap(w);
  EXPECT_EQ(out.kind, SwapKind::NeedsLogin);
  EXPECT_EQ(outcome_text(out), "原凭据不存在，需重新登录");
  auto j = w.journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->phase, JournalPhase::NativeWritten);
  EXPECT_EQ(j->f0_sha256, std::nullopt);
  EXPECT_EQ(w.creds->peek("keychain"), kTargetCred);  // nothing to restore
}

TEST(Swap, RollbackFindsTheKeychainRewrittenByAnotherProgram) {
  SwapWorld w;
  w.creds->fail("mirror_write", VE::MirrorWrite);
  w.on_op = [&](std::string_view op, int n) {
    if (op == "keychain_read" && n == 5) w.creds->put("keychain", "CRED-someone-else");
  };
  const SwapOutcome out = swap(w);
  expect_outcome(out, SwapKind::RollbackFailed, "钥匙串已被其他程序改写，未覆盖");
  EXPECT_EQ(outcome_text(out), "回滚未完成，需人工处理：钥匙串已被其他程序改写，未覆盖；已保留备份与日志");
  EXPECT_EQ(w.count("mirror_write"), 1);  // the rollback never reached the mirror
  EXPECT_EQ(w.creds->peek("mirror"), kOrigCred);
  EXPECT_EQ(w.creds->peek("backup"), kOrigCred);
  EXPECT_TRUE(w.journal());
}

TEST(Swap, RollbackFailures) {
  struct Case {
    const char* name;
    std::function<void(SwapWorld&)> arrange;
    std::string reason;
  };
  // Every case fails the verification first: the rollback then starts at keychain read 5.
  const std::vector<Case> cases = {
      {"keychain unreadable",
       [](SwapWorld& w) {
         w.on_op = [&w](std::string_view op, int n) {
           if (op == "keychain_read" && n == 5) w.creds->fail("keychain_read", VE::KeychainRead);
         };
       },
       "钥匙串读取失败，无法确认当前状态"},
      {"keychain emptied",
       [](SwapWorld& w) {
         w.on_op = [&w](std::string_view op, int n) {
           if (op == "keychain_read" && n == 5) w.creds->put("keychain", std::nullopt);
         };
       },
       "钥匙串已被其他程序改写，未覆盖"},
      {"restoring write fails",
       [](SwapWorld& w) {
         w.on_op = [&w](std::string_view op, int n) {
           if (op == "keychain_write" && n == 2) w.creds->fail("keychain_write", VE::KeychainTimeout);
         };
       },
       "钥匙串操作超时"},
      {"restored keychain reads back wrong",
       [](SwapWorld& w) {
         w.on_op = [&w](std::string_view op, int n) {
           if (op == "keychain_read" && n == 6) w.creds->put("keychain", "CRED-garbled");
         };
       },
       "恢复后读回与原凭据不一致"},
      {"mirror restore fails",
       [](SwapWorld& w) {
         w.on_op = [&w](std::string_view op, int n) {
           if (op == "mirror_write" && n == 2) w.creds->fail("mirror_write", VE::MirrorWrite);
         };
       },
       "镜像文件恢复失败"},
      {"mirror reads back wrong after the restore",
       [](SwapWorld& w) {
         w.on_op = [&w](std::string_view op, int n) {
           if (op == "mirror_read" && n == 2) w.creds->put("mirror", "CRED-garbled");
         };
       },
       "镜像文件恢复失败"},
      {"mirror absent after the restore",
       [](SwapWorld& w) {
         w.on_op = [&w](std::string_view op, int n) {
           if (op == "mirror_read" && n == 2) w.creds->put("mirror", std::nullopt);
         };
       },
       "镜像文件恢复失败"},
  };
  for (const auto& c : cases) {
    SwapWorld w;
    w.owners[kTargetCred] = "other@example.com";
    c.arrange(w);
    expect_outcome(swap(w), SwapKind::RollbackFailed, c.reason);
    EXPECT_EQ(w.creds->peek("backup"), kOrigCred) << c.name;
    EXPECT_TRUE(w.journal()) << c.name;
    EXPECT_EQ(w.count("backup_clear"), 0) << c.name;
  }
}

TEST(Swap, SuccessWithAJournalThatCannotBeDeleted) {
  SwapWorld w;
  w.on_op = [&](std::string_view op, int) {
    if (op == "backup_clear") {
      fs::remove(w.store.journal_file());
      fs::create_directories(w.store.journal_file() / "occupied");
    }
  };
  const SwapOutcome out = swap(w);
  EXPECT_EQ(out.kind, SwapKind::Switched);
  EXPECT_TRUE(out.cleanupFailed);
}

TEST(Swap, SuccessWithABackupThatCannotBeCleared) {
  SwapWorld w;
  w.creds->fail("backup_clear", VE::BackupClear);
  const SwapOutcome out = swap(w);
  EXPECT_EQ(out.kind, SwapKind::Switched);
  EXPECT_TRUE(out.cleanupFailed);
  EXPECT_TRUE(w.journal());  // kept with the backup
}

TEST(Swap, InstalledStoreIsUnsupported) {
  SwapWorld w;
  AccountSwitchStore plain(w.data);
  const SwapOutcome out = swap_credentials(plain, "target@example.com", w.agy.string());
  EXPECT_EQ(out.kind, SwapKind::Unsupported);
  EXPECT_EQ(outcome_text(out), "当前平台暂不支持账号库");
  EXPECT_FALSE(fs::exists(plain.journal_file()));
}

TEST(Swap, ClearBackupThenJournal) {
  SwapWorld w;
  w.creds->put("backup", kOrigCred);
  w.put_journal(IntentJournal{1, JournalPhase::Prepared, std::nullopt, "t", 1});
  w.creds->fail("backup_clear", VE::BackupClear);
  clear_backup_then_journal(w.store);
  EXPECT_TRUE(fs::exists(w.store.journal_file()));
  w.creds->clear_failures();
  clear_backup_then_journal(w.store);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
}

// --- killed half-way -------------------------------------------------------

enum class Plan { Success, SuccessWithoutLogin, RollBack };

struct CrashRun {
  bool killed = false;
  int exit_code = -1;
};

// Runs the swap in a child that dies by SIGKILL just before credential
// operation number `kill_at`.
CrashRun run_child(SwapWorld& w, int kill_at) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int seen = 0;
    w.on_op = [&](std::string_view, int) {
      if (++seen == kill_at) ::raise(SIGKILL);
    };
    const SwapOutcome out = swap(w);
    ::_exit(static_cast<int>(out.kind));
  }
  CrashRun run;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

void check_after_restart(const SwapWorld& w, Plan plan, int kill_at) {
  SCOPED_TRACE(::testing::Message() << "killed before operation " << kill_at);
  // Never half a journal.
  auto journal = read_journal(w.store.journal_file());
  ASSERT_TRUE(journal) << journal.error();

  // The next start, on the same folder.
  auto creds = std::make_shared<test::FakeCredentialStore>(w.creds_dir);
  AccountSwitchStore restarted(w.data, creds, true);
  reconcile_credentials(restarted);

  const std::optional<std::string> original =
      plan == Plan::SuccessWithoutLogin ? std::nullopt : std::optional<std::string>(kOrigCred);
  const auto notice = restarted.reconcile_notice();
  const auto keychain = creds->peek("keychain");
  if (notice) {
    ADD_FAILURE() << "recovery notice: " << *notice;
    if (original) {
      EXPECT_EQ(creds->peek("backup"), original);
    }
    EXPECT_TRUE(fs::exists(restarted.journal_file()));
    EXPECT_EQ(notice->find("CRED-"), std::string::npos);
  } else {
    EXPECT_TRUE(keychain == original || keychain == kTargetCred);
    EXPECT_EQ(creds->peek("mirror"), keychain);
    EXPECT_EQ(creds->peek("backup"), std::nullopt);
    EXPECT_FALSE(fs::exists(restarted.journal_file()));
  }
  EXPECT_FALSE(restarted.vault_busy());
  EXPECT_EQ(w.files_with_credentials(), std::vector<std::string>{});
}

class SwapKilled : public ::testing::TestWithParam<Plan> {};

TEST_P(SwapKilled, NextStartFindsTheLoginWholeAtEveryStep) {
  const Plan plan = GetParam();
  int kill_at = 1;
  for (;; ++kill_at) {
    ASSERT_LT(kill_at, 100) << "the swap never finished";
    SwapWorld w(plan != Plan::SuccessWithoutLogin);
    if (plan == Plan::RollBack) w.owners[kTargetCred] = "other@example.com";
    const CrashRun run = run_child(w, kill_at);
    if (!run.killed) {
      const SwapKind expected = plan == Plan::RollBack ? SwapKind::RolledBack : SwapKind::Switched;
      EXPECT_EQ(run.exit_code, static_cast<int>(expected));
      const std::optional<std::string> end =
          plan == Plan::RollBack ? std::optional<std::string>(kOrigCred) : std::optional<std::string>(kTargetCred);
      EXPECT_EQ(w.creds->peek("keychain"), end);
      EXPECT_EQ(w.creds->peek("mirror"), end);
      EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
      EXPECT_FALSE(fs::exists(w.store.journal_file()));
      EXPECT_EQ(w.files_with_credentials(), std::vector<std::string>{});
      break;
    }
    check_after_restart(w, plan, kill_at);
  }
  EXPECT_GT(kill_at, 6);  // the swap was cut off before each of its operations
}

INSTANTIATE_TEST_SUITE_P(Plans, SwapKilled, ::testing::Values(Plan::Success, Plan::SuccessWithoutLogin, Plan::RollBack),
                         [](const auto& info) {
                           switch (info.param) {
                             case Plan::Success:
                               return std::string("Success");
                             case Plan::SuccessWithoutLogin:
                               return std::string("SuccessWithoutLogin");
                             case Plan::RollBack:
                               return std::string("RollBack");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace kovra::account_switch

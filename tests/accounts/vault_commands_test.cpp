#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "account_switch/credentials.hpp"
#include "account_switch/journal.hpp"
#include "account_switch/reconcile.hpp"
#include "account_switch/store.hpp"
#include "account_switch/vault.hpp"
#include "account_switch/vault_index.hpp"
#include "accounts/swap_fixture.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "core/clock.hpp"
#include "lib/account_vault_commands.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "pty/session.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::account_switch {
namespace {

namespace fs = std::filesystem;
using app::App;
using swapfx::kOrigCred;
using swapfx::kOrigEmail;
using swapfx::kTargetCred;
using swapfx::kTargetEmail;
using test::answer_text;
using VE = VaultError;

const std::string kUnsupported = "error 当前平台暂不支持账号库";
const std::string kBusy = "error 账号库操作进行中，请稍候";

// An application with the vault commands and a store of its own.
class VaultApp {
 public:
  explicit VaultApp(const AccountSwitchStore& store) {
    app::register_account_vault_commands(table);
    loop.attach(app);
    app.set_event_sink([this](std::string m) -> Status {
      std::lock_guard lock(mu);
      events.push_back(nlohmann::json::parse(m));
      return {};
    });
    state = &app.manage(std::make_unique<app::AppState>(app::load_config()));
    this->store = &app.manage(std::make_unique<AccountSwitchStore>(store));
    this->store->set_quota_fallback(false);
    pty = &app.manage(std::make_unique<pty::PtyState>());
  }
  std::string call(std::string name, std::string_view args = "{}") {
    const std::string answer = answer_text(test::call_command(app, table, std::move(name), args));
    std::lock_guard lock(mu);
    replies.push_back(answer);
    return answer;
  }
  nlohmann::json reply(std::string name, std::string_view args = "{}") {
    const std::string answer = call(std::move(name), args);
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    return answer.starts_with("ok ") ? nlohmann::json::parse(answer.substr(3)) : nlohmann::json();
  }
  std::vector<nlohmann::json> switch_events() {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e["event"] == "account-switch-state") out.push_back(e["payload"]);
    return out;
  }
  void add_session(const std::string& tab, bool login) {
    auto locked = pty->tables.sessions->lock();
    pty::PtySession& s = locked.map()[tab];
    s.localAgy = true;
    s.accountLogin = login;
    s.ptyGen = 7;
  }
  void end_sessions() { pty->tables.sessions->lock().map().clear(); }

  test::TempDir home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  App app;
  app::CommandTable table;
  test::MainLoop loop;
  app::AppState* state = nullptr;
  AccountSwitchStore* store = nullptr;
  pty::PtyState* pty = nullptr;
  std::mutex mu;
  std::vector<nlohmann::json> events;
  std::vector<std::string> replies;
};

TEST(VaultUnsupported, EveryChangingCommandRefusesAndTheListReadsNothing) {
  test::TempDir data;
  // Not an index at all: reading it would fail the list.
  test::write_file(data / "vault-index.json", "not json");
  test::write_file(data / "agy-switch-journal.json", "x");
  VaultApp a(AccountSwitchStore(data.path()));
  EXPECT_EQ(a.call("account_vault_list"), R"(ok {"supported":false,"entries":[],"recovery":null})");
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"account_vault_save_current", R"({"confirmed":false})"},
           {"account_vault_save_current", R"({"confirmed":true})"},
           {"account_vault_update_meta", R"({"email":"a@b","note":"","tags":[]})"},
           {"account_vault_remove", R"({"email":"a@b"})"},
           {"account_vault_clear", "{}"},
           {"account_vault_switch", R"({"targetEmail":"a@b","mode":"login_only"})"},
           {"account_vault_resolve_recovery", R"({"confirmed":false})"},
           {"account_vault_resolve_recovery", R"({"confirmed":true})"},
       })
    EXPECT_EQ(a.call(name, args), kUnsupported) << name << " " << args;
  EXPECT_FALSE(a.store->vault_busy().load());
  a.store->set_reconcile_notice("告警文本");
  EXPECT_EQ(a.call("account_vault_list"), R"(ok {"supported":false,"entries":[],"recovery":"告警文本"})");
  EXPECT_EQ(test::read_file(data / "vault-index.json"), "not json");
  EXPECT_EQ(test::read_file(data / "agy-switch-journal.json"), "x");
  EXPECT_TRUE(a.switch_events().empty());
  EXPECT_FALSE(fs::exists(data / "account-switch.json"));
  // The quota feed leaves the index alone.
  EXPECT_FALSE(vault_quota_link(*a.store).supported);
  EXPECT_EQ(test::read_file(data / "vault-index.json"), "not json");
}

// A supported vault over the file-backed fake store, with two saved accounts
// (orig@example.com logged in, Target@Example.com saved) and an agy that
// names the keychain's owner.
class Vault : public ::testing::Test {
 protected:
  Vault() {
    a.state->with_config([&](app::Config& c) { c.settings.agyPath = w.agy.string(); });
    w.store.mark_reconciled();  // as the start-up reconciliation leaves it
  }

  VaultIndexFile index() const { return account_index_read(w.store.vault_index_file()).value(); }
  std::vector<std::string> emails() const {
    std::vector<std::string> out;
    for (const auto& e : index().entries) out.push_back(e.email);
    return out;
  }
  void write_index(const VaultIndexFile& f) const { ASSERT_TRUE(account_index_write(w.store.vault_index_file(), f)); }

  // No credential bytes anywhere but in the credential store.
  void expect_no_credentials() {
    EXPECT_TRUE(w.files_with_credentials().empty());
    std::lock_guard lock(a.mu);
    for (const auto& r : a.replies) {
      EXPECT_EQ(r.find(kOrigCred), std::string::npos);
      EXPECT_EQ(r.find(kTargetCred), std::string::npos);
    }
    for (const auto& e : a.events) {
      EXPECT_EQ(e.dump().find(kOrigCred), std::string::npos);
      EXPECT_EQ(e.dump().find(kTargetCred), std::string::npos);
    }
  }

  swapfx::SwapWorld w;
  VaultApp a{w.store};
};

TEST_F(Vault, ListIsSortedByFoldedEmailAndCarriesEveryKey) {
  VaultIndexFile f;
  for (const char* e : {"b@x.io", "a@x.iob", "A@x.io", "a@x.io"}) f.entries.push_back(swapfx::SwapWorld::entry(e));
  f.entries[0].tags = {"t"};
  f.entries[0].lastQuota = VaultQuotaSnapshot{9, "ok", "Pro", {{"pro", 12.5}}};
  write_index(f);
  a.store->set_reconcile_notice("待处理");
  EXPECT_EQ(
      a.call("account_vault_list"),
      R"(ok {"supported":true,"entries":[)"
      R"({"email":"A@x.io","savedAtMs":1000,"fingerprint":"00000000","note":"note of A@x.io","tags":[],"lastQuota":null},)"
      R"({"email":"a@x.io","savedAtMs":1000,"fingerprint":"00000000","note":"note of a@x.io","tags":[],"lastQuota":null},)"
      R"({"email":"a@x.iob","savedAtMs":1000,"fingerprint":"00000000","note":"note of a@x.iob","tags":[],"lastQuota":null},)"
      R"({"email":"b@x.io","savedAtMs":1000,"fingerprint":"00000000","note":"note of b@x.io","tags":["t"],)"
      R"("lastQuota":{"sampledAtMs":9,"status":"ok","plan":"Pro","tiers":[{"name":"pro","utilization":12.5}]}}],)"
      R"("recovery":"待处理"})");
  // The file keeps its own order.
  EXPECT_EQ(emails(), (std::vector<std::string>{"b@x.io", "a@x.iob", "A@x.io", "a@x.io"}));

  fs::remove(w.store.vault_index_file());
  a.store->set_reconcile_notice(std::nullopt);
  EXPECT_EQ(a.call("account_vault_list"), R"(ok {"supported":true,"entries":[],"recovery":null})");
  test::write_file(w.store.vault_index_file(), "{");
  EXPECT_EQ(a.call("account_vault_list"), "error 账号库索引无法读取");
}

TEST_F(Vault, SaveCurrentKeepsTheStoredSpellingAndRenewsTheCopy) {
  VaultIndexFile f = index();
  f.entries[1].tags = {"团队"};
  f.entries[1].lastQuota = VaultQuotaSnapshot{5, "ok", "Pro", {}};
  write_index(f);
  w.creds->put("keychain", kTargetCred);  // agy names it "target@example.com"
  w.follow_keychain();
  w.creds->put_vault(kTargetEmail, "CRED-old-copy");

  EXPECT_EQ(a.call("account_vault_save_current", R"({"confirmed":false})"), "error 保存账号凭据前需要先确认");
  EXPECT_TRUE(w.ops.empty());
  const uint64_t before = core::now_ms();
  const nlohmann::json list = a.reply("account_vault_save_current", R"({"confirmed":true})");
  ASSERT_EQ(list["entries"].size(), 2u);
  const VaultIndexFile after = index();
  EXPECT_EQ(emails(), (std::vector<std::string>{kOrigEmail, kTargetEmail}));
  const VaultIndexEntry& saved = after.entries[1];
  EXPECT_GE(saved.savedAtMs, before);
  EXPECT_EQ(saved.fingerprintShort, fingerprint_short(kTargetCred));
  EXPECT_EQ(saved.note, f.entries[1].note);
  EXPECT_EQ(saved.tags, f.entries[1].tags);
  EXPECT_EQ(saved.lastQuota, f.entries[1].lastQuota);
  EXPECT_EQ(after.entries[0], f.entries[0]);
  EXPECT_EQ(w.creds->peek_vault(kTargetEmail), kTargetCred);
  EXPECT_EQ(w.creds->peek_vault("target@example.com"), std::nullopt);
  EXPECT_EQ(w.tools.records("agy").back()["args"], nlohmann::json({"login", "--status"}));

  // A new account goes to the end with empty metadata.
  w.owners["CRED-new-55"] = "New@Example.org";
  w.creds->put("keychain", "CRED-new-55");
  w.follow_keychain();
  a.reply("account_vault_save_current", R"({"confirmed":true})");
  EXPECT_EQ(emails(), (std::vector<std::string>{kOrigEmail, kTargetEmail, "New@Example.org"}));
  EXPECT_EQ(index().entries[2].note, "");
  EXPECT_EQ(index().entries[2].lastQuota, std::nullopt);
  EXPECT_EQ(w.creds->peek_vault("New@Example.org"), "CRED-new-55");
  EXPECT_FALSE(a.store->vault_busy().load());
  EXPECT_TRUE(a.switch_events().empty());
  expect_no_credentials();
}

TEST_F(Vault, SaveCurrentFailures) {
  const std::string unchanged = test::read_file(w.store.vault_index_file());
  // Not signed in.
  w.creds->put("keychain", "CRED-unknown");
  w.follow_keychain();
  EXPECT_EQ(a.call("account_vault_save_current", R"({"confirmed":true})"),
            "error 官方命令未能确认当前登录邮箱，已拒绝保存");
  // Signed in, but the keychain is empty by the time it is read.
  w.creds->put("keychain", kOrigCred);
  w.follow_keychain();
  w.creds->put("keychain", std::nullopt);
  EXPECT_EQ(a.call("account_vault_save_current", R"({"confirmed":true})"), "error 当前没有可保存的登录凭据");
  w.creds->put("keychain", kOrigCred);
  w.follow_keychain();
  w.creds->fail("keychain_read", VE::KeychainTimeout);
  EXPECT_EQ(a.call("account_vault_save_current", R"({"confirmed":true})"), "error 钥匙串操作超时");
  w.creds->clear_failures();
  w.follow_keychain();
  w.creds->fail("vault_write", VE::VaultWrite);
  EXPECT_EQ(a.call("account_vault_save_current", R"({"confirmed":true})"), "error 账号库写入失败");
  w.creds->clear_failures();
  EXPECT_EQ(test::read_file(w.store.vault_index_file()), unchanged);

  // A new copy whose index cannot be written is taken back.
  w.owners["CRED-new-55"] = "new@example.org";
  w.creds->put("keychain", "CRED-new-55");
  w.follow_keychain();
  w.on_op = [&](std::string_view op, int) {
    if (op != "vault_write") return;
    fs::remove(w.store.vault_index_file());
    fs::create_directories(w.store.vault_index_file() / "blocker");
  };
  EXPECT_EQ(a.call("account_vault_save_current", R"({"confirmed":true})"), "error 账号库索引写入失败");
  EXPECT_EQ(w.creds->peek_vault("new@example.org"), std::nullopt);
  EXPECT_EQ(w.count("vault_delete"), 1);
  EXPECT_FALSE(a.store->vault_busy().load());
}

TEST_F(Vault, OneVaultOperationAtATime) {
  std::vector<std::string> inner;
  w.on_op = [&](std::string_view op, int n) {
    if (op == "keychain_read" && n == 1) {
      inner.push_back(answer_text(account_vault_save_current(*a.store, false, true, w.agy.string())));
      inner.push_back(answer_text(account_vault_clear(*a.store, false)));
      inner.push_back(answer_text(account_vault_remove(*a.store, false, kOrigEmail)));
      inner.push_back(answer_text(account_vault_update_meta(*a.store, false, kOrigEmail, "", {})));
      w.creds->fail("keychain_read", VE::KeychainRead);  // the outer save fails
    }
  };
  EXPECT_EQ(a.call("account_vault_save_current", R"({"confirmed":true})"), "error 钥匙串读取失败");
  EXPECT_EQ(inner, (std::vector<std::string>{kBusy, kBusy, kBusy, kBusy}));
  EXPECT_FALSE(a.store->vault_busy().load());
  w.creds->clear_failures();
  a.reply("account_vault_save_current", R"({"confirmed":true})");
}

TEST_F(Vault, LockCheckRefusesWhileCredentialsMoveOrALoginRuns) {
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"account_vault_save_current", R"({"confirmed":true})"},
      {"account_vault_update_meta", R"({"email":"orig@example.com","note":"","tags":[]})"},
      {"account_vault_remove", R"({"email":"orig@example.com"})"},
      {"account_vault_clear", "{}"},
  };
  auto all = [&](const std::string& expected) {
    for (const auto& [name, args] : commands) EXPECT_EQ(a.call(name, args), expected) << name;
  };
  AccountSwitchRecord r;
  r.id = "r1";
  r.stage = SwitchStage::AwaitingLogin;
  r.vaultSwitchInFlight = true;
  a.store->with_state([&](AccountSwitchState& s) { s.record = r; });
  a.add_session("tab-login", true);
  all("error 正在切换账号，请稍候");  // the first check wins
  a.store->with_state([&](AccountSwitchState& s) { s.record->vaultSwitchInFlight = false; });
  all("error 换登终端或登出仍在进行，请先结束后再操作账号库");
  a.end_sessions();
  a.store->with_state([&](AccountSwitchState& s) { s.loginBusy = true; });
  all("error 换登终端或登出仍在进行，请先结束后再操作账号库");
  EXPECT_TRUE(w.ops.empty());
  EXPECT_EQ(w.count("vault_delete"), 0);
  EXPECT_FALSE(a.store->vault_busy().load());
}

TEST_F(Vault, UpdateMeta) {
  EXPECT_EQ(a.call("account_vault_update_meta", R"({"email":" \t","note":"n","tags":[]})"), "error 请指定账号邮箱");
  EXPECT_EQ(a.call("account_vault_update_meta", R"({"email":"nobody@example.com","note":"n","tags":[]})"),
            "error 账号库中没有该账号");
  EXPECT_EQ(a.call("account_vault_update_meta", R"({"email":"x","note":"n"})").substr(0, 22), "error invalid args `ta");
  const nlohmann::json list =
      a.reply("account_vault_update_meta",
              R"({"email":"  TARGET@example.com ","note":"  主力号 ","tags":[" b ","","  ","a","b"]})");
  EXPECT_EQ(list["entries"][1]["note"], "主力号");
  const VaultIndexEntry e = index().entries[1];
  EXPECT_EQ(e.email, kTargetEmail);
  EXPECT_EQ(e.note, "主力号");
  EXPECT_EQ(e.tags, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(e.savedAtMs, 1000u);
  EXPECT_TRUE(w.ops.empty());  // the credential store is not touched
}

TEST_F(Vault, RemoveMatchesTheArgumentAsGiven) {
  // Blanks around the address: no entry matches, the copy under the trimmed address goes.
  a.reply("account_vault_remove", R"({"email":" orig@example.com "})");
  EXPECT_EQ(emails(), (std::vector<std::string>{kOrigEmail, kTargetEmail}));
  EXPECT_EQ(w.creds->peek_vault(kOrigEmail), std::nullopt);

  w.creds->fail("vault_delete", VE::VaultDelete);
  EXPECT_EQ(a.call("account_vault_remove", R"({"email":"target@EXAMPLE.com"})"), "error 账号库删除失败");
  EXPECT_EQ(emails(), (std::vector<std::string>{kOrigEmail, kTargetEmail}));
  w.creds->clear_failures();

  const nlohmann::json list = a.reply("account_vault_remove", R"({"email":"target@EXAMPLE.com"})");
  EXPECT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(emails(), (std::vector<std::string>{kOrigEmail}));
  EXPECT_EQ(w.creds->peek_vault(kTargetEmail), std::nullopt);
}

TEST_F(Vault, ClearKeepsWhatCouldNotBeDeleted) {
  VaultIndexFile f = index();
  f.entries.push_back(swapfx::SwapWorld::entry("third@example.com"));
  write_index(f);
  w.creds->put("backup", kOrigCred);
  test::write_file(w.store.journal_file(), "{}");
  w.on_op = [&](std::string_view op, int n) {
    if (op != "vault_delete") return;
    if (n == 2)
      w.creds->fail("vault_delete", VE::VaultDelete);
    else
      w.creds->clear_failures();
  };
  a.store->set_reconcile_notice("告警");
  EXPECT_EQ(a.call("account_vault_clear"), "error 存在未处理的凭据恢复告警，请先处理告警");
  a.store->set_reconcile_notice(std::nullopt);
  EXPECT_EQ(a.call("account_vault_clear"), "error 账号库删除失败");
  EXPECT_EQ(emails(), (std::vector<std::string>{kTargetEmail}));
  EXPECT_EQ(w.creds->peek_vault(kOrigEmail), std::nullopt);
  EXPECT_EQ(w.creds->peek_vault(kTargetEmail), kTargetCred);
  EXPECT_EQ(w.creds->peek("backup"), kOrigCred);
  EXPECT_TRUE(fs::exists(w.store.journal_file()));

  w.on_op = nullptr;
  EXPECT_EQ(a.call("account_vault_clear"), R"(ok {"supported":true,"entries":[],"recovery":null})");
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  // On an empty (missing) index too.
  fs::remove(w.store.vault_index_file());
  EXPECT_EQ(a.call("account_vault_clear"), R"(ok {"supported":true,"entries":[],"recovery":null})");
  EXPECT_EQ(test::read_file(w.store.vault_index_file()), "{\n  \"schemaVersion\": 1,\n  \"entries\": []\n}");

  // A backup that cannot be cleared.
  w.creds->fail("backup_clear", VE::BackupClear);
  EXPECT_EQ(a.call("account_vault_clear"), "error 切换备份清理失败");
  w.creds->clear_failures();
  // A journal that cannot be deleted.
  fs::create_directories(w.store.journal_file() / "blocker");
  EXPECT_EQ(a.call("account_vault_clear"), "error 意图日志清理失败");
}

// The status-line feed's link: it holds the store's vaultBusy around the
// update, which lands in the matching entry only.
TEST_F(Vault, QuotaLinkRecordsIntoTheMatchingEntry) {
  const quota::VaultLink link = vault_quota_link(*a.store);
  EXPECT_TRUE(link.supported);
  EXPECT_EQ(link.busy, &a.store->vault_busy());
  link.store_last_quota(" TARGET@example.com ", quota::VaultQuotaSample{77, "ok", "Pro", {{"pro", 40}}});
  const VaultQuotaSnapshot q{77, "ok", "Pro", {{"pro", 40}}};
  EXPECT_EQ(index().entries[1].lastQuota, q);
  EXPECT_EQ(index().entries[0].lastQuota, std::nullopt);
  const std::string text = test::read_file(w.store.vault_index_file());
  link.store_last_quota("nobody@example.com", quota::VaultQuotaSample{1, "ok", "", {}});
  EXPECT_EQ(test::read_file(w.store.vault_index_file()), text);
  EXPECT_TRUE(w.ops.empty());
}

// --- the vault switch ------------------------------------------------------------

class VaultSwitch : public Vault {
 protected:
  std::string vault_switch(std::string target, std::string mode = "login_only") {
    return a.call("account_vault_switch", nlohmann::json{{"targetEmail", target}, {"mode", mode}}.dump());
  }
  AccountSwitchState state() {
    return a.store->with_state([](AccountSwitchState& s) { return s; });
  }
  void put_record(SwitchMode mode, SwitchStage stage, std::string target) {
    AccountSwitchRecord r;
    r.id = "rec-1";
    r.mode = mode;
    r.stage = stage;
    r.targetAccount = std::move(target);
    r.queuePaused = mode == SwitchMode::Handoff;
    r.detail = "d";
    a.store->with_state([&](AccountSwitchState& s) { s.record = r; });
  }
  nlohmann::json ok(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    return answer.starts_with("ok ") ? nlohmann::json::parse(answer.substr(3)) : nlohmann::json();
  }
};

TEST_F(VaultSwitch, RefusalsInOrder) {
  EXPECT_EQ(vault_switch(kTargetEmail, "bogus"), "error 不支持的切换模式");
  EXPECT_EQ(vault_switch("  ", "login_only"), "error 目标账号不能为空");
  a.store->set_reconcile_notice("钥匙串已被其他程序改写");
  EXPECT_EQ(vault_switch(kTargetEmail), "error 存在未处理的凭据告警，请先处理后再切换：钥匙串已被其他程序改写");
  a.store->set_reconcile_notice(std::nullopt);
  EXPECT_EQ(vault_switch("nobody@example.com"), "error 账号库中没有该账号，请先登录并保存");
  EXPECT_EQ(vault_switch(kTargetEmail, "handoff"), "error 切换并接续当前任务需要指定来源会话。");
  a.store->with_state([](AccountSwitchState& s) {
    s.hostAccount = HostAccount{"TARGET@example.com", true, std::nullopt, std::nullopt, 1, "statusline"};
  });
  EXPECT_EQ(vault_switch(kTargetEmail), "error 目标账号已是当前登录账号");
  a.store->with_state([](AccountSwitchState& s) { s.hostAccount.reset(); });
  a.add_session("tab-login", true);
  EXPECT_EQ(vault_switch(kTargetEmail), "error 换登终端或登出仍在进行，请先结束后再操作账号库");
  a.end_sessions();

  put_record(SwitchMode::Handoff, SwitchStage::AwaitingLogin, kTargetEmail);
  EXPECT_EQ(vault_switch(kTargetEmail), "error 已有进行中的账号切换事务（模式不同），请先完成或取消");
  put_record(SwitchMode::LoginOnly, SwitchStage::AwaitingLogin, "other@example.com");
  EXPECT_EQ(vault_switch(kTargetEmail), "error 已有进行中的账号切换事务（目标账号不同），请先完成或取消");
  for (SwitchStage stage : {SwitchStage::Resuming, SwitchStage::SessionInaccessible}) {
    put_record(SwitchMode::LoginOnly, stage, "target@example.com");
    EXPECT_EQ(vault_switch(kTargetEmail), "error 当前阶段不能改用账号库切换");
  }
  put_record(SwitchMode::LoginOnly, SwitchStage::AwaitingLogin, "target@example.com");
  a.store->with_state([](AccountSwitchState& s) { s.record->loginProbing = true; });
  EXPECT_EQ(vault_switch(kTargetEmail), "error 正在用官方命令核验登录结果，请稍候几秒再操作。");
  a.store->with_state([](AccountSwitchState& s) { s.record->vaultSwitchInFlight = true; });
  EXPECT_EQ(vault_switch(kTargetEmail), "error 正在切换账号，请稍候");

  {
    auto held = VaultBusyGuard::try_take(*a.store);
    EXPECT_EQ(vault_switch(kTargetEmail), kBusy);
  }
  EXPECT_TRUE(a.switch_events().empty());
  EXPECT_EQ(w.count("keychain_write"), 0);
  EXPECT_FALSE(fs::exists(w.store.switch_file()));
  EXPECT_FALSE(a.store->vault_busy().load());
}

TEST_F(VaultSwitch, NeedsLoginCanBeRetriedThoughItsJournalStays) {
  // No login before the swap and the mirror write fails: nothing to restore.
  w.creds->put("keychain", std::nullopt);
  w.creds->put("mirror", std::nullopt);
  w.follow_keychain();
  w.creds->fail("mirror_write", VE::MirrorWrite);
  nlohmann::json snap = ok(vault_switch(kTargetEmail));
  EXPECT_EQ(snap["active"]["vaultOutcome"], "needs_login");
  EXPECT_TRUE(fs::exists(w.store.journal_file()));
  EXPECT_FALSE(a.store->reconcile_notice());

  // The record says it can be retried, and no alert is pending: the retry runs.
  w.creds->clear_failures();
  EXPECT_EQ(a.reply("account_vault_list")["recovery"], nullptr);
  snap = ok(vault_switch(kTargetEmail));
  EXPECT_EQ(snap["active"]["vaultOutcome"], "switched");
  EXPECT_EQ(snap["active"]["stage"], "completed");
  EXPECT_EQ(w.creds->peek("keychain"), kTargetCred);
  EXPECT_EQ(w.creds->peek("mirror"), kTargetCred);
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  expect_no_credentials();
}

// An earlier process was cut off after it had written the target into the
// keychain: until the start-up reconciliation has run, a switch must leave
// that swap's backup of the original login alone.
TEST_F(VaultSwitch, WaitsForTheStartupReconciliation) {
  AccountSwitchStore fresh(w.data, w.creds, true);
  VaultApp b{fresh};
  b.state->with_config([&](app::Config& c) { c.settings.agyPath = w.agy.string(); });
  w.creds->put("backup", kOrigCred);
  w.creds->put("keychain", kTargetCred);
  ASSERT_TRUE(write_journal(w.store.journal_file(),
                            IntentJournal{1, JournalPhase::NativeWritten, sha256_hex(kOrigCred), sha256_hex(kTargetCred), 1}));
  EXPECT_EQ(b.call("account_vault_switch", R"({"targetEmail":"orig@example.com","mode":"login_only"})"),
            "error 账号库操作进行中，请稍候");
  EXPECT_EQ(w.creds->peek("backup"), kOrigCred);
  EXPECT_TRUE(fs::exists(w.store.journal_file()));
  EXPECT_FALSE(fresh.vault_busy().load());

  // The reconciliation completes the swap it finds; then switching works again.
  reconcile_credentials(fresh);
  EXPECT_TRUE(fresh.reconciled());
  EXPECT_EQ(fresh.reconcile_notice(), std::nullopt);
  EXPECT_EQ(w.creds->peek("mirror"), kTargetCred);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  EXPECT_TRUE(b.call("account_vault_switch", R"({"targetEmail":"orig@example.com","mode":"login_only"})").starts_with("ok "));
  EXPECT_EQ(w.creds->peek("keychain"), kOrigCred);
}

TEST_F(VaultSwitch, SwitchesByTheStoredSpelling) {
  const nlohmann::json snap = ok(vault_switch("  target@EXAMPLE.com ", " login_only "));
  const AccountSwitchState s = state();
  ASSERT_TRUE(s.record);
  EXPECT_EQ(s.record->targetAccount, kTargetEmail);
  EXPECT_EQ(s.record->stage, SwitchStage::Completed);
  EXPECT_EQ(s.record->vaultOutcome, "switched");
  EXPECT_EQ(s.record->vaultError, std::nullopt);
  EXPECT_FALSE(s.record->vaultSwitchInFlight);
  EXPECT_TRUE(s.record->loginMayHaveChanged);
  EXPECT_EQ(s.record->observedEmail, "target@example.com");
  ASSERT_TRUE(s.hostAccount);
  EXPECT_EQ(s.hostAccount->email, "target@example.com");
  EXPECT_TRUE(s.hostAccount->verifiedLive);
  EXPECT_EQ(s.hostAccount->source, "cli_status");
  EXPECT_EQ(s.identityEpoch, 2u);
  EXPECT_EQ(w.creds->peek("keychain"), kTargetCred);
  EXPECT_EQ(w.creds->peek("mirror"), kTargetCred);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));

  const auto events = a.switch_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["active"]["vaultSwitchInFlight"], true);
  EXPECT_EQ(events[0]["active"]["detail"], "正在写入目标账号凭据并用官方命令核验，请稍候。");
  EXPECT_EQ(events[1], snap);
  EXPECT_EQ(snap["active"]["vaultOutcome"], "switched");
  // The saved state agrees.
  EXPECT_EQ(parse_switch_file(test::read_file(w.store.switch_file())).value().record, s.record);
  EXPECT_FALSE(a.store->vault_busy().load());
  expect_no_credentials();
}

TEST_F(VaultSwitch, WaitsForRunningSessionsThenSwaps) {
  a.add_session("tab-b", false);
  a.add_session("tab-a", false);
  const nlohmann::json snap = ok(vault_switch(kTargetEmail));
  EXPECT_EQ(snap["active"]["stage"], "awaiting_exits");
  EXPECT_EQ(
      snap["active"]["detail"],
      "账号库切换：仍有 2 个受共享登录影响的本机 agy 会话在运行。请先结束这些会话（保留标签），结束后再次点击切换，"
      "将直接写入目标账号，不打开浏览器。");
  EXPECT_EQ(a.switch_events().size(), 1u);
  EXPECT_EQ(w.count("keychain_write"), 0);
  EXPECT_EQ(w.count("backup_write"), 0);
  EXPECT_EQ(state().identityEpoch, 0u);
  const std::string id = state().record->id;

  a.end_sessions();
  const nlohmann::json done = ok(vault_switch(kTargetEmail));
  EXPECT_EQ(done["active"]["id"], id);
  EXPECT_EQ(done["active"]["stage"], "completed");
  EXPECT_EQ(w.creds->peek("keychain"), kTargetCred);
}

TEST_F(VaultSwitch, HandoffSwitchUnderWayKeepsItsQueuePaused) {
  put_record(SwitchMode::Handoff, SwitchStage::AwaitingLogin, "target@example.com");
  const nlohmann::json snap = ok(vault_switch(kTargetEmail, "handoff"));
  EXPECT_EQ(snap["active"]["id"], "rec-1");
  EXPECT_EQ(snap["active"]["stage"], "awaiting_login");
  EXPECT_EQ(snap["active"]["queuePaused"], true);
  EXPECT_EQ(snap["active"]["vaultOutcome"], "switched");
  EXPECT_EQ(w.creds->peek("keychain"), kTargetCred);
}

TEST_F(VaultSwitch, FailedSwapsAreRecordedNotFailed) {
  // agy names another account after the swap: rolled back, recorded as needs_login.
  w.owners[kTargetCred] = "someone@else.com";
  nlohmann::json snap = ok(vault_switch(kTargetEmail));
  EXPECT_EQ(snap["active"]["vaultOutcome"], "needs_login");
  EXPECT_EQ(snap["active"]["vaultError"], "切换失败，已恢复原登录：核验邮箱与目标账号不符");
  EXPECT_EQ(snap["active"]["detail"],
            "切换失败，已恢复原登录：核验邮箱与目标账号不符。事务仍停留在原阶段，可重试，或改用浏览器登录。");
  EXPECT_EQ(snap["active"]["stage"], "awaiting_login");
  EXPECT_EQ(snap["active"]["vaultSwitchInFlight"], false);
  EXPECT_EQ(w.creds->peek("keychain"), kOrigCred);

  // A vault copy missing: aborted, recorded as rolled_back.
  w.owners[kTargetCred] = "target@example.com";
  w.creds->put_vault(kTargetEmail, std::nullopt);
  snap = ok(vault_switch(kTargetEmail));
  EXPECT_EQ(snap["active"]["vaultOutcome"], "rolled_back");
  EXPECT_EQ(snap["active"]["vaultError"], "切换已中止，登录凭据未改动：账号库中缺少该账号的凭据快照，请重新保存");
  EXPECT_FALSE(a.store->reconcile_notice());
  expect_no_credentials();
}

TEST_F(VaultSwitch, CleanupFailureIsNamedInTheDetail) {
  w.creds->fail("backup_clear", VE::BackupClear);
  const nlohmann::json snap = ok(vault_switch(kTargetEmail));
  EXPECT_EQ(snap["active"]["vaultOutcome"], "switched");
  const std::string detail = snap["active"]["detail"];
  EXPECT_TRUE(detail.ends_with("。切换已完成，备份清理将在下次启动时完成")) << detail;
  EXPECT_FALSE(detail.ends_with("。。切换已完成，备份清理将在下次启动时完成")) << detail;
  // The journal left behind is no alert: the next swap replaces it.
  EXPECT_TRUE(fs::exists(w.store.journal_file()));
  w.creds->clear_failures();
  EXPECT_EQ(ok(vault_switch(kOrigEmail))["active"]["vaultOutcome"], "switched");
  EXPECT_EQ(w.creds->peek("keychain"), kOrigCred);
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
}

TEST_F(VaultSwitch, RollbackFailureRaisesTheAlertUntilAcknowledged) {
  w.on_op = [&](std::string_view op, int) {
    if (op != "mirror_write") return;
    w.creds->put("keychain", "CRED-foreign");
    w.creds->fail("mirror_write", VE::MirrorWrite);
  };
  nlohmann::json snap = ok(vault_switch(kTargetEmail));
  w.on_op = nullptr;
  w.creds->clear_failures();
  const std::string text = "回滚未完成，需人工处理：钥匙串已被其他程序改写，未覆盖；已保留备份与日志";
  EXPECT_EQ(snap["active"]["vaultOutcome"], "rollback_failed");
  EXPECT_EQ(snap["active"]["vaultError"], text);
  EXPECT_EQ(snap["active"]["loginMayHaveChanged"], true);
  EXPECT_EQ(snap["hostAccount"]["verifiedLive"], false);
  EXPECT_EQ(a.store->reconcile_notice(), text);
  EXPECT_EQ(vault_switch(kTargetEmail), "error 存在未处理的凭据告警，请先处理后再切换：" + text);

  EXPECT_EQ(a.call("account_vault_resolve_recovery", R"({"confirmed":false})"), "error 保存账号凭据前需要先确认");
  {
    // Refused before vaultBusy is looked at.
    auto held = VaultBusyGuard::try_take(*a.store);
    EXPECT_EQ(a.call("account_vault_resolve_recovery", R"({"confirmed":false})"), "error 保存账号凭据前需要先确认");
    EXPECT_EQ(a.call("account_vault_resolve_recovery", R"({"confirmed":true})"), kBusy);
  }
  const size_t events_before = a.switch_events().size();
  const nlohmann::json list = a.reply("account_vault_resolve_recovery", R"({"confirmed":true})");
  EXPECT_EQ(list["recovery"], nullptr);
  EXPECT_EQ(list["entries"].size(), 2u);
  EXPECT_FALSE(a.store->reconcile_notice());
  EXPECT_EQ(w.creds->peek("backup"), std::nullopt);
  EXPECT_FALSE(fs::exists(w.store.journal_file()));
  const AccountSwitchState s = state();
  EXPECT_EQ(s.record->vaultOutcome, std::nullopt);
  EXPECT_EQ(s.record->vaultError, std::nullopt);
  EXPECT_EQ(s.record->detail, "凭据恢复告警已由用户确认处理。");
  EXPECT_EQ(a.switch_events().size(), events_before + 1);
  EXPECT_EQ(a.call("account_vault_resolve_recovery", R"({"confirmed":true})"), "error 当前没有需要处理的凭据恢复告警");

  // Allowed again.
  w.creds->put("keychain", kOrigCred);
  w.follow_keychain();
  EXPECT_EQ(ok(vault_switch(kTargetEmail))["active"]["vaultOutcome"], "switched");
  expect_no_credentials();
}

TEST_F(VaultSwitch, ReplacedRecordIsLeftAlone) {
  w.on_op = [&](std::string_view op, int n) {
    if (op == "keychain_write" && n == 1) a.store->with_state([](AccountSwitchState& s) { s.record->id = "replaced"; });
  };
  const nlohmann::json snap = ok(vault_switch(kTargetEmail));
  const AccountSwitchState s = state();
  EXPECT_EQ(s.record->id, "replaced");
  EXPECT_TRUE(s.record->vaultSwitchInFlight);
  EXPECT_EQ(s.record->vaultOutcome, std::nullopt);
  EXPECT_FALSE(s.hostAccount);
  EXPECT_EQ(s.identityEpoch, 2u);
  EXPECT_EQ(snap["active"]["id"], "replaced");
}

TEST_F(VaultSwitch, FailedRollbackRaisesTheAlertAlsoForAReplacedRecord) {
  w.on_op = [&](std::string_view op, int) {
    if (op != "mirror_write") return;
    a.store->with_state([](AccountSwitchState& s) { s.record->id = "replaced"; });
    w.creds->put("keychain", "CRED-foreign");
    w.creds->fail("mirror_write", VE::MirrorWrite);
  };
  ok(vault_switch(kTargetEmail));
  EXPECT_EQ(state().record->vaultOutcome, std::nullopt);
  EXPECT_EQ(a.store->reconcile_notice(), "回滚未完成，需人工处理：钥匙串已被其他程序改写，未覆盖；已保留备份与日志");
}

TEST_F(VaultSwitch, InterruptedSwapMarksTheRecord) {
  w.on_op = [&](std::string_view op, int) {
    if (op == "keychain_write") throw std::runtime_error("cut off");
  };
  a.store->with_state([](AccountSwitchState& s) {
    s.hostAccount = HostAccount{kOrigEmail, true, std::nullopt, std::nullopt, 1, "cli_status"};
  });
  EXPECT_EQ(vault_switch(kTargetEmail), "error 切换过程异常中断，当前登录状态不确定，请核对后重试");
  const AccountSwitchState s = state();
  ASSERT_TRUE(s.record);
  EXPECT_FALSE(s.record->vaultSwitchInFlight);
  EXPECT_TRUE(s.record->loginMayHaveChanged);
  EXPECT_EQ(s.record->vaultOutcome, "needs_login");
  EXPECT_EQ(s.record->vaultError, "切换过程异常中断，当前登录状态不确定，请核对后重试");
  EXPECT_EQ(s.record->detail,
            "切换过程异常中断，当前登录状态不确定，请核对后重试。事务仍停留在原阶段，可重试，或改用浏览器登录。");
  EXPECT_FALSE(s.hostAccount);
  EXPECT_EQ(s.identityEpoch, 2u);
  EXPECT_EQ(parse_switch_file(test::read_file(w.store.switch_file())).value().record, s.record);
  EXPECT_EQ(a.switch_events().size(), 1u);  // the guard emits nothing
  EXPECT_FALSE(a.store->vault_busy().load());
}

TEST_F(VaultSwitch, UnsupportedOutcomeFailsTheCommand) {
  w.creds->fail("vault_read", VE::Unsupported);
  EXPECT_EQ(vault_switch(kTargetEmail), kUnsupported);
  const AccountSwitchState s = state();
  ASSERT_TRUE(s.record);
  EXPECT_FALSE(s.record->vaultSwitchInFlight);
  EXPECT_EQ(s.record->vaultOutcome, std::nullopt);
  EXPECT_EQ(s.record->detail, "正在写入目标账号凭据并用官方命令核验，请稍候。");
  const auto events = a.switch_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["active"]["vaultSwitchInFlight"], false);
  EXPECT_EQ(w.count("keychain_write"), 0);
}

}  // namespace
}  // namespace kovra::account_switch

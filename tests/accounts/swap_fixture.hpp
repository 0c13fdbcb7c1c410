// A data folder with a file-backed credential store, a vault index of two
// accounts and a fake agy whose `agy login --status` names the account whose
// credentials the keychain holds at that moment (like the real tool).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_switch/journal.hpp"
#include "account_switch/store.hpp"
#include "account_switch/vault_index.hpp"
#include "accounts/fake_credential_store.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::account_switch::swapfx {

namespace fs = std::filesystem;

// Distinctive credential bytes, looked for in every file afterwards.
inline const std::string kOrigCred = "CRED-orig-7f3a9c-secret-bytes";
inline const std::string kTargetCred = "CRED-target-1b8e4d-secret-bytes";
inline const std::string kOrigEmail = "orig@example.com";
inline const std::string kTargetEmail = "Target@Example.com";  // the key as stored in the index

struct SwapWorld {
  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path creds_dir = data / "creds";
  std::shared_ptr<test::FakeCredentialStore> creds = std::make_shared<test::FakeCredentialStore>(creds_dir);
  AccountSwitchStore store{data, creds, true};
  test::FakeTools tools;
  fs::path agy = tools.install("agy", nlohmann::json::object());

  // Who agy says is signed in, by the keychain's bytes; other bytes or none: not signed in.
  std::map<std::string, std::string> owners{{kOrigCred, kOrigEmail}, {kTargetCred, "target@example.com"}};
  // Per-operation extra step of a test: (operation, its 1-based count).
  std::function<void(std::string_view, int)> on_op;
  std::map<std::string, int, std::less<>> op_counts;
  std::vector<std::string> ops;

  explicit SwapWorld(bool with_live_login = true) {
    VaultIndexFile index;
    index.entries.push_back(entry(kOrigEmail));
    index.entries.push_back(entry(kTargetEmail));
    EXPECT_TRUE(account_index_write(store.vault_index_file(), index));
    creds->put_vault(kOrigEmail, kOrigCred);
    creds->put_vault(kTargetEmail, kTargetCred);
    if (with_live_login) {
      creds->put("keychain", kOrigCred);
      creds->put("mirror", kOrigCred);
    }
    follow_keychain();
    creds->before = [this](std::string_view op) {
      const int n = ++op_counts[std::string(op)];
      ops.emplace_back(op);
      if (on_op) on_op(op, n);
      follow_keychain();
    };
  }

  static VaultIndexEntry entry(const std::string& email) {
    VaultIndexEntry e;
    e.email = email;
    e.savedAtMs = 1000;
    e.fingerprintShort = "00000000";
    e.note = "note of " + email;
    return e;
  }

  int count(std::string_view op) const {
    auto it = op_counts.find(op);
    return it == op_counts.end() ? 0 : it->second;
  }

  // Rewrites the fake agy's answer for the keychain as it is now.
  void follow_keychain() const {
    nlohmann::json script = {
        {"record", tools.records_path("agy").string()}, {"exitCode", 1}, {"stdout", "Not signed in\n"}};
    if (auto live = creds->peek("keychain")) {
      auto it = owners.find(*live);
      if (it != owners.end())
        script = {{"record", tools.records_path("agy").string()},
                  {"stdout", "Signed in as " + it->second + " (Google account)\n"}};
    }
    test::write_fake_script(tools.bin_dir() / "agy.fake.json", script);
  }

  std::optional<IntentJournal> journal() const {
    auto read = read_journal(store.journal_file());
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::nullopt;
  }

  void put_journal(const IntentJournal& j) const { EXPECT_TRUE(write_journal(store.journal_file(), j)); }

  // Files of the data folder outside the credential store that hold credential bytes.
  std::vector<std::string> files_with_credentials() const {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == creds_dir) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      const std::string text = test::read_file(it->path());
      if (text.find(kOrigCred) != std::string::npos || text.find(kTargetCred) != std::string::npos)
        found.push_back(it->path().string());
    }
    return found;
  }
};

}  // namespace kovra::account_switch::swapfx

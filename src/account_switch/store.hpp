// The account-switch store: the one switch record, the held send queues and
// the per-tab tables, behind one lock. Copies share everything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account_switch/credentials.hpp"
#include "account_switch/records.hpp"
#include "core/flag_hold.hpp"
#include "core/result.hpp"

namespace kovra::account_switch {

// Everything that changes; read and changed only under the store lock.
struct AccountSwitchState {
  std::optional<HostAccount> hostAccount;
  std::optional<AccountSwitchRecord> record;
  std::optional<std::string> knownEmail;
  uint64_t knownEmailAtMs = 0;
  std::map<std::string, uint64_t> trackedSessions;  // tab -> session generation
  std::map<std::string, std::optional<std::string>> tabAccounts;  // tab -> e-mail last reported
  std::map<std::string, QueueRecovery> recoveries;  // source tab -> held queue
  uint64_t identityEpoch = 0;
  bool loginBusy = false;
};

class AccountSwitchStore {
 public:
  // Fixes the file paths in `data_folder`; reads nothing. The account vault
  // is offered only with a working credential store and `vault_supported`.
  explicit AccountSwitchStore(const std::filesystem::path& data_folder,
                              std::shared_ptr<CredentialStore> credentials = std::make_shared<UnsupportedCredentialStore>(),
                              bool vault_supported = false);

  const std::filesystem::path& switch_file() const { return shared_->switch_file; }
  const std::filesystem::path& vault_index_file() const { return shared_->vault_index_file; }
  const std::filesystem::path& journal_file() const { return shared_->journal_file; }

  // The store lock and the state it guards.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(shared_->mu); }
  AccountSwitchState& state(const std::unique_lock<std::mutex>&) const { return shared_->state; }

  // Runs `fn(state)` under the store lock.
  template <class F>
  decltype(auto) with_state(F&& fn) const {
    std::lock_guard guard(shared_->mu);
    return fn(shared_->state);
  }

  // Snapshot counter: each snapshot takes the next value.
  std::atomic<uint64_t>& revision() const { return shared_->revision; }
  std::atomic<bool>& status_refresh_busy() const { return shared_->status_refresh_busy; }
  std::atomic<bool>& vault_busy() const { return shared_->vault_busy; }

  std::optional<std::string> reconcile_notice() const;
  void set_reconcile_notice(std::optional<std::string> notice) const;

  bool quota_fallback() const { return shared_->quota_fallback; }
  void set_quota_fallback(bool on) { shared_->quota_fallback = on; }
  bool vault_supported() const { return shared_->vault_supported; }
  // Set once the start-up reconciliation has run: until then a swap cut off
  // by an earlier process may still hold its backup, which a vault switch
  // must not overwrite.
  bool reconciled() const { return shared_->reconciled; }
  void mark_reconciled() const { shared_->reconciled = true; }
  CredentialStore& credentials() const { return *shared_->credentials; }

 private:
  struct Shared {
    std::filesystem::path switch_file, vault_index_file, journal_file;
    std::mutex mu;
    AccountSwitchState state;
    std::atomic<uint64_t> revision{0};
    std::atomic<bool> status_refresh_busy{false};
    std::atomic<bool> vault_busy{false};
    mutable std::mutex notice_mu;
    std::optional<std::string> notice;
    std::atomic<bool> quota_fallback{true};
    std::shared_ptr<CredentialStore> credentials;
    bool vault_supported = false;
    std::atomic<bool> reconciled{false};
  };
  std::shared_ptr<Shared> shared_;
};

// Holds `vaultBusy`: one account-vault operation at a time. Released when
// the guard goes away, on every path.
class VaultBusyGuard {
 public:
  // Takes the flag by compare-and-swap; none when it is already held.
  static std::optional<VaultBusyGuard> try_take(const AccountSwitchStore& store);
  // Retries every `interval` until the flag is free.
  static VaultBusyGuard wait_take(const AccountSwitchStore& store, std::chrono::milliseconds interval);

 private:
  explicit VaultBusyGuard(core::FlagHold hold) : hold_(std::move(hold)) {}
  core::FlagHold hold_;
};

// The persisted form of the state (schema 2: record and recoveries).
PersistedAccountSwitchFile persisted_form(const AccountSwitchState& state);

// Writes `account-switch.json` from the state (caller holds the lock) through
// the atomic file write; changes nothing in memory.
Status record_to_json(const std::filesystem::path& switch_file, const AccountSwitchState& state);

// Tabs whose input is held: recoveries with a pause reason, and with
// `queuePaused` the record's source tab and resume tab; sorted, unique.
std::vector<std::string> paused_tab_ids(const AccountSwitchState& state);

}  // namespace kovra::account_switch

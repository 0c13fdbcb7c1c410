// The account vault: saved agy logins per account in the credential store,
// listed in `vault-index.json`. The lock check every changing vault command
// runs, the account list they reply with, and the commands that save,
// annotate, remove and clear saved accounts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_switch/store.hpp"
#include "account_switch/vault_index.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "quota/quota.hpp"

namespace kovra::account_switch {

inline constexpr std::string_view kVaultUnsupported = "当前平台暂不支持账号库";
inline constexpr std::string_view kVaultBusy = "账号库操作进行中，请稍候";
inline constexpr std::string_view kNotConfirmed = "保存账号凭据前需要先确认";

// The account list: the saved entries (sorted by e-mail), the pending
// credential-recovery alert and whether the vault works here.
struct VaultList {
  std::vector<VaultIndexEntry> entries;
  std::optional<std::string> recovery;
  bool supported = false;
};

// Refuses while a vault switch moves credentials, or while the login
// terminal (`login_terminal_running`) or an `agy logout` runs. Takes the
// store lock for the checks only; changes nothing.
Status lock_vault(const AccountSwitchStore& store, bool login_terminal_running);

// The same checks on the state, for a caller that holds the store lock.
Status vault_lock_checks(const AccountSwitchState& state, bool login_terminal_running);

// The list; the index is read only where the vault is supported. Entries are
// sorted stably by e-mail with ASCII letters folded.
Result<VaultList> build_vault_list(const AccountSwitchStore& store);

// The reply of the vault commands: {supported, entries, recovery}, each entry
// {email, savedAtMs, fingerprint, note, tags, lastQuota}. A failure passes on.
Result<json::Json> list_entries(const Result<VaultList>& list);

// Empties the switch backup, then deletes the intent journal (a missing one
// is fine).
Status clear_backup_and_journal(const AccountSwitchStore& store);

// Stores `bytes` as the saved copy of `email` (the stored spelling of a
// listed address wins) and lists it; a new copy whose index write fails is
// deleted again.
Status save_credentials(const AccountSwitchStore& store, std::string_view email, std::string_view bytes);

// The commands. `login_terminal_running` is looked up by the caller before
// anything else; each takes `vaultBusy` for its whole run.
Result<json::Json> account_vault_list(const AccountSwitchStore& store);
Result<json::Json> account_vault_save_current(const AccountSwitchStore& store, bool login_terminal_running,
                                              bool confirmed, std::string_view agy_path);
Result<json::Json> account_vault_update_meta(const AccountSwitchStore& store, bool login_terminal_running,
                                             std::string_view email, std::string_view note,
                                             const std::vector<std::string>& tags);
Result<json::Json> account_vault_remove(const AccountSwitchStore& store, bool login_terminal_running,
                                        std::string_view email);
Result<json::Json> account_vault_clear(const AccountSwitchStore& store, bool login_terminal_running);

// The status-line quota feed's link to the vault: where the vault is
// supported, the sample of a listed account (ASCII case folded) becomes its
// `lastQuota`. The feed holds `vaultBusy` around the update.
quota::VaultLink vault_quota_link(const AccountSwitchStore& store);

}  // namespace kovra::account_switch

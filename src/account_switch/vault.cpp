#include "account_switch/texts.hpp"
#include "account_switch/vault.hpp"

#include <algorithm>

#include "account_switch/agy_login.hpp"
#include "account_switch/journal.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

namespace kovra::account_switch {

namespace {

unsigned char fold(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

bool email_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]);
  return a.size() < b.size();
}

VaultIndexEntry* find_entry(VaultIndexFile& index, std::string_view email) {
  for (VaultIndexEntry& entry : index.entries)
    if (same_email(entry.email, email)) return &entry;
  return nullptr;
}

std::string failure_of(VaultError kind) {
  return std::string(vault_error_message(kind));
}

json::Json entry_json(const VaultIndexEntry& entry) {
  json::Json quota = nullptr;
  if (entry.lastQuota) {
    json::Json tiers = json::Json::array();
    for (const VaultQuotaTier& tier : entry.lastQuota->tiers)
      tiers.push_back(json::Json{{"name", tier.name}, {"utilization", tier.utilization}});
    quota = json::Json{{"sampledAtMs", entry.lastQuota->sampledAtMs},
                       {"status", entry.lastQuota->status},
                       {"plan", entry.lastQuota->plan},
                       {"tiers", std::move(tiers)}};
  }
  return json::Json{{"email", entry.email}, {"savedAtMs", entry.savedAtMs}, {"fingerprint", entry.fingerprintShort},
                    {"note", entry.note},   {"tags", entry.tags},           {"lastQuota", std::move(quota)}};
}

// The shared start of the changing commands: support, confirmation (when
// asked for), `vaultBusy`, then the lock check.
Result<VaultBusyGuard> vault_guard(const AccountSwitchStore& store, bool login_terminal_running,
                                   std::optional<bool> confirmed = std::nullopt) {
  if (!store.vault_supported()) return fail(std::string(kVaultUnsupported));
  if (confirmed && !*confirmed) return fail(std::string(kNotConfirmed));
  auto busy = VaultBusyGuard::try_take(store);
  if (!busy) return fail(std::string(kVaultBusy));
  KOVRA_TRY(lock_vault(store, login_terminal_running));
  return std::move(*busy);
}

Result<json::Json> reply_list(const AccountSwitchStore& store) {
  return list_entries(build_vault_list(store));
}

}  // namespace

Status vault_lock_checks(const AccountSwitchState& state, bool login_terminal_running) {
  if (state.record && state.record->vaultSwitchInFlight) return fail(std::string(kVaultSwitchingText));
  if (login_terminal_running || state.loginBusy) return fail(std::string(kLoginOrLogoutRunningText));
  return {};
}

Status lock_vault(const AccountSwitchStore& store, bool login_terminal_running) {
  return store.with_state([&](const AccountSwitchState& state) -> Status {
    return vault_lock_checks(state, login_terminal_running);
  });
}

Result<VaultList> build_vault_list(const AccountSwitchStore& store) {
  VaultList list;
  list.supported = store.vault_supported();
  if (list.supported) {
    list.entries = KOVRA_TRY(account_index_read(store.vault_index_file())).entries;
    std::stable_sort(list.entries.begin(), list.entries.end(),
                     [](const VaultIndexEntry& a, const VaultIndexEntry& b) { return email_less(a.email, b.email); });
  }
  list.recovery = store.reconcile_notice();
  return list;
}

Result<json::Json> list_entries(const Result<VaultList>& list) {
  if (!list) return fail(list.error());
  json::Json entries = json::Json::array();
  for (const VaultIndexEntry& entry : list->entries) entries.push_back(entry_json(entry));
  return json::Json{{"supported", list->supported},
                    {"entries", std::move(entries)},
                    {"recovery", list->recovery ? json::Json(*list->recovery) : json::Json(nullptr)}};
}

Status clear_backup_and_journal(const AccountSwitchStore& store) {
  if (auto cleared = store.credentials().backup_clear(); !cleared) return fail(failure_of(cleared.error()));
  if (remove_journal(store.journal_file())) return fail(std::string(kJournalCleanupFailedText));
  return {};
}

Status save_credentials(const AccountSwitchStore& store, std::string_view email, std::string_view bytes) {
  VaultIndexFile index = KOVRA_TRY(account_index_read(store.vault_index_file()));
  VaultIndexEntry* found = find_entry(index, email);
  const std::string key = found ? found->email : std::string(email);
  if (auto written = store.credentials().vault_write(key, bytes); !written) return fail(failure_of(written.error()));

  VaultIndexEntry entry{key, core::now_ms(), fingerprint_short(bytes), "", {}, std::nullopt};
  if (found) {
    entry.note = found->note;
    entry.tags = found->tags;
    entry.lastQuota = found->lastQuota;
    *found = std::move(entry);
  } else {
    index.entries.push_back(std::move(entry));
  }
  if (auto saved = account_index_write(store.vault_index_file(), index); !saved) {
    // A copy the index does not list would be invisible: take it back.
    if (!found) (void)store.credentials().vault_delete(key);
    return fail(saved.error());
  }
  return {};
}

Result<json::Json> account_vault_list(const AccountSwitchStore& store) {
  return reply_list(store);
}

Result<json::Json> account_vault_save_current(const AccountSwitchStore& store, bool login_terminal_running,
                                              bool confirmed, std::string_view agy_path) {
  const VaultBusyGuard busy = KOVRA_TRY(vault_guard(store, login_terminal_running, confirmed));
  auto status = agy_login::login_status(agy_path);
  const std::string email = status ? std::string(core::trim_unicode_space(*status)) : std::string();
  if (email.empty()) return fail("官方命令未能确认当前登录邮箱，已拒绝保存");

  const CredentialRead live = store.credentials().keychain_read();
  if (!live) return fail(failure_of(live.error()));
  if (!*live) return fail("当前没有可保存的登录凭据");
  KOVRA_TRY(save_credentials(store, email, **live));
  return reply_list(store);
}

Result<json::Json> account_vault_update_meta(const AccountSwitchStore& store, bool login_terminal_running,
                                             std::string_view email, std::string_view note,
                                             const std::vector<std::string>& tags) {
  const VaultBusyGuard busy = KOVRA_TRY(vault_guard(store, login_terminal_running));
  const std::string_view wanted = core::trim_unicode_space(email);
  if (wanted.empty()) return fail("请指定账号邮箱");
  VaultIndexFile index = KOVRA_TRY(account_index_read(store.vault_index_file()));
  VaultIndexEntry* entry = find_entry(index, wanted);
  if (!entry) return fail(std::string(kNoSuchVaultAccountText));
  entry->note = std::string(core::trim_unicode_space(note));
  entry->tags.clear();
  for (const std::string& tag : tags)
    if (const std::string_view t = core::trim_unicode_space(tag); !t.empty()) entry->tags.emplace_back(t);
  KOVRA_TRY(account_index_write(store.vault_index_file(), index));
  return reply_list(store);
}

Result<json::Json> account_vault_remove(const AccountSwitchStore& store, bool login_terminal_running,
                                        std::string_view email) {
  const VaultBusyGuard busy = KOVRA_TRY(vault_guard(store, login_terminal_running));
  VaultIndexFile index = KOVRA_TRY(account_index_read(store.vault_index_file()));
  // The argument as given selects the entry; only the fallback key is trimmed.
  auto found = std::find_if(index.entries.begin(), index.entries.end(),
                            [&](const VaultIndexEntry& e) { return same_email(e.email, email); });
  const std::string key = found != index.entries.end() ? found->email : std::string(core::trim_unicode_space(email));
  if (auto deleted = store.credentials().vault_delete(key); !deleted) return fail(failure_of(deleted.error()));
  if (found != index.entries.end()) {
    index.entries.erase(found);
    KOVRA_TRY(account_index_write(store.vault_index_file(), index));
  }
  return reply_list(store);
}

Result<json::Json> account_vault_clear(const AccountSwitchStore& store, bool login_terminal_running) {
  const VaultBusyGuard busy = KOVRA_TRY(vault_guard(store, login_terminal_running));
  if (store.reconcile_notice()) return fail("存在未处理的凭据恢复告警，请先处理告警");
  VaultIndexFile index = KOVRA_TRY(account_index_read(store.vault_index_file()));
  std::vector<VaultIndexEntry> kept;
  std::optional<VaultError> last_failure;
  for (VaultIndexEntry& entry : index.entries) {
    if (auto deleted = store.credentials().vault_delete(entry.email); !deleted) {
      last_failure = deleted.error();
      kept.push_back(std::move(entry));
    }
  }
  index.entries = std::move(kept);
  KOVRA_TRY(account_index_write(store.vault_index_file(), index));
  if (last_failure) return fail(failure_of(*last_failure));
  KOVRA_TRY(clear_backup_and_journal(store));
  return reply_list(store);
}

quota::VaultLink vault_quota_link(const AccountSwitchStore& store) {
  quota::VaultLink link;
  link.supported = store.vault_supported();
  link.busy = &store.vault_busy();
  link.store_last_quota = [store](const std::string& email, const quota::VaultQuotaSample& sample) {
    auto index = account_index_read(store.vault_index_file());
    if (!index) return;
    VaultIndexEntry* entry = find_entry(*index, core::trim_unicode_space(email));
    if (!entry) return;
    VaultQuotaSnapshot snapshot{sample.sampledAtMs, sample.status, sample.plan, {}};
    for (const auto& [name, utilization] : sample.tiers) snapshot.tiers.push_back({name, utilization});
    entry->lastQuota = std::move(snapshot);
    (void)account_index_write(store.vault_index_file(), *index);
  };
  return link;
}

}  // namespace kovra::account_switch

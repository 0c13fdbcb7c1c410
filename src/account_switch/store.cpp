#include "account_switch/store.hpp"

#include <algorithm>
#include <thread>

#include "app/atomic_write.hpp"

namespace kovra::account_switch {

AccountSwitchStore::AccountSwitchStore(const std::filesystem::path& data_folder,
                                       std::shared_ptr<CredentialStore> credentials, bool vault_supported)
    : shared_(std::make_shared<Shared>()) {
  shared_->credentials = std::move(credentials);
  shared_->vault_supported = vault_supported;
  shared_->switch_file = data_folder / "account-switch.json";
  shared_->vault_index_file = data_folder / "vault-index.json";
  shared_->journal_file = data_folder / "agy-switch-journal.json";
}

std::optional<std::string> AccountSwitchStore::reconcile_notice() const {
  std::lock_guard guard(shared_->notice_mu);
  return shared_->notice;
}

void AccountSwitchStore::set_reconcile_notice(std::optional<std::string> notice) const {
  std::lock_guard guard(shared_->notice_mu);
  shared_->notice = std::move(notice);
}

std::optional<VaultBusyGuard> VaultBusyGuard::try_take(const AccountSwitchStore& store) {
  auto hold = core::FlagHold::try_take(store.vault_busy());
  if (!hold) return std::nullopt;
  return VaultBusyGuard(std::move(*hold));
}

VaultBusyGuard VaultBusyGuard::wait_take(const AccountSwitchStore& store, std::chrono::milliseconds interval) {
  for (;;) {
    if (auto guard = try_take(store)) return std::move(*guard);
    std::this_thread::sleep_for(interval);
  }
}

PersistedAccountSwitchFile persisted_form(const AccountSwitchState& state) {
  return PersistedAccountSwitchFile{kSwitchFileVersion, state.record, state.recoveries};
}

Status record_to_json(const std::filesystem::path& switch_file, const AccountSwitchState& state) {
  const std::string text = KOVRA_TRY(switch_file_text(persisted_form(state)));
  return app::atomic_write(switch_file, text);
}

std::vector<std::string> paused_tab_ids(const AccountSwitchState& state) {
  std::vector<std::string> tabs;
  for (const auto& [tab, recovery] : state.recoveries)
    if (recovery.pauseReason) tabs.push_back(tab);
  if (state.record && state.record->queuePaused) {
    if (state.record->source && !state.record->source->tabId.empty())
      tabs.push_back(state.record->source->tabId);
    if (state.record->resumeTabId && !state.record->resumeTabId->empty())
      tabs.push_back(*state.record->resumeTabId);
  }
  std::sort(tabs.begin(), tabs.end());
  tabs.erase(std::unique(tabs.begin(), tabs.end()), tabs.end());
  return tabs;
}

}  // namespace kovra::account_switch

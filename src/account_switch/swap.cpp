#include "account_switch/swap.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "account_switch/agy_login.hpp"
#include "account_switch/journal.hpp"
#include "account_switch/records.hpp"
#include "account_switch/texts.hpp"
#include "account_switch/vault_index.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

namespace kovra::account_switch {

namespace {

using Bytes = std::optional<std::string>;

// Same login: both none, or both present with equal fingerprints.
bool same_credentials(const Bytes& a, const Bytes& b) {
  if (!a || !b) return !a && !b;
  return sha256_hex(*a) == sha256_hex(*b);
}

SwapOutcome aborted(std::string reason) {
  return {SwapKind::Aborted, {}, false, std::move(reason)};
}

// A failure before anything live was written: kind 12 is Unsupported.
SwapOutcome refused(VaultError kind) {
  if (kind == VaultError::Unsupported) return {SwapKind::Unsupported, {}, false, {}};
  return aborted(std::string(vault_error_message(kind)));
}

const VaultIndexEntry* find_entry(const VaultIndexFile& index, std::string_view email) {
  for (const VaultIndexEntry& entry : index.entries)
    if (same_email(entry.email, email)) return &entry;
  return nullptr;
}

class Swap {
 public:
  Swap(const AccountSwitchStore& store, std::string_view agy_path)
      : store_(store), creds_(store.credentials()), agy_path_(agy_path) {}

  SwapOutcome run(std::string_view target_email) {
    // The target's entry; its stored e-mail is the key from here on.
    auto index = account_index_read(store_.vault_index_file());
    if (!index) return aborted(std::string(kIndexUnreadable));
    const VaultIndexEntry* entry = find_entry(*index, target_email);
    if (!entry) return aborted(std::string(kNoSuchVaultAccountText));
    key_ = entry->email;

    // Best effort: the live account's saved copy is brought up to date.
    refresh_current_copy();

    // The target's credentials.
    auto target = creds_.vault_read(key_);
    if (!target) return refused(target.error());
    if (!*target) return aborted("账号库中缺少该账号的凭据快照，请重新保存");
    t_ = std::move(**target);
    target_sha_ = sha256_hex(t_);

    // The live credentials, kept in the backup slot.
    auto live = creds_.keychain_read();
    if (!live) return refused(live.error());
    f_ = std::move(*live);
    if (f_) {
      f0_sha_ = sha256_hex(*f_);
      if (auto backed = creds_.backup_write(*f_); !backed) {
        (void)creds_.backup_clear();
        return refused(backed.error());
      }
    }

    // The intent, before anything live changes.
    if (!write_phase(JournalPhase::Prepared)) {
      if (!f_ || creds_.backup_clear()) (void)remove_journal(store_.journal_file());
      return aborted("意图日志写入失败");
    }

    // Nobody else changed the keychain meanwhile.
    auto again = creds_.keychain_read();
    if (!again) {
      cleanup_before_write();
      return refused(again.error());
    }
    if (!same_credentials(*again, f_)) {
      cleanup_before_write();
      return aborted("钥匙串已被其他程序改写");
    }

    // The keychain, read back.
    if (auto written = creds_.keychain_write(t_); !written) return roll_back(vault_error_message(written.error()));
    auto native = creds_.keychain_read();
    if (!native) return roll_back(vault_error_message(native.error()));
    if (!same_credentials(*native, t_)) return roll_back("钥匙串读回与目标不一致");

    // The mirror, read back.
    (void)write_phase(JournalPhase::NativeWritten);
    mirror_touched_ = true;
    if (auto written = creds_.mirror_write(t_); !written) return roll_back(vault_error_message(written.error()));
    auto mirror = creds_.mirror_read();
    if (!mirror) return roll_back(vault_error_message(mirror.error()));
    if (!same_credentials(*mirror, t_)) return roll_back(kMirrorReadBackText);

    // The official tool confirms the account.
    (void)write_phase(JournalPhase::MirrorWritten);
    auto confirmed = agy_login::login_status(agy_path_);
    if (!confirmed) return roll_back(kLoginCheckFailedReason);
    if (!same_email(*confirmed, key_)) return roll_back(kLoginCheckMismatchReason);

    // Done; the backup and the journal go.
    SwapOutcome outcome{SwapKind::Switched, std::move(*confirmed), false, {}};
    if (f_ && !creds_.backup_clear())
      outcome.cleanupFailed = true;
    else
      outcome.cleanupFailed = remove_journal(store_.journal_file());
    return outcome;
  }

 private:
  void refresh_current_copy() {
    auto live_email = agy_login::login_status(agy_path_);
    if (!live_email) return;
    auto index = account_index_read(store_.vault_index_file());
    if (!index) return;
    const std::string_view wanted = core::trim_unicode_space(*live_email);
    VaultIndexEntry* entry = nullptr;
    for (VaultIndexEntry& e : index->entries)
      if (same_email(e.email, wanted)) {
        entry = &e;
        break;
      }
    if (!entry) return;
    auto live = creds_.keychain_read();
    if (!live || !*live) return;
    auto saved = creds_.vault_read(entry->email);
    if (!saved) return;
    if (same_credentials(*saved, *live)) return;
    if (!creds_.vault_write(entry->email, **live)) return;
    entry->savedAtMs = core::now_ms();
    entry->fingerprintShort = fingerprint_short(**live);
    (void)account_index_write(store_.vault_index_file(), *index);
  }

  bool write_phase(JournalPhase phase) {
    IntentJournal journal{1, phase, f0_sha_, target_sha_, core::now_secs()};
    return write_journal(store_.journal_file(), journal).has_value();
  }

  void cleanup_before_write() {
    if (!f_ || creds_.backup_clear()) (void)remove_journal(store_.journal_file());
  }

  SwapOutcome rollback_failed(std::string reason) { return {SwapKind::RollbackFailed, {}, false, std::move(reason)}; }

  SwapOutcome roll_back(std::string_view reason) {
    // Nothing to go back to.
    if (!f_) return {SwapKind::NeedsLogin, {}, false, {}};

    // The keychain: back to F unless someone else wrote it.
    auto current = creds_.keychain_read();
    if (!current) return rollback_failed("钥匙串读取失败，无法确认当前状态");
    if (!*current) return rollback_failed("钥匙串已被其他程序改写，未覆盖");
    if (same_credentials(*current, t_)) {
      if (auto written = creds_.keychain_write(*f_); !written)
        return rollback_failed(std::string(vault_error_message(written.error())));
      auto back = creds_.keychain_read();
      if (!back || !same_credentials(*back, f_)) return rollback_failed("恢复后读回与原凭据不一致");
    } else if (!same_credentials(*current, f_)) {
      return rollback_failed("钥匙串已被其他程序改写，未覆盖");
    }

    // The mirror, when the swap reached it.
    if (mirror_touched_) {
      auto written = creds_.mirror_write(*f_);
      if (!written) return rollback_failed("镜像文件恢复失败");
      auto back = creds_.mirror_read();
      if (!back || !same_credentials(*back, f_)) return rollback_failed("镜像文件恢复失败");
    }
    clear_backup_then_journal(store_);
    return {SwapKind::RolledBack, {}, false, std::string(reason)};
  }

  const AccountSwitchStore& store_;
  CredentialStore& creds_;
  std::string_view agy_path_;
  std::string key_;
  std::string t_;
  std::string target_sha_;
  Bytes f_;
  std::optional<std::string> f0_sha_;
  bool mirror_touched_ = false;
};

}  // namespace

SwapOutcome swap_credentials(const AccountSwitchStore& store, std::string_view target_email,
                             std::string_view agy_path) {
  return Swap(store, agy_path).run(target_email);
}

std::string outcome_text(const SwapOutcome& outcome) {
  switch (outcome.kind) {
    case SwapKind::Switched:
      return {};
    case SwapKind::Aborted:
      return fmt::format("切换已中止，登录凭据未改动：{}", outcome.reason);
    case SwapKind::RolledBack:
      return fmt::format("切换失败，已恢复原登录：{}", outcome.reason);
    case SwapKind::NeedsLogin:
      return "原凭据不存在，需重新登录";
    case SwapKind::RollbackFailed:
      return fmt::format("回滚未完成，需人工处理：{}；已保留备份与日志", outcome.reason);
    case SwapKind::Unsupported:
      return std::string(vault_error_message(VaultError::Unsupported));
  }
  return {};
}

void clear_backup_then_journal(const AccountSwitchStore& store) {
  if (store.credentials().backup_clear()) (void)remove_journal(store.journal_file());
}

}  // namespace kovra::account_switch

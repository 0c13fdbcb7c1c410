// The credential swap: installs an account's saved login as the live agy
// login as a transaction (backup, intent journal, keychain, mirror, each read
// back, then `agy login --status`), and restores the previous login when a
// step fails.
#pragma once

#include <string>
#include <string_view>

#include "account_switch/store.hpp"

namespace kovra::account_switch {

// The rollback reasons of the final login check: the switch then needs a login.
inline constexpr std::string_view kLoginCheckFailedReason = "官方登录状态核验失败";
inline constexpr std::string_view kLoginCheckMismatchReason = "核验邮箱与目标账号不符";

enum class SwapKind { Switched, Aborted, RolledBack, NeedsLogin, RollbackFailed, Unsupported };

struct SwapOutcome {
  SwapKind kind;
  std::string email;           // Switched: the e-mail agy reported
  bool cleanupFailed = false;  // Switched: the backup or the journal is still there
  std::string reason;          // Aborted, RolledBack, RollbackFailed
};

// Swaps in the saved copy of `target_email`. The caller holds `vaultBusy`
// and no lock; the swap takes no lock of the store. Runs `agy login --status`
// at most twice.
SwapOutcome swap_credentials(const AccountSwitchStore& store, std::string_view target_email, std::string_view agy_path);

// The user-facing text of a failed swap; empty for Switched.
std::string outcome_text(const SwapOutcome& outcome);

// Clears the switch backup and, only when that succeeded, removes the
// journal. Both results are ignored.
void clear_backup_then_journal(const AccountSwitchStore& store);

}  // namespace kovra::account_switch

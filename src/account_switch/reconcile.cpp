#include "account_switch/reconcile.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "account_switch/journal.hpp"
#include "account_switch/records.hpp"
#include "account_switch/texts.hpp"
#include "core/clock.hpp"
#include "platform/thread_name.hpp"

namespace kovra::account_switch {

namespace {

using namespace std::chrono_literals;

enum class Direction : uint8_t { Clean, Completed, Restored };

// A direction, or the notice text of a failure.
using ReconcileOutcome = std::expected<Direction, std::string>;

constexpr std::string_view kJournalUnreadable = "意图日志无法读取，已保留";
constexpr std::string_view kNeither = "钥匙串当前值既不是目标也不是原凭据，需人工处理；已保留备份与日志";
constexpr std::string_view kRollbackSettled = "启动对账已自动处理上次未完成的凭据恢复。";

std::string unfinished(std::string_view why) {
  return fmt::format("对账未完成：{}", why);
}

std::unexpected<std::string> failed(VaultError kind) {
  if (kind == VaultError::Unsupported) return fail(std::string(vault_error_message(kind)));
  return fail(unfinished(vault_error_message(kind)));
}

// Finishes or undoes the swap the journal records; the outcome to publish.
ReconcileOutcome settle(const AccountSwitchStore& store) {
  CredentialStore& creds = store.credentials();

  auto read = read_journal(store.journal_file());
  if (!read) return fail(std::string(kJournalUnreadable));
  if (!*read) {
    // No swap was cut off: a leftover backup goes, then housekeeping.
    if (auto backup = creds.backup_read(); backup && *backup) (void)creds.backup_clear();
    (void)creds.probe();
    return Direction::Clean;
  }
  const IntentJournal& journal = **read;

  auto live = creds.keychain_read();
  if (!live) return failed(live.error());
  Direction direction;
  if (*live) {
    const std::string h = sha256_hex(**live);
    if (h == journal.target_sha256)
      direction = Direction::Completed;
    else if (journal.f0_sha256 && h == *journal.f0_sha256)
      direction = Direction::Restored;
    else
      return fail(std::string(kNeither));

    // The mirror follows the keychain, read back.
    if (auto written = creds.mirror_write(**live); !written) return failed(written.error());
    auto mirror = creds.mirror_read();
    if (!mirror) return failed(mirror.error());
    if (!*mirror || sha256_hex(**mirror) != h) return fail(unfinished(kMirrorReadBackText));
  } else {
    if (journal.f0_sha256) return fail(std::string(kNeither));
    direction = Direction::Restored;  // nothing before, nothing now: the mirror stays
  }

  if (auto cleared = creds.backup_clear(); !cleared) return failed(cleared.error());
  if (remove_journal(store.journal_file())) return fail(unfinished(kJournalCleanupFailedText));
  return direction;
}

// The notice first, then the switch state under its own lock.
void publish(const AccountSwitchStore& store, const ReconcileOutcome& outcome) {
  store.set_reconcile_notice(outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
  if (!outcome) return;

  auto lock = store.lock();
  AccountSwitchState& state = store.state(lock);
  if (*outcome != Direction::Clean) ++state.identityEpoch;
  if (state.record && state.record->vaultOutcome == "rollback_failed" && !state.record->vaultSwitchInFlight) {
    state.record->vaultOutcome.reset();
    state.record->vaultError.reset();
    state.record->detail = std::string(kRollbackSettled);
    state.record->updatedAtMs = core::now_ms();
    (void)record_to_json(store.switch_file(), state);
  }
}

}  // namespace

void reconcile_credentials(const AccountSwitchStore& store) {
  if (!store.vault_supported()) return;
  VaultBusyGuard busy = VaultBusyGuard::wait_take(store, 50ms);
  publish(store, settle(store));
  store.mark_reconciled();
}

void start_reconciliation(const AccountSwitchStore& store) {
  try {
    std::thread([store] {
      platform::set_current_thread_name("kovra-reconcile");
      reconcile_credentials(store);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the journal and the backup stay for the next start.
  }
}

}  // namespace kovra::account_switch

// The account-switch record, its held send queues and the file
// `account-switch.json` that keeps them across restarts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::account_switch {

enum class SwitchMode : uint8_t { LoginOnly, Handoff };

// The first seven are active; Completed and Canceled are final.
enum class SwitchStage : uint8_t {
  AwaitingExits,
  AwaitingLogin,
  Resuming,
  Paused,
  IdentityMismatch,
  IdentityUnverified,
  SessionInaccessible,
  Completed,
  Canceled,
};

enum class PauseReason : uint8_t { Switching, Restart, Canceled, NewSession };

constexpr std::array<std::pair<SwitchMode, std::string_view>, 2> json_values(SwitchMode) {
  return {{{SwitchMode::LoginOnly, "login_only"}, {SwitchMode::Handoff, "handoff"}}};
}

constexpr std::array<std::pair<SwitchStage, std::string_view>, 9> json_values(SwitchStage) {
  return {{{SwitchStage::AwaitingExits, "awaiting_exits"},
           {SwitchStage::AwaitingLogin, "awaiting_login"},
           {SwitchStage::Resuming, "resuming"},
           {SwitchStage::Paused, "paused"},
           {SwitchStage::IdentityMismatch, "identity_mismatch"},
           {SwitchStage::IdentityUnverified, "identity_unverified"},
           {SwitchStage::SessionInaccessible, "session_inaccessible"},
           {SwitchStage::Completed, "completed"},
           {SwitchStage::Canceled, "canceled"}}};
}

constexpr std::array<std::pair<PauseReason, std::string_view>, 4> json_values(PauseReason) {
  return {{{PauseReason::Switching, "switching"},
           {PauseReason::Restart, "restart"},
           {PauseReason::Canceled, "canceled"},
           {PauseReason::NewSession, "new_session"}}};
}

// A stage below Completed.
constexpr bool is_active(SwitchStage stage) { return stage < SwitchStage::Completed; }

struct SwitchQueueItem {
  std::string text;
  std::optional<uint64_t> sendAt;

  bool operator==(const SwitchQueueItem&) const = default;
  static constexpr std::string_view json_name = "struct SwitchQueueItem";
  static constexpr auto json_fields() {
    return std::tuple{json::required("text", &SwitchQueueItem::text),
                      json::field("sendAt", &SwitchQueueItem::sendAt).unless_empty()};
  }
};

// The session whose work a switch carries over.
struct AccountSwitchSource {
  std::string tabId;
  std::string projectPath;
  std::optional<std::string> worktreePath;
  std::optional<std::string> worktreeBranch;
  std::string sessionId;
  std::string title;
  std::vector<std::string> args;
  std::vector<std::string> addDirs;
  std::vector<SwitchQueueItem> queuedItems;
  std::optional<std::string> inFlightText;
  std::vector<std::string> inFlightItems;
  std::optional<std::string> sourceAccount;

  bool operator==(const AccountSwitchSource&) const = default;
  static constexpr std::string_view json_name = "struct AccountSwitchSource";
  static constexpr auto json_fields() {
    using S = AccountSwitchSource;
    return std::tuple{json::required("tabId", &S::tabId),
                      json::required("projectPath", &S::projectPath),
                      json::field("worktreePath", &S::worktreePath).unless_empty(),
                      json::field("worktreeBranch", &S::worktreeBranch).unless_empty(),
                      json::required("sessionId", &S::sessionId),
                      json::required("title", &S::title),
                      json::field("args", &S::args),
                      json::field("addDirs", &S::addDirs),
                      json::field("queuedItems", &S::queuedItems),
                      json::field("inFlightText", &S::inFlightText).unless_empty(),
                      json::field("inFlightItems", &S::inFlightItems).unless_empty(),
                      json::field("sourceAccount", &S::sourceAccount).unless_empty()};
  }
};

// The single switch: in progress, or finished and not yet dismissed.
struct AccountSwitchRecord {
  std::string id;
  SwitchMode mode = SwitchMode::LoginOnly;
  SwitchStage stage = SwitchStage::AwaitingExits;
  std::string targetAccount;
  bool forceRelogin = false;
  bool reusedExistingLogin = false;
  std::optional<AccountSwitchSource> source;
  bool queuePaused = false;
  bool loginTerminalOpened = false;
  std::optional<std::string> loginTabId;
  std::optional<uint64_t> loginPtyGen;
  std::optional<int32_t> loginExitCode;
  std::optional<std::string> resumeTabId;
  std::optional<uint64_t> resumePtyGen;
  std::optional<int32_t> resumeExitCode;
  std::optional<std::string> observedEmail;
  std::optional<std::string> observedSessionId;
  std::optional<std::string> observedState;
  bool loginMayHaveChanged = false;
  std::optional<SwitchStage> pausedFromStage;
  std::optional<PauseReason> priorPauseReason;
  bool logoutDone = false;
  bool loginProbing = false;
  bool vaultSwitchInFlight = false;
  std::optional<std::string> vaultError;
  std::optional<std::string> vaultOutcome;
  std::string detail;
  uint64_t createdAtMs = 0;
  uint64_t updatedAtMs = 0;

  bool operator==(const AccountSwitchRecord&) const = default;
  static constexpr std::string_view json_name = "struct AccountSwitchRecord";
  static constexpr auto json_fields() {
    using R = AccountSwitchRecord;
    return std::tuple{json::required("id", &R::id),
                      json::required("mode", &R::mode),
                      json::required("stage", &R::stage),
                      json::required("targetAccount", &R::targetAccount),
                      json::field("forceRelogin", &R::forceRelogin),
                      json::field("reusedExistingLogin", &R::reusedExistingLogin),
                      json::field("source", &R::source).unless_empty(),
                      json::field("queuePaused", &R::queuePaused),
                      json::field("loginTerminalOpened", &R::loginTerminalOpened),
                      json::field("loginTabId", &R::loginTabId).unless_empty(),
                      json::field("loginPtyGen", &R::loginPtyGen).unless_empty(),
                      json::field("loginExitCode", &R::loginExitCode).unless_empty(),
                      json::field("resumeTabId", &R::resumeTabId).unless_empty(),
                      json::field("resumePtyGen", &R::resumePtyGen).unless_empty(),
                      json::field("resumeExitCode", &R::resumeExitCode).unless_empty(),
                      json::field("observedEmail", &R::observedEmail).unless_empty(),
                      json::field("observedSessionId", &R::observedSessionId).unless_empty(),
                      json::field("observedState", &R::observedState).unless_empty(),
                      json::field("loginMayHaveChanged", &R::loginMayHaveChanged),
                      json::field("pausedFromStage", &R::pausedFromStage).unless_empty(),
                      json::field("priorPauseReason", &R::priorPauseReason).unless_empty(),
                      json::field("logoutDone", &R::logoutDone),
                      json::field("loginProbing", &R::loginProbing),
                      json::field("vaultSwitchInFlight", &R::vaultSwitchInFlight),
                      json::field("vaultError", &R::vaultError).unless_empty(),
                      json::field("vaultOutcome", &R::vaultOutcome).unless_empty(),
                      json::required("detail", &R::detail),
                      json::required("createdAtMs", &R::createdAtMs),
                      json::required("updatedAtMs", &R::updatedAtMs)};
  }
};

// A send queue held back after a switch; keyed by its source's tab id.
struct QueueRecovery {
  std::string id;
  AccountSwitchSource source;
  std::string targetAccount;
  std::optional<PauseReason> pauseReason;  // written as null when none

  bool operator==(const QueueRecovery&) const = default;
  static constexpr std::string_view json_name = "struct QueueRecovery";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &QueueRecovery::id),
                      json::required("source", &QueueRecovery::source),
                      json::required("targetAccount", &QueueRecovery::targetAccount),
                      json::field("pauseReason", &QueueRecovery::pauseReason)};
  }
};

// The local agy login as last observed.
struct HostAccount {
  std::string email;
  bool verifiedLive = false;
  std::optional<std::string> tabId;
  std::optional<uint64_t> ptyGen;
  uint64_t observedAtMs = 0;
  std::optional<std::string> source;

  bool operator==(const HostAccount&) const = default;
  static constexpr std::string_view json_name = "struct HostAccount";
  static constexpr auto json_fields() {
    using H = HostAccount;
    return std::tuple{json::required("email", &H::email),
                      json::required("verifiedLive", &H::verifiedLive),
                      json::field("tabId", &H::tabId).unless_empty(),
                      json::field("ptyGen", &H::ptyGen).unless_empty(),
                      json::required("observedAtMs", &H::observedAtMs),
                      json::field("source", &H::source).unless_empty()};
  }
};

// The content of `account-switch.json`.
struct PersistedAccountSwitchFile {
  uint32_t schemaVersion = 2;
  std::optional<AccountSwitchRecord> record;
  std::map<std::string, QueueRecovery> recoveries;

  bool operator==(const PersistedAccountSwitchFile&) const = default;
  static constexpr std::string_view json_name = "struct PersistedAccountSwitchFile";
  static constexpr auto json_fields() {
    using P = PersistedAccountSwitchFile;
    return std::tuple{json::required("schemaVersion", &P::schemaVersion),
                      json::field("record", &P::record),
                      json::field("recoveries", &P::recoveries)};
  }
};

inline constexpr uint32_t kSwitchFileVersion = 2;

// The file text: two-space indent, no final line break.
Result<std::string> switch_file_text(const PersistedAccountSwitchFile& file);

// Parses the file text strictly. A `schemaVersion` other than 1 or 2 fails;
// the caller migrates version 1.
Result<PersistedAccountSwitchFile> parse_switch_file(std::string_view text);

// Same account: both non-empty, same byte length, equal after folding ASCII A-Z.
bool same_email(std::string_view a, std::string_view b);

}  // namespace kovra::account_switch

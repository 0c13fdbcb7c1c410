// The quota cache of the signed-in agy account (quota-cache.json in the data
// folder) and the feed that keeps it current from the tool's status lines.
// Nothing is kept in memory: every read opens the file again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace kovra::quota {

// One quota window of the account.
struct QuotaTier {
  std::string name;
  double utilization = 0;  // percent, 0 to 100
  std::optional<std::string> resetsAt;

  static constexpr std::string_view json_name = "struct QuotaTier";
  static constexpr auto json_fields() {
    return std::tuple{json::required("name", &QuotaTier::name), json::required("utilization", &QuotaTier::utilization),
                      json::field("resetsAt", &QuotaTier::resetsAt)};
  }
};

struct ExtraUsage {
  bool isEnabled = false;
  std::optional<double> monthlyLimit;
  std::optional<double> usedCredits;
  std::optional<double> utilization;
  std::optional<std::string> currency;

  static constexpr std::string_view json_name = "struct ExtraUsage";
  static constexpr auto json_fields() {
    using E = ExtraUsage;
    return std::tuple{json::required("isEnabled", &E::isEnabled), json::field("monthlyLimit", &E::monthlyLimit),
                      json::field("usedCredits", &E::usedCredits), json::field("utilization", &E::utilization),
                      json::field("currency", &E::currency)};
  }
};

struct Subscription {
  std::string plan;
  std::string status;
  std::optional<std::string> startedAt;
  std::optional<std::string> trialEndsAt;
  std::optional<std::string> tier;  // the account's e-mail address

  static constexpr std::string_view json_name = "struct Subscription";
  static constexpr auto json_fields() {
    using S = Subscription;
    return std::tuple{json::required("plan", &S::plan), json::required("status", &S::status),
                      json::field("startedAt", &S::startedAt), json::field("trialEndsAt", &S::trialEndsAt),
                      json::field("tier", &S::tier)};
  }
};

// The whole content of quota-cache.json and the reply of `account_quota`.
struct AccountQuota {
  std::string status;
  std::optional<std::string> message;
  std::vector<QuotaTier> tiers;
  std::optional<ExtraUsage> extraUsage;
  std::optional<Subscription> subscription;
  uint64_t updatedAtMs = 0;
  uint64_t accountObservedAtMs = 0;

  static constexpr std::string_view json_name = "struct AccountQuota";
  static constexpr auto json_fields() {
    using A = AccountQuota;
    return std::tuple{json::required("status", &A::status),
                      json::field("message", &A::message),
                      json::required("tiers", &A::tiers),
                      json::field("extraUsage", &A::extraUsage),
                      json::field("subscription", &A::subscription),
                      json::field("updatedAtMs", &A::updatedAtMs),
                      json::field("accountObservedAtMs", &A::accountObservedAtMs)};
  }
};

// The hint of the default record.
inline constexpr std::string_view kNoCacheMessage = "打开任意 agy 会话后自动同步账号配额";

// The data folder joined with quota-cache.json.
std::filesystem::path cache_file();

// The record answered when there is no readable cache.
AccountQuota default_account_quota();

// Trimmed; none for nothing, an empty text or a placeholder date
// (five or more bytes beginning with "1970-" or "0001-").
std::optional<std::string> clean_reset_time(std::optional<std::string> value);

// 0 "gemini-5h"/"gemini-five-hour", 1 "gemini-weekly", 2 "claude-5h"/
// "claude-five-hour"/"3p-5h", 3 "claude-weekly"/"3p-weekly", 4 "five_hour",
// 5 "seven_day"; any other name 10. Names are compared exactly.
int tier_rank(std::string_view name);

// Cleans every reset time, then sorts stably by rank, then by name.
void normalize_tiers(std::vector<QuotaTier>& tiers);

// The cached record, normalised; none when the file is missing, unreadable,
// not UTF-8 or not a valid record. Never reports an error.
std::optional<AccountQuota> read_cache();

// read_cache(), or the default record.
AccountQuota load_account_quota();

// Every key present, absent values as null, non-finite doubles as null.
json::Json account_quota_to_json(const AccountQuota& quota);

// --- the feed from status lines -------------------------------------------

// What the feed copies into the vault index entry of the reported account.
struct VaultQuotaSample {
  uint64_t sampledAtMs = 0;
  std::string status;
  std::string plan;
  std::vector<std::pair<std::string, double>> tiers;  // name, utilization
};

// What the feed needs of the account vault. With `supported` false (or no
// store function) the vault index is never touched.
struct VaultLink {
  bool supported = false;
  // vaultBusy of the account-switch store: held by the feed while it stores.
  std::atomic<bool>* busy = nullptr;
  // Reads vault-index.json, replaces the lastQuota of the first entry whose
  // email equals the given one ignoring ASCII case, and writes the index;
  // does nothing when no entry matches. Failures are silent.
  std::function<void(const std::string& email, const VaultQuotaSample& sample)> store_last_quota;
};

// One status line (`line`, with its trimmed `email`): rewrites
// quota-cache.json for the reported account and, for a named account, its
// lastQuota in the vault index. Every failure is silent. When another holder
// has `busy`, the vault update is skipped (the feed runs under the terminal
// session lock and must not wait).
void feed_status_line(const json::Json& line, const std::string& email, const VaultLink& vault = {});

// The feed as the status server calls it (hooks::StatusServices::quota_feed).
std::function<void(const json::Json&, const std::string&)> make_quota_feed(VaultLink vault = {});

}  // namespace kovra::quota

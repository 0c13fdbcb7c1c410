#include "quota/quota.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>

#include "app/atomic_write.hpp"
#include "app/paths.hpp"
#include "core/clock.hpp"
#include "core/flag_hold.hpp"
#include "core/text.hpp"

namespace kovra::quota {

namespace {

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_space(text));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string string_member(const json::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// 100 times the used share; none for an entry that reports neither fraction.
std::optional<double> utilization_of(const json::Json& entry) {
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  if (auto remaining = number("remaining_fraction")) return 100.0 * (1.0 - std::clamp(*remaining, 0.0, 1.0));
  if (auto used = number("used_fraction")) return 100.0 * std::clamp(*used, 0.0, 1.0);
  return std::nullopt;
}

// The reported windows in ascending key order, disabled and unmeasured ones left out.
std::vector<QuotaTier> tiers_of(const json::Json& quota) {
  std::map<std::string, const json::Json*> sorted;
  for (auto it = quota.begin(); it != quota.end(); ++it) sorted.insert_or_assign(it.key(), &it.value());
  std::vector<QuotaTier> tiers;
  for (const auto& [name, entry] : sorted) {
    if (!entry->is_object()) continue;
    if (auto d = entry->find("disabled"); d != entry->end() && d->is_boolean() && d->get<bool>()) continue;
    std::optional<double> utilization = utilization_of(*entry);
    if (!utilization) continue;
    std::optional<std::string> reset;
    if (auto r = entry->find("reset_time"); r != entry->end() && r->is_string()) reset = r->get<std::string>();
    tiers.push_back(QuotaTier{name, *utilization, clean_reset_time(std::move(reset))});
  }
  return tiers;
}

void null_if_not_finite(json::Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) value = nullptr;
}

void store_vault_sample(const AccountQuota& record, const std::string& email, const VaultLink& vault) {
  if (email.empty() || !vault.supported || !vault.store_last_quota) return;
  const auto busy = vault.busy ? core::FlagHold::try_take(*vault.busy) : std::nullopt;
  if (vault.busy && !busy) return;  // another holder: skip
  VaultQuotaSample sample;
  sample.sampledAtMs = record.updatedAtMs != 0 ? record.updatedAtMs : core::now_ms();
  sample.status = record.status;
  if (record.subscription) {
    const Subscription& s = *record.subscription;
    sample.plan = !trimmed(s.plan).empty() ? s.plan : s.tier.value_or("");
  }
  for (const QuotaTier& t : record.tiers) sample.tiers.emplace_back(t.name, t.utilization);
  vault.store_last_quota(email, sample);
}

}  // namespace

std::filesystem::path cache_file() {
  return app::data_dir() / "quota-cache.json";
}

AccountQuota default_account_quota() {
  AccountQuota q;
  q.status = "no_credentials";
  q.message = std::string(kNoCacheMessage);
  return q;
}

std::optional<std::string> clean_reset_time(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string t = trimmed(*value);
  if (t.empty()) return std::nullopt;
  if (t.size() >= 5 && (t.starts_with("1970-") || t.starts_with("0001-"))) return std::nullopt;
  return t;
}

int tier_rank(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"gemini-5h", 0}, {"gemini-five-hour", 0}, {"gemini-weekly", 1}, {"claude-5h", 2}, {"claude-five-hour", 2},
      {"3p-5h", 2},     {"claude-weekly", 3},    {"3p-weekly", 3},     {"five_hour", 4}, {"seven_day", 5},
  };
  for (const auto& [n, rank] : kRanks)
    if (n == name) return rank;
  return 10;
}

void normalize_tiers(std::vector<QuotaTier>& tiers) {
  for (QuotaTier& t : tiers) t.resetsAt = clean_reset_time(std::move(t.resetsAt));
  std::stable_sort(tiers.begin(), tiers.end(), [](const QuotaTier& a, const QuotaTier& b) {
    const int ra = tier_rank(a.name), rb = tier_rank(b.name);
    return ra != rb ? ra < rb : a.name < b.name;
  });
}

std::optional<AccountQuota> read_cache() {
  const auto text = core::read_utf8_file(cache_file());
  if (!text) return std::nullopt;
  auto record = json::read_text<AccountQuota>(*text);
  if (!record) return std::nullopt;
  normalize_tiers(record->tiers);
  return std::move(*record);
}

AccountQuota load_account_quota() {
  return read_cache().value_or(default_account_quota());
}

json::Json account_quota_to_json(const AccountQuota& quota) {
  json::Json out = json::write(quota).value_or(json::Json::object());
  for (json::Json& tier : out["tiers"]) null_if_not_finite(tier["utilization"]);
  if (json::Json& extra = out["extraUsage"]; extra.is_object())
    for (const char* key : {"monthlyLimit", "usedCredits", "utilization"}) null_if_not_finite(extra[key]);
  return out;
}

void feed_status_line(const json::Json& line, const std::string& email, const VaultLink& vault) {
  const json::Json* quota = nullptr;
  if (line.is_object())
    if (auto it = line.find("quota"); it != line.end() && it->is_object()) quota = &*it;
  const std::string plan_tier = trimmed(string_member(line, "plan_tier"));
  if (!quota && plan_tier.empty() && email.empty()) return;

  // The cached record counts only for the same account (or a line naming none).
  std::optional<AccountQuota> reused = read_cache();
  if (reused && !email.empty()) {
    const auto& sub = reused->subscription;
    if (!sub || !sub->tier || !ascii_iequal(*sub->tier, email)) reused.reset();
  }

  AccountQuota record;
  if (quota) {
    record.tiers = tiers_of(*quota);
  } else if (reused) {
    record.tiers = reused->tiers;
  }
  normalize_tiers(record.tiers);

  const uint64_t now = core::now_ms();
  const std::optional<Subscription> previous = reused ? reused->subscription : std::nullopt;
  const uint64_t previous_seen = reused ? reused->accountObservedAtMs : 0;
  if (!email.empty()) {
    std::string plan = !plan_tier.empty() ? plan_tier : previous ? previous->plan : std::string("Antigravity");
    record.subscription = Subscription{std::move(plan), "active", std::nullopt, std::nullopt, email};
    record.accountObservedAtMs = now;
  } else if (!plan_tier.empty()) {
    record.subscription =
        Subscription{plan_tier, "active", std::nullopt, std::nullopt, previous ? previous->tier : std::nullopt};
    record.accountObservedAtMs = previous_seen;
  } else {
    record.subscription = previous;
    record.accountObservedAtMs = previous_seen;
  }
  record.status = "ok";
  record.updatedAtMs = now;

  if (auto written = json::write(record)) (void)app::atomic_write(cache_file(), json::dump_file(*written));
  store_vault_sample(record, email, vault);
}

std::function<void(const json::Json&, const std::string&)> make_quota_feed(VaultLink vault) {
  return [vault = std::move(vault)](const json::Json& line, const std::string& email) {
    feed_status_line(line, email, vault);
  };
}

}  // namespace kovra::quota

#include "account_switch/snapshot.hpp"

#include <atomic>

#include "core/text.hpp"
#include "quota/quota.hpp"

namespace kovra::account_switch {

namespace {

std::atomic<uint64_t> snapshot_revision{0};

// The account this machine is known to use: the e-mail of the cached
// quota's subscription, unverified.
json::Json host_account() {
  const quota::AccountQuota cached = quota::load_account_quota();
  std::string email;
  uint64_t observed = 0;
  if (cached.subscription && cached.subscription->tier) {
    const std::string_view tier = core::trim_unicode_space(*cached.subscription->tier);
    if (tier.find('@') != std::string_view::npos) {
      email = std::string(tier);
      observed = cached.accountObservedAtMs;
    }
  }
  return json::Json{{"email", email}, {"verifiedLive", false}, {"observedAtMs", observed}};
}

}  // namespace

json::Json current_snapshot() {
  json::Json snapshot = json::Json::object();
  snapshot["revision"] = ++snapshot_revision;
  snapshot["hostAccount"] = host_account();
  snapshot["active"] = nullptr;
  snapshot["pausedTabIds"] = json::Json::array();
  snapshot["recoveries"] = json::Json::array();
  return snapshot;
}

}  // namespace kovra::account_switch

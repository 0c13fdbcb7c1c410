#include "account_switch/snapshot.hpp"

#include "app/app.hpp"
#include "core/text.hpp"
#include "quota/quota.hpp"

namespace kovra::account_switch {

namespace {

// The account this machine is known to use: the e-mail of the cached
// quota's subscription, unverified.
HostAccount host_account() {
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
  return HostAccount{
      .email = email, .tabId = std::nullopt, .ptyGen = std::nullopt, .observedAtMs = observed, .source = std::nullopt};
}

}  // namespace

json::Json snapshot(const AccountSwitchStore& store, const AccountSwitchState& state) {
  json::Json out = json::Json::object();
  out["revision"] = ++store.revision();
  HostAccount host;
  if (state.hostAccount) {
    host = *state.hostAccount;
  } else if (const std::string_view known = state.knownEmail ? core::trim_unicode_space(*state.knownEmail)
                                                              : std::string_view{};
             !known.empty()) {
    host = HostAccount{.email = std::string(known),
                       .tabId = std::nullopt,
                       .ptyGen = std::nullopt,
                       .observedAtMs = state.knownEmailAtMs,
                       .source = std::nullopt};
  } else if (store.quota_fallback()) {
    host = host_account();
  }
  out["hostAccount"] = json::write(host).value_or(json::Json::object());
  out["active"] = state.record ? json::write(*state.record).value_or(json::Json(nullptr)) : json::Json(nullptr);
  out["pausedTabIds"] = paused_tab_ids(state);
  json::Json recoveries = json::Json::array();
  for (const auto& [tab, recovery] : state.recoveries)
    recoveries.push_back(json::write(recovery).value_or(json::Json::object()));
  out["recoveries"] = std::move(recoveries);
  return out;
}

json::Json current_snapshot(const AccountSwitchStore& store) {
  return store.with_state([&](const AccountSwitchState& state) { return snapshot(store, state); });
}


void emit_state(app::App& app, const json::Json& snapshot) { (void)app.emit("account-switch-state", snapshot); }

}  // namespace kovra::account_switch

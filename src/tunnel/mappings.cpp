#include "tunnel/mappings.hpp"

#include <algorithm>
#include <array>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "tunnel/link.hpp"
#include "tunnel/ports.hpp"

namespace kovra::tunnel {

namespace {

constexpr std::array<std::string_view, 10> kReserved = {"www", "api",  "ftp",   "ns",      "ns1",
                                                        "ns2", "mail", "relay", "healthz", "internal"};

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool contains_ignoring_case(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return core::iequals_ascii(n, name); });
}

struct Switches {
  bool tunnel = false;
  bool relay = false;
};

// Runs `change` under the configuration lock, then saves; on success the
// link restarts. A failed change or save leaves the link alone.
template <class Change>
Result<TunnelStatus> change_and_restart(Tunnel t, Change change) {
  auto saved = t.config.with_config([&](app::Config& c) -> Result<Switches> {
    KOVRA_TRY(change(c.settings));
    KOVRA_TRY(app::save_config(c));
    return Switches{c.settings.tunnelEnabled, c.settings.mobileRelayEnabled};
  });
  if (!saved) return fail(saved.error());
  restart_link(t, saved->tunnel, saved->relay);
  return status_snapshot(t);
}

Status check_port(const app::Settings& s, const Services& services, uint16_t port) {
  if (port == 0) return fail(std::string(kPortRange));
  if (port_refused(s, services, port)) return fail(std::string(kPortOwn));
  return {};
}

}  // namespace

Result<std::string> validate_subdomain(std::string_view text) {
  const std::string prefix = core::ascii_lower(core::trim_unicode_space(text));
  const bool ok = !prefix.empty() && prefix.size() <= 63 &&
                  std::find(kReserved.begin(), kReserved.end(), prefix) == kReserved.end() &&
                  std::all_of(prefix.begin(), prefix.end(), [](char c) { return letter_or_digit(c) || c == '-'; }) &&
                  letter_or_digit(prefix.front()) && letter_or_digit(prefix.back());
  if (!ok) return fail(std::string(kSubdomainRule));
  return prefix;
}

std::string base_domain(std::string_view relay_url) {
  std::string_view s = core::trim_unicode_space(relay_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  for (std::string_view scheme : {"wss://", "ws://", "https://", "http://"}) {
    if (s.starts_with(scheme)) {
      s.remove_prefix(scheme.size());
      break;
    }
  }
  s = s.substr(0, s.find('/'));
  s = s.substr(0, s.find(':'));
  return std::string(s);
}

Result<TunnelStatus> add_mapping(Tunnel t, std::string_view subdomain, uint16_t local_port, Caller caller) {
  const std::string sub = KOVRA_TRY(validate_subdomain(subdomain));
  if (local_port == 0) return fail(std::string(kPortRange));
  return change_and_restart(t, [&](app::Settings& s) -> Status {
    KOVRA_TRY(check_port(s, t.state.services, local_port));
    for (const auto& m : s.tunnelMappings)
      if (core::iequals_ascii(m.subdomain, sub)) return fail(std::string(kSubdomainTaken));
    // A mapping made from the phone waits for the desktop to enable it.
    s.tunnelMappings.push_back({core::random_uuid(), sub, local_port, caller == Caller::Desktop});
    return {};
  });
}

Result<TunnelStatus> update_mapping(Tunnel t, std::string_view id, std::string_view subdomain, uint16_t local_port,
                                    Caller caller) {
  const std::string sub = KOVRA_TRY(validate_subdomain(subdomain));
  if (local_port == 0) return fail(std::string(kPortRange));
  return change_and_restart(t, [&](app::Settings& s) -> Status {
    KOVRA_TRY(check_port(s, t.state.services, local_port));
    for (const auto& m : s.tunnelMappings)
      if (m.id != id && core::iequals_ascii(m.subdomain, sub)) return fail(std::string(kSubdomainTaken));
    auto it = std::find_if(s.tunnelMappings.begin(), s.tunnelMappings.end(),
                           [&](const app::TunnelMapping& m) { return m.id == id; });
    if (it == s.tunnelMappings.end()) return fail(std::string(kNoMapping));
    // A port the phone chose waits for the desktop, as a mapping it adds does.
    if (caller == Caller::Phone && it->localPort != local_port) it->enabled = false;
    it->subdomain = sub;
    it->localPort = local_port;
    return {};
  });
}

Result<TunnelStatus> remove_mapping(Tunnel t, std::string_view id) {
  return change_and_restart(t, [&](app::Settings& s) -> Status {
    std::erase_if(s.tunnelMappings, [&](const app::TunnelMapping& m) { return m.id == id; });
    return {};
  });
}

Result<TunnelStatus> toggle_mapping(Tunnel t, std::string_view id, bool enabled, Caller caller) {
  if (enabled && caller == Caller::Phone) return fail(std::string(kEnableOnDesktop));
  return change_and_restart(t, [&](app::Settings& s) -> Status {
    auto it = std::find_if(s.tunnelMappings.begin(), s.tunnelMappings.end(),
                           [&](const app::TunnelMapping& m) { return m.id == id; });
    if (it == s.tunnelMappings.end()) return fail(std::string(kNoMapping));
    it->enabled = enabled;
    return {};
  });
}

Result<TunnelStatus> set_master(Tunnel t, bool enabled) {
  return change_and_restart(t, [&](app::Settings& s) -> Status {
    s.tunnelEnabled = enabled;
    return {};
  });
}

Result<TunnelStatus> set_secret(Tunnel t, std::string_view secret) {
  return change_and_restart(t, [&](app::Settings& s) -> Status {
    s.tunnelSecret = std::string(core::trim_unicode_space(secret));
    return {};
  });
}

void restart_link(Tunnel t, bool tunnel_enabled, bool relay_enabled) {
  t.state.generation->fetch_add(1);
  t.state.online->store(false);
  t.state.active->replace({});
  t.state.conflicts->replace({});
  if (tunnel_enabled && relay_enabled) start_link(t.config, t.state);
}

TunnelStatus status_snapshot(Tunnel t) {
  TunnelStatus status;
  std::string secret, relay_url;
  std::vector<app::TunnelMapping> mappings;
  t.config.with_config([&](app::Config& c) {
    status.enabled = c.settings.tunnelEnabled;
    status.relayEnabled = c.settings.mobileRelayEnabled;
    secret = c.settings.tunnelSecret;
    relay_url = c.settings.mobileRelayUrl;
    mappings = c.settings.tunnelMappings;
  });
  status.online = t.state.online->load();
  const auto active = t.state.active->copy();
  const auto conflicts = t.state.conflicts->copy();
  status.secretSet = !secret.empty();
  status.baseDomain = base_domain(relay_url);
  for (const auto& m : mappings) {
    TunnelEntryStatus e{m.id, m.subdomain, m.localPort, m.enabled, false, false, ""};
    if (status.online && m.enabled) {
      e.conflict = contains_ignoring_case(conflicts, m.subdomain);
      e.active = !e.conflict && contains_ignoring_case(active, m.subdomain);
    }
    if (!status.baseDomain.empty()) e.url = "https://" + m.subdomain + "." + status.baseDomain + "/";
    status.entries.push_back(std::move(e));
  }
  return status;
}

json::Json entry_json(const TunnelEntryStatus& entry) {
  return *json::write(entry);
}
json::Json status_json(const TunnelStatus& status) {
  return *json::write(status);
}

}  // namespace kovra::tunnel

namespace kovra::tunnel {
std::optional<Tunnel> tunnel_of(app::App& app) {
  auto* config = app.try_state<app::AppState>();
  auto* state = app.try_state<TunnelState>();
  if (!config || !state) return std::nullopt;
  return Tunnel{*config, *state};
}
}  // namespace kovra::tunnel

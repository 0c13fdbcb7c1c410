// The tunnel's mappings, master switch and secret: validated, saved, the
// link restarted after every change; and the status every operation returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tunnel/state.hpp"

namespace kovra::app {
class App;
class AppState;
}  // namespace kovra::app

namespace kovra::tunnel {

inline constexpr std::string_view kSubdomainRule =
    "子域名前缀只能含小写字母/数字/连字符，首尾为字母或数字，且不能是保留字";
inline constexpr std::string_view kPortRange = "本地端口需为 1-65535";
inline constexpr std::string_view kPortOwn = "不能映射本程序自身或调试使用的端口";
inline constexpr std::string_view kSubdomainTaken = "该子域名前缀已存在";
inline constexpr std::string_view kNoMapping = "映射不存在";
inline constexpr std::string_view kEnableOnDesktop = "请在电脑端启用";

struct TunnelEntryStatus {
  std::string id;
  std::string subdomain;
  uint16_t localPort = 0;
  bool enabled = false;
  bool active = false;
  bool conflict = false;
  std::string url;

  static constexpr std::string_view json_name = "struct TunnelEntryStatus";
  static constexpr auto json_fields() {
    using E = TunnelEntryStatus;
    return std::tuple{json::field("id", &E::id),
                      json::field("subdomain", &E::subdomain),
                      json::field("localPort", &E::localPort),
                      json::field("enabled", &E::enabled),
                      json::field("active", &E::active),
                      json::field("conflict", &E::conflict),
                      json::field("url", &E::url)};
  }
};

struct TunnelStatus {
  bool enabled = false;
  bool relayEnabled = false;
  bool online = false;
  bool secretSet = false;
  std::string baseDomain;
  std::vector<TunnelEntryStatus> entries;

  static constexpr std::string_view json_name = "struct TunnelStatus";
  static constexpr auto json_fields() {
    using S = TunnelStatus;
    return std::tuple{json::field("enabled", &S::enabled),       json::field("relayEnabled", &S::relayEnabled),
                      json::field("online", &S::online),         json::field("secretSet", &S::secretSet),
                      json::field("baseDomain", &S::baseDomain), json::field("entries", &S::entries)};
  }
};

// Who asks: the phone may add and change mappings but never enable one (a
// port it sets switches its mapping off).
enum class Caller : uint8_t { Desktop, Phone };

// The normalised prefix, or the rule's message.
Result<std::string> validate_subdomain(std::string_view text);
// The host of the relay address (no scheme, path or port).
std::string base_domain(std::string_view relay_url);

// The operations take the configuration and the tunnel's state.
struct Tunnel {
  app::AppState& config;
  TunnelState& state;
};

Result<TunnelStatus> add_mapping(Tunnel t, std::string_view subdomain, uint16_t local_port, Caller caller);
Result<TunnelStatus> update_mapping(Tunnel t, std::string_view id, std::string_view subdomain, uint16_t local_port,
                                    Caller caller);
Result<TunnelStatus> remove_mapping(Tunnel t, std::string_view id);
Result<TunnelStatus> toggle_mapping(Tunnel t, std::string_view id, bool enabled, Caller caller);
Result<TunnelStatus> set_master(Tunnel t, bool enabled);
Result<TunnelStatus> set_secret(Tunnel t, std::string_view secret);
TunnelStatus status_snapshot(Tunnel t);

// Ends the running link and starts a new one when both switches are on.
void restart_link(Tunnel t, bool tunnel_enabled, bool relay_enabled);

json::Json entry_json(const TunnelEntryStatus& entry);
json::Json status_json(const TunnelStatus& status);

}  // namespace kovra::tunnel

namespace kovra::tunnel {
// The operations' handles from the application; none before start-up made them.
std::optional<Tunnel> tunnel_of(app::App& app);
}  // namespace kovra::tunnel

// The user's preferences: the `settings` member of config.json and the small
// records inside it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/imagen_settings.hpp"
#include "core/json.hpp"

namespace kovra::app {

// One subdomain of the relay tunnel leading to a local port.
struct TunnelMapping {
  std::string id;
  std::string subdomain;
  // The 16-bit type limits the value to 0 through 65535. The initial 0 is a placeholder for
  // objects built in code, as the JSON key is required.
  uint16_t localPort = 0;
  // Switches this mapping alone and starts on, while Settings::tunnelEnabled is a separate switch
  // that starts off.
  bool enabled = true;

  static constexpr std::string_view json_name = "struct TunnelMapping";
  static constexpr auto json_fields() {
    using T = TunnelMapping;
    return std::tuple{json::required("id", &T::id), json::required("subdomain", &T::subdomain),
                      json::required("localPort", &T::localPort), json::field("enabled", &T::enabled)};
  }
  bool operator==(const TunnelMapping&) const = default;
};

// The gateway's access token when the user has set none.
inline constexpr std::string_view kDefaultTarvikToken = "brondu-vek";

// The local model gateway.
struct TarvikSettings {
  bool enabled = false;
  std::string baseUrl = "http://127.0.0.1:3425";
  std::string model;
  // Sent as the bearer token; kept in config.json only, never sent to a page.
  std::string token{kDefaultTarvikToken};

  static constexpr std::string_view json_name = "struct TarvikSettings";
  static constexpr auto json_fields() {
    using T = TarvikSettings;
    // The token carries file_only besides secret, unlike the other secrets in these settings; that
    // mark is what upholds the rule stated at the member, so keep it when editing this list.
    return std::tuple{json::field("enabled", &T::enabled), json::field("baseUrl", &T::baseUrl),
                      json::field("model", &T::model), json::field("token", &T::token).secret().file_only()};
  }
  bool operator==(const TarvikSettings&) const = default;
};

// What a million tokens of one model cost.
struct ModelPrice {
  // Prices are per million tokens, so a cost is tokens / 1000000 * price: 250000 input tokens at
  // 2.0 cost 0.5. No currency is recorded, and a price left at 0 cannot be told from a free one.
  double inputPerMillion = 0;
  double outputPerMillion = 0;
  double cacheReadPerMillion = 0;

  static constexpr std::string_view json_name = "struct ModelPrice";
  static constexpr auto json_fields() {
    using M = ModelPrice;
    return std::tuple{json::field("inputPerMillion", &M::inputPerMillion),
                      json::field("outputPerMillion", &M::outputPerMillion),
                      json::field("cacheReadPerMillion", &M::cacheReadPerMillion)};
  }
  bool operator==(const ModelPrice&) const = default;
};

// A server that prototypes are published to over ssh and rsync.
struct PrototypeServerTarget {
  std::string id;
  std::string name;
  std::string sshHost;
  // The standard ssh port, used until the user enters another.
  uint16_t sshPort = 22;
  std::string identityFile;
  std::string remoteRoot = "/var/www/prototypes";
  std::string publicBaseUrl;

  static constexpr std::string_view json_name = "struct PrototypeServerTarget";
  static constexpr auto json_fields() {
    using P = PrototypeServerTarget;
    // None of these keys is required, so a partly filled target can still be stored. Code that
    // publishes must check for an empty sshHost or publicBaseUrl itself.
    return std::tuple{json::field("id", &P::id),
                      json::field("name", &P::name),
                      json::field("sshHost", &P::sshHost),
                      json::field("sshPort", &P::sshPort),
                      json::field("identityFile", &P::identityFile),
                      json::field("remoteRoot", &P::remoteRoot),
                      json::field("publicBaseUrl", &P::publicBaseUrl)};
  }
  bool operator==(const PrototypeServerTarget&) const = default;
};

// Where a terminal session continues over ssh instead of starting locally:
// the `continuation` argument of `pty_spawn`.
struct ContinuationTarget {
  std::string host;
  std::string directory;

  static constexpr std::string_view json_name = "struct ContinuationTarget";
  static constexpr auto json_fields() {
    using C = ContinuationTarget;
    // Both keys are required because neither has a usable default: a continuation without a host
    // or a directory names no place to go on. Required concerns presence of the key; an empty
    // string is a separate case for the caller.
    return std::tuple{json::required("host", &C::host), json::required("directory", &C::directory)};
  }
  bool operator==(const ContinuationTarget&) const = default;
};

// The whole preference record. The initializers give the state of a fresh installation:
// notifications on, while the index, phone access, relay and tunnel stay off until switched on.
struct Settings {
  std::string theme = "system";
  bool closeToTray = true;
  bool preventIdleSleep = false;
  bool notifyOnAttention = true;
  bool notifyOnDone = true;
  bool notifyOnError = true;
  // This default, imagen.port (45915) and mobilePort (45920) are three different numbers; keep
  // them apart when changing one, since two listeners cannot share the same address and port.
  uint16_t hookPort = 45913;
  std::string agyPath;
  bool mergeAppSessions = false;
  bool indexEnabled = false;
  bool mobileEnabled = false;
  bool mobileFsEnabled = false;
  uint16_t mobilePort = 45920;
  bool mobileRelayEnabled = false;
  std::string mobileRelayUrl;
  // The address the phone gateway listens on.
  std::string mobileBindAddress = "0.0.0.0";
  // A phone may start sessions that skip the tool's permission prompts.
  bool mobileSkipPermissionsAllowed = false;
  bool tunnelEnabled = false;
  std::string tunnelSecret;
  std::vector<TunnelMapping> tunnelMappings;
  std::string promptOptimizerModel;
  // Shortcuts are stored as text, with "+" between the keys as in "Mod+Enter"; nothing here checks
  // them or keeps the two different.
  std::string sendShortcut = "Enter";
  std::string queueShortcut = "Mod+Enter";
  imagen::ImagenSettings imagen;
  TarvikSettings tarvik;
  // Keyed by model, as ModelPrice itself holds no name. A key occurs once, and iteration runs in
  // key order, whatever the order of insertion.
  std::map<std::string, ModelPrice> modelPrices;
  std::vector<PrototypeServerTarget> prototypeServers;

  static constexpr std::string_view json_name = "struct Settings";
  static constexpr auto json_fields() {
    using S = Settings;
    // Only theme, closeToTray, notifyOnAttention and notifyOnDone are required. Add a new
    // preference with json::field: as a required key it would make a config.json saved without it
    // invalid.
    return std::tuple{json::required("theme", &S::theme),
                      json::required("closeToTray", &S::closeToTray),
                      json::field("preventIdleSleep", &S::preventIdleSleep),
                      json::required("notifyOnAttention", &S::notifyOnAttention),
                      json::required("notifyOnDone", &S::notifyOnDone),
                      json::field("notifyOnError", &S::notifyOnError),
                      json::field("hookPort", &S::hookPort),
                      json::field("agyPath", &S::agyPath),
                      json::field("mergeAppSessions", &S::mergeAppSessions),
                      json::field("indexEnabled", &S::indexEnabled),
                      json::field("mobileEnabled", &S::mobileEnabled),
                      json::field("mobileFsEnabled", &S::mobileFsEnabled),
                      json::field("mobilePort", &S::mobilePort),
                      json::field("mobileRelayEnabled", &S::mobileRelayEnabled),
                      json::field("mobileRelayUrl", &S::mobileRelayUrl),
                      json::field("mobileBindAddress", &S::mobileBindAddress),
                      json::field("mobileSkipPermissionsAllowed", &S::mobileSkipPermissionsAllowed),
                      json::field("tunnelEnabled", &S::tunnelEnabled),
                      json::field("tunnelSecret", &S::tunnelSecret).secret(),
                      json::field("tunnelMappings", &S::tunnelMappings),
                      json::field("promptOptimizerModel", &S::promptOptimizerModel),
                      json::field("sendShortcut", &S::sendShortcut),
                      json::field("queueShortcut", &S::queueShortcut),
                      json::field("imagen", &S::imagen),
                      json::field("tarvik", &S::tarvik),
                      json::field("modelPrices", &S::modelPrices),
                      json::field("prototypeServers", &S::prototypeServers)};
  }
  // Works only while every nested record has its own operator==. If one lacks it, this operator is
  // silently deleted and the error appears where two Settings are compared, not here.
  bool operator==(const Settings&) const = default;
};

// Gives the nested records their defaults too, so `imagen` already contains the default style
// presets.
inline Settings default_settings() { return {}; }

}  // namespace kovra::app

// The image part of config.json: channels (profiles), defaults of new tasks,
// the local image-task service and the style presets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace kovra::imagen {

// One image channel. Six members (baseUrl, apiKey, model, mode, proxyUrl, extraBody) recur under
// the same names in ImagenSettings, so a new per-channel member also needs a top-level counterpart
// and a step in apply_active_profile.
struct ImagenProviderProfile {
  std::string id;
  std::string name;
  std::string baseUrl;
  std::string apiKey;
  std::string model = "gemini-2.5-flash-image";
  std::string mode = "gemini";
  std::string proxyUrl;
  std::string extraBody;

  static constexpr std::string_view json_name = "struct ImagenProviderProfile";
  static constexpr auto json_fields() {
    using P = ImagenProviderProfile;
    // The strings are the keys stored in config.json: after renaming one, values saved under the
    // old key no longer find their member.
    return std::tuple{json::field("id", &P::id),           json::field("name", &P::name),
                      json::field("baseUrl", &P::baseUrl), json::field("apiKey", &P::apiKey).secret(),
                      json::field("model", &P::model),     json::field("mode", &P::mode),
                      json::field("proxyUrl", &P::proxyUrl), json::field("extraBody", &P::extraBody)};
  }
  // Compares every member in order, so a new member takes part without an edit here, whereas
  // json_fields must be extended by hand.
  bool operator==(const ImagenProviderProfile&) const = default;
};

struct ImagenStylePreset {
  std::string id;
  std::string name;
  std::string category = "通用";
  std::string promptFragment;
  bool enabled = true;

  static constexpr std::string_view json_name = "struct ImagenStylePreset";
  static constexpr auto json_fields() {
    using S = ImagenStylePreset;
    return std::tuple{json::field("id", &S::id), json::field("name", &S::name), json::field("category", &S::category),
                      json::field("promptFragment", &S::promptFragment), json::field("enabled", &S::enabled)};
  }
  bool operator==(const ImagenStylePreset&) const = default;
};

std::vector<ImagenStylePreset> default_style_presets();

// Holds one channel twice over: the top-level channel fields are a copy of the active profile. An
// edit meant to last therefore belongs in `profiles`, since the next apply_active_profile
// overwrites the copy.
struct ImagenSettings {
  std::string baseUrl;
  std::string apiKey;
  // The defaults here differ from those of a profile: model "gpt-image-2" and mode "sync", against
  // "gemini-2.5-flash-image" and "gemini".
  std::string model = "gpt-image-2";
  std::string size = "1024x1024";
  std::string quality = "auto";
  uint32_t defaultN = 1;
  std::string mode = "sync";
  std::string proxyUrl;
  std::string extraBody;
  // May be stale or empty: an id that matches no profile selects the first one instead of failing.
  std::string activeProfileId;
  std::vector<ImagenProviderProfile> profiles;
  bool mcpEnabled = true;
  uint16_t port = 45915;
  std::string token;
  // Runs whenever a settings object is built without its own presets, so a default object is not
  // empty here.
  std::vector<ImagenStylePreset> stylePresets = default_style_presets();

  static constexpr std::string_view json_name = "struct ImagenSettings";
  static constexpr auto json_fields() {
    using I = ImagenSettings;
    return std::tuple{json::field("baseUrl", &I::baseUrl),
                      json::field("apiKey", &I::apiKey).secret(),
                      json::field("model", &I::model),
                      json::field("size", &I::size),
                      json::field("quality", &I::quality),
                      json::field("defaultN", &I::defaultN),
                      json::field("mode", &I::mode),
                      json::field("proxyUrl", &I::proxyUrl),
                      json::field("extraBody", &I::extraBody),
                      json::field("activeProfileId", &I::activeProfileId),
                      json::field("profiles", &I::profiles),
                      json::field("mcpEnabled", &I::mcpEnabled),
                      json::field("port", &I::port),
                      json::field("token", &I::token).secret(),
                      json::field("stylePresets", &I::stylePresets)};
  }
  bool operator==(const ImagenSettings&) const = default;
};

// The empty braces run the member initializers, which keeps each default written in one place, the
// struct itself.
inline ImagenSettings default_settings() { return {}; }
inline ImagenProviderProfile default_profile() { return {}; }

// Turns a legacy single channel into the profile "p_migrated", then applies
// the active profile. Running it twice changes nothing.
void normalize_settings(ImagenSettings& settings);

// Makes the top-level channel fields mirror the active profile (the one named
// by `activeProfileId`, else the first); no profile empties `activeProfileId`.
void apply_active_profile(ImagenSettings& settings);

}  // namespace kovra::imagen

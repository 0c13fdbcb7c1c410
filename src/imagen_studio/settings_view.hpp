// The image settings as the page sees them: every key replaced by a flag and
// a mask.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/imagen_settings.hpp"
#include "core/json.hpp"

namespace kovra::imagen {

// "" for a blank key, "••••" up to 12 characters, else the first and last
// four characters around "…".
std::string mask_api_key(std::string_view key);

// One provider profile as the page sees it. settings_view fills it by position in a braced list,
// so the member order here must match that list: two strings swapped here would still compile and
// send values under the wrong names.
struct ImagenProfileView {
  std::string id;
  std::string name;
  std::string baseUrl;
  std::string apiKey;  // always ""
  // True exactly when apiKeyMask is not empty, as both come from the same trimmed key.
  bool hasApiKey = false;
  std::string apiKeyMask;
  std::string model;
  std::string mode;
  std::string proxyUrl;
  std::string extraBody;

  static constexpr std::string_view json_name = "struct ImagenProfileView";
  // The list is kept by hand, so a member added above needs its own entry here to get a JSON name.
  static constexpr auto json_fields() {
    using P = ImagenProfileView;
    return std::tuple{json::field("id", &P::id),
                      json::field("name", &P::name),
                      json::field("baseUrl", &P::baseUrl),
                      json::field("apiKey", &P::apiKey),
                      json::field("hasApiKey", &P::hasApiKey),
                      json::field("apiKeyMask", &P::apiKeyMask),
                      json::field("model", &P::model),
                      json::field("mode", &P::mode),
                      json::field("proxyUrl", &P::proxyUrl),
                      json::field("extraBody", &P::extraBody)};
  }
};

// The shared preferences and top-level channel fields, with the profiles nested inside.
// settings_view assigns the members by name, so unlike the profile view their order does not
// matter to it.
struct ImagenSettingsView {
  std::string baseUrl;
  std::string apiKey;  // always ""
  bool hasApiKey = false;
  std::string apiKeyMask;
  std::string model;
  std::string size;
  std::string quality;
  // Clamped to 1 to 4 when the view is made, so a stored 0 shows as 1.
  uint32_t defaultN = 1;
  std::string mode;
  std::string proxyUrl;
  std::string extraBody;
  // Emptied by profile_delete when the last profile goes.
  std::string activeProfileId;
  std::vector<ImagenProfileView> profiles;
  bool mcpEnabled = true;
  // The 0 is just the value before filling; settings_save accepts ports from 1024 up.
  uint16_t port = 0;
  // Copied as stored. settings_save and profile_upsert fill an empty one before they answer.
  std::string token;
  std::vector<ImagenStylePreset> stylePresets;

  static constexpr std::string_view json_name = "struct ImagenSettingsView";
  static constexpr auto json_fields() {
    using V = ImagenSettingsView;
    return std::tuple{json::field("baseUrl", &V::baseUrl),
                      json::field("apiKey", &V::apiKey),
                      json::field("hasApiKey", &V::hasApiKey),
                      json::field("apiKeyMask", &V::apiKeyMask),
                      json::field("model", &V::model),
                      json::field("size", &V::size),
                      json::field("quality", &V::quality),
                      json::field("defaultN", &V::defaultN),
                      json::field("mode", &V::mode),
                      json::field("proxyUrl", &V::proxyUrl),
                      json::field("extraBody", &V::extraBody),
                      json::field("activeProfileId", &V::activeProfileId),
                      json::field("profiles", &V::profiles),
                      json::field("mcpEnabled", &V::mcpEnabled),
                      json::field("port", &V::port),
                      json::field("token", &V::token),
                      json::field("stylePresets", &V::stylePresets)};
  }
};

// The view of the stored settings; the keys themselves are never copied.
ImagenSettingsView settings_view(const ImagenSettings& settings);

}  // namespace kovra::imagen

// The image settings as the page sees them: every key replaced by a flag and
// a mask, and the commands that change them.
#pragma once

#include <string>
#include <string_view>

#include "app/imagen_settings.hpp"
#include "core/json.hpp"

namespace kovra::imagen_studio {

// "" for a blank key, "••••" up to 12 characters, else the first and last
// four characters around "…".
std::string mask_api_key(std::string_view key);

// The settings view: `apiKey` always "", `hasApiKey` and `apiKeyMask` in its place.
json::Json settings_view(const imagen::ImagenSettings& settings);

// The style presets in their stored key order.
json::Json serialize_style_presets(const std::vector<imagen::ImagenStylePreset>& presets);

}  // namespace kovra::imagen_studio

/*
 * Builds the copy of the image settings that is sent to the page, reducing each API key to a flag
 * and a mask. Both trim the key first, so a key of spaces counts as absent.
 */
#include "imagen_studio/settings_view.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kovra::imagen {

namespace {

constexpr size_t kShortKey = 12;

size_t char_count(std::string_view text) {
  size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so "é" with its two bytes counts once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool has_key(std::string_view key) {
  return !core::trim_unicode_space(key).empty();
}

}  // namespace

std::string mask_api_key(std::string_view key) {
  const std::string_view k = core::trim_unicode_space(key);
  if (k.empty()) return "";
  // The fixed dots do not show a short key's length. From 13 characters on, eight are shown:
  // "abcdefghijklm" becomes "abcd…jklm".
  if (char_count(k) <= kShortKey) return "••••";
  return core::first_chars(k, 4) + "…" + std::string(k.substr(core::utf8_offset_of_last(k, 4)));
}

ImagenSettingsView settings_view(const ImagenSettings& s) {
  ImagenSettingsView v;
  v.baseUrl = s.baseUrl;
  v.hasApiKey = has_key(s.apiKey);
  v.apiKeyMask = mask_api_key(s.apiKey);
  v.model = s.model;
  v.size = s.size;
  v.quality = s.quality;
  v.defaultN = std::clamp<uint32_t>(s.defaultN, 1, 4);
  v.mode = s.mode;
  v.proxyUrl = s.proxyUrl;
  v.extraBody = s.extraBody;
  v.activeProfileId = s.activeProfileId;
  for (const auto& p : s.profiles)
    v.profiles.push_back({p.id, p.name, p.baseUrl, "", has_key(p.apiKey), mask_api_key(p.apiKey), p.model, p.mode,
                          p.proxyUrl, p.extraBody});
  v.mcpEnabled = s.mcpEnabled;
  v.port = s.port;
  v.token = s.token;
  v.stylePresets = s.stylePresets;
  return v;
}

}  // namespace kovra::imagen

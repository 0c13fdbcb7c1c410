#include "imagen_studio/settings_view.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kovra::imagen_studio {

namespace {

constexpr size_t kShortKey = 12;

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void put_key(json::Json& obj, const std::string& key) {
  obj["apiKey"] = "";
  obj["hasApiKey"] = !core::trim_unicode_space(key).empty();
  obj["apiKeyMask"] = mask_api_key(key);
}

}  // namespace

std::string mask_api_key(std::string_view key) {
  const std::string_view k = core::trim_unicode_space(key);
  if (k.empty()) return "";
  if (char_count(k) <= kShortKey) return "••••";
  return core::first_chars(k, 4) + "…" + std::string(k.substr(core::utf8_offset_of_last(k, 4)));
}

json::Json serialize_style_presets(const std::vector<imagen::ImagenStylePreset>& presets) {
  json::Json arr = json::Json::array();
  for (const auto& p : presets) {
    json::Json o = json::Json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["category"] = p.category;
    o["promptFragment"] = p.promptFragment;
    o["enabled"] = p.enabled;
    arr.push_back(std::move(o));
  }
  return arr;
}

json::Json settings_view(const imagen::ImagenSettings& s) {
  json::Json v = json::Json::object();
  v["baseUrl"] = s.baseUrl;
  put_key(v, s.apiKey);
  v["model"] = s.model;
  v["size"] = s.size;
  v["quality"] = s.quality;
  v["defaultN"] = std::clamp<uint32_t>(s.defaultN, 1, 4);
  v["mode"] = s.mode;
  v["proxyUrl"] = s.proxyUrl;
  v["extraBody"] = s.extraBody;
  v["activeProfileId"] = s.activeProfileId;
  json::Json profiles = json::Json::array();
  for (const auto& p : s.profiles) {
    json::Json o = json::Json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["baseUrl"] = p.baseUrl;
    put_key(o, p.apiKey);
    o["model"] = p.model;
    o["mode"] = p.mode;
    o["proxyUrl"] = p.proxyUrl;
    o["extraBody"] = p.extraBody;
    profiles.push_back(std::move(o));
  }
  v["profiles"] = std::move(profiles);
  v["mcpEnabled"] = s.mcpEnabled;
  v["port"] = s.port;
  v["token"] = s.token;
  v["stylePresets"] = serialize_style_presets(s.stylePresets);
  return v;
}

}  // namespace kovra::imagen_studio

/*
 * Keeps two forms of the image settings in step: a list of provider profiles and one flat set of
 * connection fields. Normalising first turns flat fields without any profile into a profile, then
 * copies the active profile back over the flat fields, so the profile's values win when the two
 * differ.
 */
#include "app/imagen_settings.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace kovra::imagen {

namespace {

constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
constexpr std::string_view kVertexHost = "aiplatform.googleapis.com";
constexpr std::string_view kDefaultGeminiModel = "gemini-2.5-flash-image";

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode_space(s)); }

// Expects lower-case input, since the searches are case-sensitive. The first match wins: a local
// address containing "/publishers/google" is named as Vertex.
std::string migrated_name(const std::string& lower_base) {
  if (lower_base.find(kVertexHost) != std::string::npos || lower_base.find("/publishers/google") != std::string::npos)
    return "Google Cloud Vertex AI";
  if (lower_base.find(kGeminiApiHost) != std::string::npos) return "Google Gemini 官方";
  if (lower_base.find("127.0.0.1") != std::string::npos || lower_base.find("localhost") != std::string::npos)
    return "本机 Tarvik 网关";
  return "默认生图渠道";
}

}  // namespace

std::vector<ImagenStylePreset> default_style_presets() {
  return {
      {"sp_film", "电影胶片", "写实", "cinematic film still, natural lighting, 35mm lens, subtle grain", true},
      {"sp_product", "极简白底", "商业", "clean studio product photography, soft diffused shadow, neutral backdrop", true},
      {"sp_arch", "建筑线稿", "设计", "architectural ink illustration, crisp perspective lines, warm wash", true},
  };
}

void normalize_settings(ImagenSettings& s) {
  // Runs at most once per settings object: the pushed profile makes the list non-empty. A blank
  // address and key leave nothing to migrate.
  if (s.profiles.empty() && (!trimmed(s.baseUrl).empty() || !trimmed(s.apiKey).empty())) {
    const std::string lower = core::ascii_lower(s.baseUrl);
    ImagenProviderProfile p;
    p.id = "p_migrated";
    p.name = migrated_name(lower);
    p.baseUrl = trimmed(s.baseUrl);
    p.apiKey = trimmed(s.apiKey);
    p.model = trimmed(s.model);
    const bool google = lower.find(kGeminiApiHost) != std::string::npos || lower.find(kVertexHost) != std::string::npos;
    // On the two Google hosts a model holding a slash, such as "google/some-model", is replaced by
    // the default; elsewhere it is kept.
    if (google && (p.model.empty() || p.model.find('/') != std::string::npos)) p.model = kDefaultGeminiModel;
    p.mode = (s.mode == "sync" || s.mode == "async" || s.mode == "gemini") ? s.mode : "sync";
    p.proxyUrl = trimmed(s.proxyUrl);
    p.extraBody = s.extraBody;
    s.profiles.push_back(std::move(p));
    s.activeProfileId = "p_migrated";
  }
  apply_active_profile(s);
}

void apply_active_profile(ImagenSettings& s) {
  if (s.profiles.empty()) {
    s.activeProfileId.clear();
    return;
  }
  // An id that matches no profile falls back to the first one, and the stored id is corrected to
  // match.
  auto it = std::find_if(s.profiles.begin(), s.profiles.end(),
                         [&](const ImagenProviderProfile& p) { return p.id == s.activeProfileId; });
  const ImagenProviderProfile& active = it != s.profiles.end() ? *it : s.profiles.front();
  s.activeProfileId = active.id;
  s.baseUrl = active.baseUrl;
  s.apiKey = active.apiKey;
  s.model = active.model;
  s.mode = active.mode;
  s.proxyUrl = active.proxyUrl;
  s.extraBody = active.extraBody;
}

}  // namespace kovra::imagen

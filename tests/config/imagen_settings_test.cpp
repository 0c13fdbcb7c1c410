/*
 * Checks how image generation settings are read, written and normalized. The record tests pass
 * JSON text through json::read_text and json::write, and cover defaults, ranges and refused input.
 * The normalize tests build ImagenSettings values directly and call normalize_settings, which
 * changes its argument in place. The rule behind them is that the top-level channel fields mirror
 * the active profile, and that settings without profiles get one made from those top-level fields
 * unless these are blank.
 */
#include "app/imagen_settings.hpp"

#include <gtest/gtest.h>

namespace kovra::imagen {
namespace {

std::string roundtrip(std::string_view text) {
  auto r = json::read_text<ImagenSettings>(text);
  if (!r) return "error: " + r.error();
  return json::dump_compact(*json::write(*r));
}

TEST(ImagenSettingsRecord, DefaultsAndAbsentKeys) {
  auto s = json::read_text<ImagenSettings>("{}");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, default_settings());
  EXPECT_EQ(s->model, "gpt-image-2");
  EXPECT_EQ(s->size, "1024x1024");
  EXPECT_EQ(s->quality, "auto");
  EXPECT_EQ(s->defaultN, 1u);
  EXPECT_EQ(s->mode, "sync");
  EXPECT_TRUE(s->mcpEnabled);
  EXPECT_EQ(s->port, 45915);
  ASSERT_EQ(s->stylePresets.size(), 3u);
  EXPECT_EQ(s->stylePresets[0].id, "sp_film");
  EXPECT_EQ(s->stylePresets[1].id, "sp_product");
  EXPECT_EQ(s->stylePresets[2].id, "sp_arch");
  EXPECT_EQ(s->stylePresets[2].promptFragment, "architectural ink illustration, crisp perspective lines, warm wash");

  auto written = json::write(*s);
  // All keys are written, defaults included. This count and the one for a preset must change
  // whenever a written field is added or removed.
  EXPECT_EQ(written->size(), 15u);
  EXPECT_EQ((*written)["stylePresets"][0].size(), 5u);
}

TEST(ImagenSettingsRecord, ListsAndTypes) {
  // An explicit empty list stays empty, while an absent key gives the three built-in presets. The
  // check on the ending also fixes stylePresets as the last key written.
  const std::string once = roundtrip(R"({"stylePresets":[]})");
  EXPECT_TRUE(once.ends_with(R"("stylePresets":[]})")) << once;
  EXPECT_EQ(roundtrip(once), once);  // the built-in presets are not brought back
  auto p = json::read_text<ImagenProviderProfile>("{}");
  EXPECT_EQ(p->model, "gemini-2.5-flash-image");
  EXPECT_EQ(p->mode, "gemini");
  EXPECT_EQ(json::write(*p)->size(), 8u);
  auto preset = json::read_text<ImagenStylePreset>(R"({"id":"x"})");
  EXPECT_EQ(preset->category, "通用");
  EXPECT_TRUE(preset->enabled);
  // The reader takes 0 as it stands; it does not raise it to the default of 1.
  EXPECT_EQ(json::read_text<ImagenSettings>(R"({"defaultN":0})")->defaultN, 0u);
  // 4294967295 and 65535 are the largest values that fit the two fields.
  EXPECT_EQ(json::read_text<ImagenSettings>(R"({"defaultN":4294967295,"port":65535})")->port, 65535);
  for (const char* bad : {R"({"port":65536})", R"({"port":-1})", R"({"port":"45915"})", R"({"defaultN":-1})",
                          R"({"defaultN":1.0})", R"({"apiKey":null})", R"({"model":"a","model":"b"})",
                          R"({"profiles":[{"mode":1}]})", R"({"stylePresets":[{"enabled":"yes"}]})", R"(null)"})
    EXPECT_FALSE(json::read_text<ImagenSettings>(bad)) << bad;
  EXPECT_EQ(json::read_text<ImagenSettings>(R"({"model":"a","model":"b"})").error(), "duplicate field `model`");
  // The unknown key is dropped both at the top level and inside a profile.
  EXPECT_EQ(roundtrip(R"({"profiles":[{"id":"p","zzz":1}],"zzz":2})").find("zzz"), std::string::npos);
}

// Builds settings in the older form, with top-level channel fields and no profiles. The default
// arguments match the record's own defaults, so each case spells out only what it changes.
ImagenSettings legacy(std::string base, std::string key, std::string model = "gpt-image-2", std::string mode = "sync") {
  ImagenSettings s;
  s.baseUrl = std::move(base);
  s.apiKey = std::move(key);
  s.model = std::move(model);
  s.mode = std::move(mode);
  return s;
}

TEST(ImagenNormalize, MigratesALegacyChannel) {
  // The name follows from the base address, and the host is matched without regard to case. On the
  // two Google hosts an empty model, or one with a slash such as "a/b", becomes
  // gemini-2.5-flash-image; the proxied address gets the Vertex name but keeps its empty model.
  // Modes are matched exactly, so "Gemini" falls back to "sync" while "gemini" stays. Surrounding
  // spaces are trimmed from the base address and model.
  struct Case {
    ImagenSettings in;
    const char* name;
    const char* model;
    const char* mode;
    const char* base;
  } cases[] = {
      {legacy("", "k"), "默认生图渠道", "gpt-image-2", "sync", ""},
      {legacy("HTTPS://GENERATIVELANGUAGE.GOOGLEAPIS.COM/v1beta", "k"), "Google Gemini 官方", "gpt-image-2", "sync",
       "HTTPS://GENERATIVELANGUAGE.GOOGLEAPIS.COM/v1beta"},
      {legacy("https://generativelanguage.googleapis.com", "k", "a/b"), "Google Gemini 官方", "gemini-2.5-flash-image",
       "sync", "https://generativelanguage.googleapis.com"},
      {legacy("https://us-central1-aiplatform.googleapis.com/v1", "k", ""), "Google Cloud Vertex AI",
       "gemini-2.5-flash-image", "sync", "https://us-central1-aiplatform.googleapis.com/v1"},
      {legacy("https://proxy.example/v1/publishers/google/models", "k", ""), "Google Cloud Vertex AI", "", "sync",
       "https://proxy.example/v1/publishers/google/models"},
      {legacy("http://127.0.0.1:3425", "", "m", "Gemini"), "本机 Tarvik 网关", "m", "sync", "http://127.0.0.1:3425"},
      {legacy("http://localhost:1", "", "m", "async"), "本机 Tarvik 网关", "m", "async", "http://localhost:1"},
      {legacy("  https://x.example  ", "", " m ", "gemini"), "默认生图渠道", "m", "gemini", "https://x.example"},
  };
  for (auto& c : cases) {
    ImagenSettings s = c.in;
    normalize_settings(s);
    ASSERT_EQ(s.profiles.size(), 1u) << c.in.baseUrl;
    const auto& p = s.profiles[0];
    EXPECT_EQ(p.id, "p_migrated");
    EXPECT_EQ(p.name, c.name) << c.in.baseUrl;
    EXPECT_EQ(p.model, c.model) << c.in.baseUrl;
    EXPECT_EQ(p.mode, c.mode) << c.in.baseUrl;
    EXPECT_EQ(p.baseUrl, c.base);
    EXPECT_EQ(s.activeProfileId, "p_migrated");
    EXPECT_EQ(s.baseUrl, c.base);  // mirrored to the top level
    // A second run finds the migrated profile in place and must neither add another nor change a
    // field.
    ImagenSettings again = s;
    normalize_settings(again);
    EXPECT_EQ(again, s);
  }
}

TEST(ImagenNormalize, AppliesTheActiveProfile) {
  ImagenSettings s;
  // The values stand in the order id, name, baseUrl, apiKey, model, mode, proxyUrl, extraBody.
  s.profiles = {{"a", "A", "https://a", "ka", "ma", "sync", "", ""}, {"b", "B", "https://b", "kb", "mb", "async", "p", "{}"}};
  s.activeProfileId = "b";
  // Differs from both profiles, so the next check proves that the top level is overwritten by the
  // profile and not the other way round.
  s.baseUrl = "stale";
  normalize_settings(s);
  EXPECT_EQ(s.baseUrl, "https://b");
  EXPECT_EQ(s.apiKey, "kb");
  EXPECT_EQ(s.mode, "async");
  EXPECT_EQ(s.proxyUrl, "p");
  EXPECT_EQ(s.extraBody, "{}");
  // An id that matches no profile falls back to the first one. "B" is the name of profile b and
  // its id in another case, and neither counts as a match.
  for (const char* missing : {"", "B", "zzz"}) {
    s.activeProfileId = missing;
    normalize_settings(s);
    EXPECT_EQ(s.activeProfileId, "a") << missing;
    EXPECT_EQ(s.model, "ma");
  }
}

TEST(ImagenNormalize, BlankLegacyChannelStaysAsItIs) {
  // An address and a key made only of white space count as blank, so no profile is made and the
  // fields stay untrimmed, even with an unknown mode. Either one alone is enough to migrate, as
  // the cases above show. The active id is cleared because there is no profile it could name.
  ImagenSettings s = legacy(" \t", "  ", "x", "weird");
  s.activeProfileId = "ghost";
  normalize_settings(s);
  EXPECT_TRUE(s.profiles.empty());
  EXPECT_EQ(s.activeProfileId, "");
  EXPECT_EQ(s.baseUrl, " \t");
  EXPECT_EQ(s.model, "x");
  EXPECT_EQ(s.mode, "weird");
}

}  // namespace
}  // namespace kovra::imagen

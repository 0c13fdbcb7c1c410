/*
 * Reads and changes the image settings held in the app's configuration. Each change runs inside
 * one with_config call that normalises the settings, edits them, saves the configuration and
 * builds the view to answer with. The event goes out after that call has returned, and only when
 * it succeeded. Saving the shared preferences also brings the MCP registration in line, while the
 * profile commands leave it alone.
 */
#include "imagen_studio/settings_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "imagen/submit.hpp"
#include "imagen_studio/mcp_registration.hpp"
#include "imagen_studio/settings_view.hpp"
#include "net/proxy.hpp"

namespace kovra::imagen {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(core::trim_unicode_space(s));
}

bool known_mode(std::string_view mode) {
  return mode == "sync" || mode == "async" || mode == "gemini";
}

// The checks a channel's mode, proxy and custom body pass before it is stored.
Status check_channel(std::string_view mode, std::string_view proxy, std::string_view extra_body) {
  if (!known_mode(mode)) return fail(std::string("协议模式必须是 sync、async 或 gemini"));
  // A blank proxy is accepted and skips parsing; any other text must parse as a proxy URL.
  if (!trimmed(proxy).empty()) KOVRA_TRY(net::proxy::parse_proxy_url(proxy));
  KOVRA_TRY(parse_extra_body(extra_body));
  return {};
}

void ensure_token(ImagenSettings& s) {
  // A token is made only when there is none, so an existing one survives later saves.
  if (s.token.empty()) s.token = core::random_uuid();
}

void announce(app::App& app, const ImagenSettingsView& view) {
  // The change is already stored by now, so a view that cannot be written as JSON, or an event
  // that cannot be sent, does not alter the command's answer.
  if (auto payload = json::write(view)) (void)app.emit(kSettingsUpdated, *payload);
}

// Finds the first profile with exactly this id.
ImagenProviderProfile* find_profile(ImagenSettings& s, const std::string& id) {
  auto it = std::find_if(s.profiles.begin(), s.profiles.end(), [&](const auto& p) { return p.id == id; });
  return it == s.profiles.end() ? nullptr : &*it;
}

}  // namespace

Result<ImagenSettingsView> settings_get(app::AppState& state) {
  return state.with_config([](app::Config& c) {
    // No save follows, so showing the settings does not write config.json.
    normalize_settings(c.settings.imagen);
    return settings_view(c.settings.imagen);
  });
}

Result<ImagenSettingsView> settings_save(app::App& app, app::AppState& state, const ImagenSettings& s,
                                         bool clear_api_key) {
  if (s.port < 1024) return fail(std::string("端口必须 ≥ 1024"));
  // A blank size skips the format check and is stored as an empty text.
  if (!trimmed(s.size).empty() && !resolve_size(s.size))
    return fail(fmt::format("默认尺寸格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）: {}", s.size));

  // Every check runs before anything changes, so a refused save leaves the
  // stored settings as they were. The copy is taken and stored under one lock.
  auto saved = state.with_config([&](app::Config& config) -> Result<ImagenSettingsView> {
    ImagenSettings& stored = config.settings.imagen;
    normalize_settings(stored);
    ImagenSettings c = stored;
    // The channel fields of the request count only while no profile exists and a base URL is
    // given; otherwise they are ignored, and profile_upsert is the way to edit a channel. The test
    // comes after normalising, so it sees the normalised profile list.
    const bool take_channel = c.profiles.empty() && !trimmed(s.baseUrl).empty();
    if (take_channel) KOVRA_TRY(check_channel(s.mode, s.proxyUrl, s.extraBody));

    c.size = trimmed(s.size);
    // Keeps the count within 1 to 4: 0 becomes 1 and 9 becomes 4.
    c.defaultN = std::clamp<uint32_t>(s.defaultN, 1, 4);
    c.mcpEnabled = s.mcpEnabled;
    c.port = s.port;
    c.stylePresets = s.stylePresets;
    if (take_channel) {
      c.baseUrl = trimmed(s.baseUrl);
      c.model = trimmed(s.model);
      c.mode = s.mode;
      c.proxyUrl = trimmed(s.proxyUrl);
      c.extraBody = s.extraBody;
      // Clearing wins over a key sent along with it. A blank key keeps the stored one, because the
      // page is never given the key and so cannot send it back.
      if (clear_api_key) {
        c.apiKey.clear();
      } else if (const std::string key = trimmed(s.apiKey); !key.empty()) {
        c.apiKey = key;
      }
      // The first pass ran before the channel fields were copied in, so the new values are
      // normalised here.
      normalize_settings(c);
    }
    ensure_token(c);
    stored = std::move(c);
    KOVRA_TRY(app::save_config(config));
    return settings_view(stored);
  });
  if (!saved) return saved;
  // config.json is written: the windows hear of it whatever the registration says.
  announce(app, *saved);
  KOVRA_TRY(sync_mcp_registration(s.mcpEnabled));
  return saved;
}

Result<ImagenSettingsView> profile_upsert(app::App& app, app::AppState& state, const ImagenProviderProfile& given,
                                          bool activate, bool clear_api_key) {
  // Works on a trimmed copy, so a name of spaces counts as empty in the checks below. The key is
  // trimmed later, and the custom body is kept as given.
  ImagenProviderProfile p = given;
  p.name = trimmed(p.name);
  p.baseUrl = trimmed(p.baseUrl);
  p.model = trimmed(p.model);
  p.mode = trimmed(p.mode);
  p.proxyUrl = trimmed(p.proxyUrl);
  if (p.name.empty()) return fail(std::string("请填写渠道名称"));
  if (p.baseUrl.empty()) return fail(std::string("请填写接口地址"));
  if (p.model.empty()) return fail(std::string("请填写该渠道的默认模型"));
  KOVRA_TRY(check_channel(p.mode, p.proxyUrl, p.extraBody));

  auto saved = state.with_config([&](app::Config& config) -> Result<ImagenSettingsView> {
    ImagenSettings& s = config.settings.imagen;
    normalize_settings(s);
    std::string id = trimmed(p.id);
    // A blank id asks for a new profile and gets "p_" with 8 hex digits. A given id that matches
    // no profile also adds one, under that id.
    if (id.empty()) id = "p_" + core::random_uuid_hex().substr(0, 8);
    const std::string key = trimmed(p.apiKey);
    // An existing profile is edited field by field, not replaced, so its stored key stays when the
    // request brings none.
    if (ImagenProviderProfile* found = find_profile(s, id)) {
      found->name = p.name;
      found->baseUrl = p.baseUrl;
      found->model = p.model;
      found->mode = p.mode;
      found->proxyUrl = p.proxyUrl;
      found->extraBody = p.extraBody;
      if (clear_api_key) {
        found->apiKey.clear();
      } else if (!key.empty()) {
        found->apiKey = key;
      }
    } else {
      ImagenProviderProfile added = p;
      // `added` starts as a copy of the request, whose id and key are still untrimmed, so both are
      // set again.
      added.id = id;
      added.apiKey = clear_api_key ? "" : key;
      s.profiles.push_back(std::move(added));
    }
    // The first profile becomes active even when `activate` is false, so a list with one entry has
    // a selection.
    if (activate || s.activeProfileId.empty() || s.profiles.size() == 1) s.activeProfileId = id;
    // Runs whether or not the active id changed, since the profile just edited may be the active
    // one.
    apply_active_profile(s);
    ensure_token(s);
    KOVRA_TRY(app::save_config(config));
    return settings_view(s);
  });
  if (saved) announce(app, *saved);
  return saved;
}

Result<ImagenSettingsView> profile_activate(app::App& app, app::AppState& state, const std::string& profile_id) {
  const std::string id = trimmed(profile_id);
  auto saved = state.with_config([&](app::Config& config) -> Result<ImagenSettingsView> {
    ImagenSettings& s = config.settings.imagen;
    normalize_settings(s);
    // Checked before the active id is written, so an unknown id leaves the selection as it was.
    if (!find_profile(s, id)) return fail(fmt::format("渠道不存在：{}", id));
    s.activeProfileId = id;
    apply_active_profile(s);
    KOVRA_TRY(app::save_config(config));
    return settings_view(s);
  });
  if (saved) announce(app, *saved);
  return saved;
}

Result<ImagenSettingsView> profile_delete(app::App& app, app::AppState& state, const std::string& profile_id) {
  const std::string id = trimmed(profile_id);
  auto saved = state.with_config([&](app::Config& config) -> Result<ImagenSettingsView> {
    ImagenSettings& s = config.settings.imagen;
    normalize_settings(s);
    const auto before = s.profiles.size();
    std::erase_if(s.profiles, [&](const ImagenProviderProfile& p) { return p.id == id; });
    // An unchanged size means that no profile had this id.
    if (s.profiles.size() == before) return fail(fmt::format("渠道不存在：{}", id));
    if (!s.profiles.empty()) {
      apply_active_profile(s);
    } else {
      // With no profile left there is none to apply, so the channel fields, the key among them,
      // are emptied by hand. Model and mode keep their last values.
      s.activeProfileId.clear();
      s.baseUrl.clear();
      s.apiKey.clear();
      s.proxyUrl.clear();
      s.extraBody.clear();
    }
    KOVRA_TRY(app::save_config(config));
    return settings_view(s);
  });
  if (saved) announce(app, *saved);
  return saved;
}

}  // namespace kovra::imagen

// The image settings commands: show, save the shared preferences, and add,
// edit, activate and delete provider profiles. Every answer and the event
// `imagen:settings-updated` carry the settings view, never a key.
#pragma once

#include <optional>
#include <string>

#include "app/imagen_settings.hpp"
#include "core/result.hpp"
#include "imagen_studio/settings_view.hpp"

namespace kovra::app {
class App;
class AppState;
}  // namespace kovra::app

namespace kovra::imagen {

inline constexpr std::string_view kSettingsUpdated = "imagen:settings-updated";

Result<ImagenSettingsView> settings_get(app::AppState& state);
Result<ImagenSettingsView> settings_save(app::App& app, app::AppState& state, const ImagenSettings& given,
                                         bool clear_api_key);
Result<ImagenSettingsView> profile_upsert(app::App& app, app::AppState& state, const ImagenProviderProfile& given,
                                          bool activate, bool clear_api_key);
Result<ImagenSettingsView> profile_activate(app::App& app, app::AppState& state, const std::string& profile_id);
Result<ImagenSettingsView> profile_delete(app::App& app, app::AppState& state, const std::string& profile_id);

}  // namespace kovra::imagen

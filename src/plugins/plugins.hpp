// The coding tool's plugins, managed through `agy plugin ...`.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_document.hpp"
#include "core/result.hpp"

namespace kovra::app {
class AppState;
}

namespace kovra::plugins {

struct PluginEntry {
  std::string name;
  bool enabled = true;
  std::string version;
  std::string source;
  std::string description;
  std::vector<std::string> skills;
  std::vector<std::string> agents;
  std::vector<std::string> rules;
  std::vector<std::string> mcpServers;
  std::vector<std::string> hooks;

  static constexpr std::string_view json_name = "struct PluginEntry";
  static constexpr auto json_fields() {
    using P = PluginEntry;
    return std::tuple{json::field("name", &P::name),     json::field("enabled", &P::enabled),
                      json::field("version", &P::version), json::field("source", &P::source),
                      json::field("description", &P::description), json::field("skills", &P::skills),
                      json::field("agents", &P::agents), json::field("rules", &P::rules),
                      json::field("mcpServers", &P::mcpServers), json::field("hooks", &P::hooks)};
  }
  bool operator==(const PluginEntry&) const = default;
};

struct PluginList {
  std::vector<PluginEntry> plugins;
  std::string rawOutput;

  static constexpr std::string_view json_name = "struct PluginList";
  static constexpr auto json_fields() {
    return std::tuple{json::field("plugins", &PluginList::plugins), json::field("rawOutput", &PluginList::rawOutput)};
  }
};

inline constexpr std::string_view kNameLabel = "插件名";
inline constexpr std::string_view kPluginLabel = "插件标识或路径";

// How long one plugin sub-command may run before it is stopped.
inline constexpr std::chrono::minutes kPluginTimeLimit{10};

// A copy of the agyPath setting.
std::string cli_path(app::AppState& state);

// The trimmed text, or a refusal: blank, a leading "-", or a shell character.
Result<std::string> validate_name(std::string_view text, std::string_view label);

std::string first_text(const json_document::Value& object, std::initializer_list<std::string_view> keys);
std::vector<std::string> name_list(const json_document::Value& object, std::initializer_list<std::string_view> keys);

// The entries of `agy plugin list --json` output (already trimmed).
PluginList parse_plugin_list(std::string_view output);

Result<PluginList> list_plugins(std::string_view agy_path);
Result<std::string> install_plugin(std::string_view agy_path, std::string_view plugin);
Result<std::string> uninstall_plugin(std::string_view agy_path, std::string_view name);
Result<std::string> set_plugin_enabled(std::string_view agy_path, std::string_view name, bool enabled);
Result<std::string> import_plugins(std::string_view agy_path, std::string_view source);

}  // namespace kovra::plugins

// config.json: everything the user registered and chose.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/records.hpp"
#include "app/settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {

struct Config {
  std::vector<std::string> trustedLinkDirs;
  std::map<std::string, std::string> memoryRoots;
  // Removed projects whose clean-up is unfinished, to the memory root to purge (or none).
  std::map<std::string, std::optional<std::string>> pendingCleanup;
  std::vector<ProjectEntry> projects;
  std::vector<RuleItem> rules;
  std::vector<Category> ruleCategories;
  std::map<std::string, std::string> titleOverrides;
  std::map<std::string, std::string> previewUrls;
  Settings settings;

  static constexpr std::string_view json_name = "struct Config";
  static constexpr auto json_fields() {
    using C = Config;
    return std::tuple{json::field("trustedLinkDirs", &C::trustedLinkDirs).unless_empty(),
                      json::field("memoryRoots", &C::memoryRoots).unless_empty(),
                      json::field("pendingCleanup", &C::pendingCleanup).unless_empty(),
                      json::field("projects", &C::projects),
                      json::field("rules", &C::rules),
                      json::field("ruleCategories", &C::ruleCategories),
                      json::field("titleOverrides", &C::titleOverrides),
                      json::field("previewUrls", &C::previewUrls),
                      json::field("settings", &C::settings)};
  }
  bool operator==(const Config&) const = default;
};

inline Config default_config() { return {}; }

// <data folder>/config.json
std::filesystem::path config_path();

// The secrets of the data folder's files: protected with the key in
// <data folder>/secret.key.
const json::SecretBox& data_secrets();
json::Context file_context();

// Reads config.json; a missing or unreadable file gives the defaults. The
// image settings are normalised last. Never fails.
Config load_config();
Config load_config_from(const std::filesystem::path& file);

// Strict reading of a config.json text (secrets unprotected).
Result<Config> deserialize_config(std::string_view text);

// Writes config.json atomically, indented, secrets protected. A file that
// could not be read at load time is first copied beside itself
// (config.json.unreadable-<ms>) so nothing the user had is lost.
Status save_config(const Config& config);
Status save_config_to(const Config& config, const std::filesystem::path& file);

// The file text of a record (what save writes).
Result<std::string> config_file_text(const Config& config);

// The front end's form: compact JSON, secrets in plain text.
std::string config_to_json_value(const Config& config);

}  // namespace kovra::app

// The permission rules (allow, deny, ask) in the coding tool's settings.json.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_document.hpp"
#include "core/result.hpp"

namespace kovra::permissions {

struct PermissionRules {
  std::string path;
  std::vector<std::string> deny;
  std::vector<std::string> ask;
  std::vector<std::string> allow;

  static constexpr std::string_view json_name = "struct PermissionRules";
  static constexpr auto json_fields() {
    using P = PermissionRules;
    return std::tuple{json::field("path", &P::path), json::field("deny", &P::deny), json::field("ask", &P::ask),
                      json::field("allow", &P::allow)};
  }
  bool operator==(const PermissionRules&) const = default;
};

// ~/.gemini/antigravity-cli/settings.json ("." for the home folder when there is none).
std::filesystem::path settings_path();

// The file's JSON value (any kind); a missing or blank file gives an empty
// object. A file that cannot be read as UTF-8 text is a failure, never empty.
Result<json_document::Value> read_settings(const std::filesystem::path& file);

// Trimmed, checked as action(target), duplicates dropped in first-seen order.
Result<std::vector<std::string>> validate_rules(const std::vector<std::string>& rules);

// The non-blank string elements (trimmed) of permissions[key].
std::vector<std::string> rule_list(const json_document::Value* permissions, std::string_view key);

Result<PermissionRules> read_rules(const std::filesystem::path& file);
Result<PermissionRules> read_rules();

// Writes the cleaned lists; every other member of the file, and of its
// `permissions` object, is kept. One save of a file at a time.
Result<PermissionRules> save_rules(const std::filesystem::path& file, const std::vector<std::string>& deny,
                                   const std::vector<std::string>& ask, const std::vector<std::string>& allow);
Result<PermissionRules> save_rules(const std::vector<std::string>& deny, const std::vector<std::string>& ask,
                                   const std::vector<std::string>& allow);

}  // namespace kovra::permissions

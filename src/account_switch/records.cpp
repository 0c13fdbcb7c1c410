#include "account_switch/records.hpp"
#include "core/clock.hpp"

#include <chrono>

#include <fmt/format.h>

namespace kovra::account_switch {

Result<std::string> switch_file_text(const PersistedAccountSwitchFile& file) {
  json::Json value = KOVRA_TRY(json::write(file));
  return json::dump_file(value);
}

Result<PersistedAccountSwitchFile> parse_switch_file(std::string_view text) {
  json::Node node = KOVRA_TRY(json::parse(text));
  if (!node.is_object()) return fail(json::invalid_type(node, PersistedAccountSwitchFile::json_name));
  const json::Node* version = node.find("schemaVersion");
  if (version == nullptr) return fail(json::missing_field("schemaVersion"));
  const uint32_t number = KOVRA_TRY(json::read<uint32_t>(*version));
  if (number != 1 && number != kSwitchFileVersion)
    return fail(fmt::format("unsupported account-switch.json schemaVersion {}", number));
  return json::read<PersistedAccountSwitchFile>(node);
}

bool same_email(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace kovra::account_switch

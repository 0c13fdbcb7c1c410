#include "permissions/permissions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/atomic_write.hpp"
#include "core/text.hpp"
#include "platform/dirs.hpp"

namespace kovra::permissions {

namespace fs = std::filesystem;
using core::trim_unicode_space;
using json_document::Value;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool action_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == ':';
}

Status check_rule(std::string_view rule) {
  if (rule.empty()) return fail("规则不能为空");
  const size_t open = rule.find('(');
  if (open == std::string_view::npos) return fail(fmt::format("规则「{}」缺少括号，格式应为 action(target)", rule));
  if (!rule.ends_with(')')) return fail(fmt::format("规则「{}」必须以 ) 结尾", rule));
  const std::string_view action = rule.substr(0, open);
  if (action.empty() || !std::ranges::all_of(action, action_char))
    return fail(fmt::format("规则「{}」的动作名非法（括号前不可有空格）", rule));
  const size_t close = rule.size() - 1;
  const std::string_view target = close > open ? rule.substr(open + 1, close - open - 1) : std::string_view{};
  if (trim_unicode_space(target).empty()) return fail(fmt::format("规则「{}」的目标内容不能为空", rule));
  return {};
}

PermissionRules reply(const fs::path& file, std::vector<std::string> deny, std::vector<std::string> ask,
                      std::vector<std::string> allow) {
  return PermissionRules{core::utf8_lossy(file.string()), std::move(deny), std::move(ask), std::move(allow)};
}

}  // namespace

fs::path settings_path() {
  auto home = platform::home_dir();
  return (home ? *home : fs::path(".")) / ".gemini" / "antigravity-cli" / "settings.json";
}

Result<Value> read_settings(const fs::path& file) {
  auto text = json_document::read_text(file);
  if (!text) return fail("读取 settings.json 失败（为保护已有配置已中止）: " + text.error());
  if (!*text) return Value::object();
  std::string_view t = **text;
  while (t.starts_with(kBom)) t.remove_prefix(kBom.size());
  t = trim_unicode_space(t);
  if (t.empty()) return Value::object();
  auto doc = json_document::parse(t);
  if (!doc) return fail("settings.json 解析失败: " + doc.error());
  return std::move(*doc);
}

Result<std::vector<std::string>> validate_rules(const std::vector<std::string>& rules) {
  std::vector<std::string> kept;
  for (const std::string& raw : rules) {
    const std::string_view rule = trim_unicode_space(raw);
    KOVRA_TRY(check_rule(rule));
    if (std::ranges::find(kept, rule) == kept.end()) kept.emplace_back(rule);
  }
  return kept;
}

std::vector<std::string> rule_list(const Value* permissions, std::string_view key) {
  std::vector<std::string> out;
  if (!permissions || !permissions->is_object()) return out;
  auto it = permissions->find(std::string(key));
  if (it == permissions->end() || !it->is_array()) return out;
  for (const Value& item : *it) {
    if (!item.is_string()) continue;
    std::string_view t = trim_unicode_space(item.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Result<PermissionRules> read_rules(const fs::path& file) {
  const Value doc = KOVRA_TRY(read_settings(file));
  const Value* perms = nullptr;
  if (doc.is_object())
    if (auto it = doc.find("permissions"); it != doc.end() && it->is_object()) perms = &*it;
  return reply(file, rule_list(perms, "deny"), rule_list(perms, "ask"), rule_list(perms, "allow"));
}

Result<PermissionRules> read_rules() { return read_rules(settings_path()); }

Result<PermissionRules> save_rules(const fs::path& file, const std::vector<std::string>& deny,
                                   const std::vector<std::string>& ask, const std::vector<std::string>& allow) {
  json_document::PathLock lock(file);
  std::vector<std::string> d = KOVRA_TRY(validate_rules(deny));
  std::vector<std::string> a = KOVRA_TRY(validate_rules(ask));
  std::vector<std::string> l = KOVRA_TRY(validate_rules(allow));

  Value doc = KOVRA_TRY(read_settings(file));
  if (!doc.is_object()) return fail("settings.json 顶层不是 JSON 对象");

  // Members of `permissions` other than the three lists belong to the tool and stay.
  Value perms = Value::object();
  if (auto it = doc.find("permissions"); it != doc.end() && it->is_object()) perms = *it;
  for (auto [key, list] : {std::pair{"deny", &d}, std::pair{"ask", &a}, std::pair{"allow", &l}}) {
    if (list->empty())
      perms.erase(key);
    else
      perms[key] = *list;
  }
  if (perms.empty())
    doc.erase("permissions");
  else
    doc["permissions"] = std::move(perms);

  KOVRA_TRY(json_document::write(file, doc, &app::atomic_write));
  return reply(file, std::move(d), std::move(a), std::move(l));
}

Result<PermissionRules> save_rules(const std::vector<std::string>& deny, const std::vector<std::string>& ask,
                                   const std::vector<std::string>& allow) {
  return save_rules(settings_path(), deny, ask, allow);
}

}  // namespace kovra::permissions

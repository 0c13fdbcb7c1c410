#include "plugins/plugins.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "runtime/cli.hpp"

namespace kovra::plugins {

using json_document::Value;

namespace {

Result<std::string> run(std::string_view agy_path, std::vector<std::string> args) {
  return runtime::cli::run_agy(agy_path, args, kPluginTimeLimit);
}

}  // namespace

std::string cli_path(app::AppState& state) {
  return state.with_config([](const app::Config& c) { return c.settings.agyPath; });
}

Result<std::string> validate_name(std::string_view text, std::string_view label) {
  const std::string_view t = core::trim_unicode_space(text);
  if (t.empty()) return fail(fmt::format("{}不能为空", label));
  if (t.front() == '-') return fail(fmt::format("{}不能以 - 开头", label));
  if (core::has_control_character(t) || t.find_first_of("!\"%&;<>^`|") != std::string_view::npos)
    return fail(fmt::format("{}包含不安全的 shell 元字符", label));
  return std::string(t);
}

std::string first_text(const Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = object.find(std::string(key));
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return {};
}

std::vector<std::string> name_list(const Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_array()) continue;
    std::vector<std::string> names;
    for (const Value& item : *it) {
      if (item.is_string()) {
        names.push_back(item.get<std::string>());
      } else if (item.is_object()) {
        auto name = item.find("name");
        if (name != item.end() && name->is_string()) names.push_back(name->get<std::string>());
      }
    }
    return names;
  }
  return {};
}

PluginList parse_plugin_list(std::string_view output) {
  PluginList list;
  if (output.empty()) return list;
  auto doc = json_document::parse(output);
  const Value* items = nullptr;
  if (doc && doc->is_array()) {
    items = &*doc;
  } else if (doc && doc->is_object()) {
    auto it = doc->find("plugins");
    if (it != doc->end() && it->is_array()) items = &*it;
  }
  if (!items) {
    list.rawOutput = std::string(output);
    return list;
  }
  for (const Value& item : *items) {
    if (!item.is_object()) continue;
    PluginEntry e;
    e.name = first_text(item, {"name", "id"});
    if (e.name.empty()) continue;
    if (auto en = item.find("enabled"); en != item.end() && en->is_boolean())
      e.enabled = en->get<bool>();
    else if (auto dis = item.find("disabled"); dis != item.end() && dis->is_boolean())
      e.enabled = !dis->get<bool>();
    e.version = first_text(item, {"version"});
    e.source = first_text(item, {"source", "marketplace", "path"});
    e.description = first_text(item, {"description"});
    auto comp = item.find("components");
    const Value& components = comp != item.end() && comp->is_object() ? *comp : item;
    e.skills = name_list(components, {"skills"});
    e.agents = name_list(components, {"agents"});
    e.rules = name_list(components, {"rules"});
    e.mcpServers = name_list(components, {"mcpServers", "mcp_servers"});
    e.hooks = name_list(components, {"hooks"});
    list.plugins.push_back(std::move(e));
  }
  return list;
}

Result<PluginList> list_plugins(std::string_view agy_path) {
  const std::string output = KOVRA_TRY(run(agy_path, {"plugin", "list", "--json"}));
  return parse_plugin_list(output);
}

Result<std::string> install_plugin(std::string_view agy_path, std::string_view plugin) {
  std::string checked = KOVRA_TRY(validate_name(plugin, kPluginLabel));
  return run(agy_path, {"plugin", "install", std::move(checked)});
}

Result<std::string> uninstall_plugin(std::string_view agy_path, std::string_view name) {
  std::string checked = KOVRA_TRY(validate_name(name, kNameLabel));
  return run(agy_path, {"plugin", "uninstall", std::move(checked)});
}

Result<std::string> set_plugin_enabled(std::string_view agy_path, std::string_view name, bool enabled) {
  std::string checked = KOVRA_TRY(validate_name(name, kNameLabel));
  return run(agy_path, {"plugin", enabled ? "enable" : "disable", std::move(checked)});
}

Result<std::string> import_plugins(std::string_view agy_path, std::string_view source) {
  const std::string_view s = core::trim_unicode_space(source);
  if (s.empty()) return run(agy_path, {"plugin", "import"});
  if (s != "claude" && s != "gemini") return fail("不支持的导入来源（仅允许 claude、gemini 或留空自动检测）");
  return run(agy_path, {"plugin", "import", std::string(s)});
}

}  // namespace kovra::plugins

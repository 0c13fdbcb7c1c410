#include "mcp/mcp_config.hpp"

#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/atomic_write.hpp"
#include "app/path_guard.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/dirs.hpp"
#include "platform/dynlib.hpp"

namespace kovra::mcp {

namespace fs = std::filesystem;
using json_document::Value;

namespace {

fs::path home_folder() {
  auto home = platform::home_dir();
  return home ? *home : fs::path(".");
}

bool blank(std::optional<std::string_view> text) {
  return !text || core::trim_unicode_space(*text).empty();
}

// Read, change and rewrite one file under that file's lock.
Status update_file(std::string_view scope, std::optional<std::string_view> project_path,
                   const std::function<Status(Value& servers)>& change) {
  const fs::path file = KOVRA_TRY(config_path(scope, project_path));
  json_document::PathLock lock(file);

  // A project's file came with the project: a link out of it is neither
  // written through nor replaced by a copy of what it leads to.
  const bool project = scope == "project";
  if (project) KOVRA_TRY(app::check_file_within(std::string(*project_path), file));
  auto text = project ? app::read_text_within(std::string(*project_path), file) : json_document::read_text(file);
  if (!text) return fail("MCP 配置文件读取失败: " + text.error());

  Value doc = Value::object();
  if (*text && !core::trim_unicode_space(**text).empty()) {
    auto parsed = json_document::parse(**text);
    if (!parsed) return fail("MCP 配置文件解析失败: " + parsed.error());
    doc = std::move(*parsed);
    if (!doc.is_object()) return fail("MCP 配置文件顶层不是 JSON 对象");
  }

  auto it = doc.find("mcpServers");
  if (it == doc.end()) {
    doc["mcpServers"] = Value::object();
  } else if (!it->is_object()) {
    return fail("mcpServers 字段不是对象");
  }
  KOVRA_TRY(change(doc["mcpServers"]));
  if (project) return app::atomic_write_within(std::string(*project_path), file, json_document::dump(doc));
  return json_document::write(file, doc, &app::atomic_write);
}

}  // namespace

fs::path global_config_path() { return home_folder() / ".gemini" / "config" / "mcp_config.json"; }

fs::path project_config_path(std::string_view project) {
  return fs::path(std::string(project)) / ".agents" / "mcp_config.json";
}

Result<fs::path> config_path(std::string_view scope, std::optional<std::string_view> project_path) {
  if (scope == "global") return global_config_path();
  if (scope == "project") {
    if (blank(project_path)) return fail("未指定项目");
    return project_config_path(*project_path);
  }
  return fail(fmt::format("未知作用域: {}", scope));
}

Servers read_servers(const fs::path& file) {
  auto text = json_document::read_text(file);
  if (!text || !*text) return Value::object();
  auto doc = json_document::parse(**text);
  if (!doc || !doc->is_object()) return Value::object();
  auto it = doc->find("mcpServers");
  if (it == doc->end() || !it->is_object()) return Value::object();
  return *it;
}

std::pair<Servers, Servers> read_scopes(std::optional<std::string_view> project_path) {
  Servers global = read_servers(global_config_path());
  Servers project = blank(project_path) ? Value::object() : read_servers(project_config_path(*project_path));
  return {std::move(global), std::move(project)};
}

Status save_server(std::string_view scope, std::optional<std::string_view> project_path, std::string_view name,
                   std::string_view server_json, bool create) {
  const std::string key(core::trim_unicode_space(name));
  if (key.empty()) return fail("服务器名称不能为空");
  auto server = json_document::parse(server_json);
  if (!server) return fail("服务器配置 JSON 不合法: " + server.error());
  if (!server->is_object()) return fail("服务器配置必须是 JSON 对象");
  return update_file(scope, project_path, [&](Value& servers) -> Status {
    if (create && servers.contains(key)) return fail(fmt::format("已存在同名 MCP 服务器「{}」", key));
    servers[key] = std::move(*server);
    return {};
  });
}

Status remove_server(std::string_view scope, std::optional<std::string_view> project_path, std::string_view name) {
  return update_file(scope, project_path, [&](Value& servers) -> Status {
    servers.erase(std::string(name));
    return {};
  });
}

Status set_server_disabled(std::string_view scope, std::optional<std::string_view> project_path,
                           std::string_view name, bool disabled) {
  return update_file(scope, project_path, [&](Value& servers) -> Status {
    auto it = servers.find(std::string(name));
    if (it == servers.end() || !it->is_object()) return {};
    if (disabled)
      (*it)["disabled"] = true;
    else
      it->erase("disabled");
    return {};
  });
}

Status register_index_server(std::string_view project) {
  // The entry goes into the project's own .agents folder, never through a link.
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(project)), ec);
  if (ec) return fail(system_error_text(ec.value()));
  KOVRA_TRY(app::workdir_path_guard(canonical, ".agents/mcp_config.json"));
  const fs::path exe = KOVRA_TRY(platform::executable_path());
  Value entry = Value::object();
  entry["command"] = core::utf8_lossy(exe.string());
  entry["args"] = Value::array({"--mcp-index", "--project", std::string(project)});
  return save_server("project", project, "kovra-index", entry.dump(-1, ' ', false, Value::error_handler_t::replace));
}

}  // namespace kovra::mcp

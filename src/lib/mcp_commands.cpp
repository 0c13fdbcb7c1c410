/*
 * Exposes the MCP server entries of the global and the project scope to the front end. Listing
 * reads both scopes, while saving, deleting and switching off first pass check_project and then
 * hand over to the mcp module, which does the file work. A failure at the check is returned as the
 * command's result, and nothing is written.
 */
#include "lib/mcp_commands.hpp"

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/rules_commands.hpp"
#include "mcp/mcp_config.hpp"

namespace kovra::app {

namespace {

using OptText = std::optional<std::string>;

// Writes into a project file only for a registered project; a blank or
// missing project is left to the scope check ("未指定项目").
Status check_project(AppState& state, const std::string& scope, const OptText& project_path) {
  // Any scope other than "project" passes here without a look at the path.
  if (scope != "project" || !project_path || core::trim_unicode_space(*project_path).empty()) return {};
  // Only success matters here: the value is dropped, and callers go on with the path text they
  // were given.
  KOVRA_TRY(registered_project(state, *project_path));
  return {};
}

json::Json mcp_list(const OptText& project_path) {
  auto [global, project] = mcp::read_scopes(project_path);
  json::Json reply = json::Json::object();
  reply["global"] = json_document::to_ordered(global);
  reply["project"] = json_document::to_ordered(project);
  return reply;
}

// `create`: the editor adds a server and must not replace one of that name.
Status mcp_save(AppState& state, const std::string& scope, const OptText& project_path, const std::string& name,
                const std::string& server_json, const std::optional<bool>& create) {
  KOVRA_TRY(check_project(state, scope, project_path));
  // A front end that leaves out create gets false, which does not demand a new name.
  return mcp::save_server(scope, project_path, name, server_json, create.value_or(false));
}

Status mcp_delete(AppState& state, const std::string& scope, const OptText& project_path, const std::string& name) {
  KOVRA_TRY(check_project(state, scope, project_path));
  return mcp::remove_server(scope, project_path, name);
}

Status mcp_set_disabled(AppState& state, const std::string& scope, const OptText& project_path,
                        const std::string& name, bool disabled) {
  KOVRA_TRY(check_project(state, scope, project_path));
  return mcp::set_server_disabled(scope, project_path, name, disabled);
}

}  // namespace

// Each params list must match its handler's parameters in order and type. AppState entries come
// from the application, and the quoted argument names are the keys the front end sends, such as
// "projectPath"; OptText marks the ones that may be missing.
void register_mcp_commands(CommandTable& table) {
  table.add(command("mcp_list", Mode::Sync, params(arg<OptText>("projectPath")), mcp_list));
  table.add(
      command("mcp_save", Mode::Sync,
              params(state<AppState>("state"), arg<std::string>("scope"), arg<OptText>("projectPath"),
                     arg<std::string>("name"), arg<std::string>("serverJson"), arg<std::optional<bool>>("create")),
              mcp_save));
  table.add(command("mcp_delete", Mode::Sync,
                    params(state<AppState>("state"), arg<std::string>("scope"), arg<OptText>("projectPath"),
                           arg<std::string>("name")),
                    mcp_delete));
  table.add(command("mcp_set_disabled", Mode::Sync,
                    params(state<AppState>("state"), arg<std::string>("scope"), arg<OptText>("projectPath"),
                           arg<std::string>("name"), arg<bool>("disabled")),
                    mcp_set_disabled));
}

}  // namespace kovra::app

/*
 * Registers the plugin commands of the front end: list, install, uninstall, enable or disable, and
 * import. Each handler asks plugins::cli_path for the agy program with the current AppState, then
 * hands it to the matching plugins function, whose result becomes the reply. Nothing is kept here
 * between calls.
 */
#include "lib/plugins_commands.hpp"

#include "app/app_state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "plugins/plugins.hpp"

namespace kovra::app {

// Every command runs agy on a runtime worker, with the time limit of the plugins module.
void register_plugins_commands(CommandTable& table) {
  table.add(command("plugins_list", Mode::Async, params(state<AppState>("state")),
                    [](AppState& s) { return plugins::list_plugins(plugins::cli_path(s)); }));
  // The front end sends this value as "spec"; the lambda's own name for it has no effect, since
  // arguments are matched by position.
  table.add(command("plugins_install", Mode::Async, params(state<AppState>("state"), arg<std::string>("spec")),
                    [](AppState& s, const std::string& plugin) {
                      return plugins::install_plugin(plugins::cli_path(s), plugin);
                    }));
  table.add(command("plugins_uninstall", Mode::Async, params(state<AppState>("state"), arg<std::string>("name")),
                    [](AppState& s, const std::string& name) {
                      return plugins::uninstall_plugin(plugins::cli_path(s), name);
                    }));
  // One command serves both directions, chosen by enabled.
  table.add(command("plugins_set_enabled", Mode::Async,
                    params(state<AppState>("state"), arg<std::string>("name"), arg<bool>("enabled")),
                    [](AppState& s, const std::string& name, bool enabled) {
                      return plugins::set_plugin_enabled(plugins::cli_path(s), name, enabled);
                    }));
  table.add(command("plugins_import", Mode::Async, params(state<AppState>("state"), arg<std::string>("source")),
                    [](AppState& s, const std::string& source) {
                      return plugins::import_plugins(plugins::cli_path(s), source);
                    }));
}

}  // namespace kovra::app

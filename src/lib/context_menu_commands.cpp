/*
 * Adds the install, uninstall and status commands of the context menu to the table, argument-free
 * and all Sync, so dispatch posts them to the main thread.
 */
#include "lib/command.hpp"
#include "lib/context_menu.hpp"
#include "lib/dispatcher.hpp"

namespace kovra::app {

void register_context_menu_commands(CommandTable& table) {
  table.add(command("install_context_menu", Mode::Sync, params(), install_context_menu_entries));
  table.add(command("uninstall_context_menu", Mode::Sync, params(), uninstall_context_menu_entries));
  table.add(command("context_menu_status", Mode::Sync, params(), context_menu_installed));
}

}  // namespace kovra::app

#include "lib/commands.hpp"

#include "lib/config_commands.hpp"
#include "lib/context_menu.hpp"
#include "lib/shell_commands.hpp"
#include "runtime/cli.hpp"
#include "lib/tarvik.hpp"

namespace kovra::app {

// One line per subsystem, in the order of the program's subsystems.
const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_config_commands(t);
    register_shell_commands(t);
    register_context_menu_commands(t);
    register_cli_commands(t);
    tarvik::register_tarvik_commands(t);
    return t;
  }();
  return table;
}

}  // namespace kovra::app

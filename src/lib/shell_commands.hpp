// The shell's own commands.
#pragma once

namespace kovra::app {

class CommandTable;

void register_shell_commands(CommandTable& table);

}  // namespace kovra::app

// The plugin commands, each one run of `agy plugin ...`.
#pragma once

namespace kovra::app {

class CommandTable;

void register_plugins_commands(CommandTable& table);

}  // namespace kovra::app

// The commands of the hooks files, the built-in hook and the agent state.
#pragma once

namespace kovra::app {

class CommandTable;

void register_hooks_commands(CommandTable& table);

}  // namespace kovra::app

// The code-index commands: the status of a project's index.
#pragma once

namespace kovra::app {

class CommandTable;

void register_index_commands(CommandTable& table);

}  // namespace kovra::app

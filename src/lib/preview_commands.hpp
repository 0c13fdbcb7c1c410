// The preview window's commands.
#pragma once

namespace kovra::app {

class CommandTable;

void register_preview_commands(CommandTable& table);

}  // namespace kovra::app

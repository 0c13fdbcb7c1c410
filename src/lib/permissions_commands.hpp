// The permission rule commands: read and save allow, deny and ask.
#pragma once

namespace kovra::app {

class CommandTable;

void register_permissions_commands(CommandTable& table);

}  // namespace kovra::app

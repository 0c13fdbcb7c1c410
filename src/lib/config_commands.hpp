// The configuration commands: the whole configuration, the pending open
// request, the settings and the registering of projects.
#pragma once

namespace kovra::app {

class CommandTable;

void register_config_commands(CommandTable& table);

}  // namespace kovra::app

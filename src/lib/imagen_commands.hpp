// The image studio's commands: settings and profiles, the connection test,
// the kovra-image registration status and the conversations.
#pragma once

namespace kovra::app {

class CommandTable;

void register_imagen_commands(CommandTable& table);

}  // namespace kovra::app

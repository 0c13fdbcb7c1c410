// Prototype preview servers, publishing servers and publishing.
#pragma once

namespace kovra::app {

class CommandTable;

void register_prototype_commands(CommandTable& table);

}  // namespace kovra::app

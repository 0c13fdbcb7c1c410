// The skill commands: list, save, switch, delete and import.
#pragma once

namespace kovra::app {

class CommandTable;

void register_skills_commands(CommandTable& table);

}  // namespace kovra::app

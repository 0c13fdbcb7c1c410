// The scrollback commands of the front end: scrollback_load, scrollback_save,
// scrollback_delete and scrollback_gc.
#pragma once

namespace kovra::app {

class CommandTable;

void register_scrollback_commands(CommandTable& table);

}  // namespace kovra::app

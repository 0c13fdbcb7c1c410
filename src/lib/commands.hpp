// The program's command table: every subsystem's commands.
#pragma once

#include "lib/dispatcher.hpp"

namespace kovra::app {

// Built once, on first use; fixed afterwards.
const CommandTable& command_table();

}  // namespace kovra::app

#include "lib/account_switch_commands.hpp"

#include "lib/dispatcher.hpp"

namespace kovra::app {

void register_account_switch_commands(CommandTable&) {}

}  // namespace kovra::app

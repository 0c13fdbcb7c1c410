#include "lib/account_vault_commands.hpp"

#include "lib/dispatcher.hpp"

namespace kovra::app {

void register_account_vault_commands(CommandTable&) {}

}  // namespace kovra::app

// The account-vault commands: list, save, annotate, remove, clear, switch by
// credential swap and acknowledge a recovery alert.
#pragma once

namespace kovra::app {

class CommandTable;

void register_account_vault_commands(CommandTable& table);

}  // namespace kovra::app

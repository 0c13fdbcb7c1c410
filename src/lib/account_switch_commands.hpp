// The account-switch commands: begin, login terminal and login status, held
// queues, resume, cancel, dismiss and status.
#pragma once

namespace kovra::app {

class CommandTable;

void register_account_switch_commands(CommandTable& table);

}  // namespace kovra::app

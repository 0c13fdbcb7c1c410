// The scheduler's commands that this program offers: the preview of a
// schedule's next fire time and the approval of a pending scheduled delivery
// run.
#pragma once

namespace kovra::app {

class CommandTable;

void register_scheduler_commands(CommandTable& table);

}  // namespace kovra::app

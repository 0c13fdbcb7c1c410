// The scheduler's commands: the preview of a schedule's next fire time,
// saving, listing, running by hand, cancelling, pausing and deleting tasks
// and runs, and the approval of a pending scheduled delivery run.
#pragma once

namespace kovra::app {

class CommandTable;

void register_scheduler_commands(CommandTable& table);

}  // namespace kovra::app

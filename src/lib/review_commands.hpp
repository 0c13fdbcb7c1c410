// The review inbox commands: listing, deciding, session feedback, summaries,
// and the plan and start of a rejected delivery's revision.
#pragma once

namespace kovra::app {

class CommandTable;

void register_review_commands(CommandTable& table);

}  // namespace kovra::app

// The review commands that revise a rejected delivery: its plan and its start.
#pragma once

namespace kovra::app {

class CommandTable;

void register_review_commands(CommandTable& table);

}  // namespace kovra::app

// The evolution commands: rule proposals, their decisions, rollbacks, the
// overview with its degradation guard, the L2 evaluation and its promotion,
// and the sidecar's status.
#pragma once

namespace kovra::app {

class CommandTable;

void register_evolution_commands(CommandTable& table);

}  // namespace kovra::app

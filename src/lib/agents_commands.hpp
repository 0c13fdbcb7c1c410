// The expert preset commands and the sub-agent file commands; registering
// them also registers the rule commands (lib/rules_commands.hpp).
#pragma once

namespace kovra::app {

class CommandTable;

// Points the expert model check at the gateway's model list (the agy model
// list stays empty until the quota cache provides it). Called by
// register_agents_commands.
void install_expert_model_lists();

// Experts, sub-agents, then register_rules_commands.
void register_agents_commands(CommandTable& table);

}  // namespace kovra::app

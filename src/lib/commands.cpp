#include "lib/commands.hpp"

#include "lib/account_switch_commands.hpp"
#include "lib/account_vault_commands.hpp"
#include "lib/agents_commands.hpp"
#include "lib/config_commands.hpp"
#include "lib/context_menu.hpp"
#include "lib/engineering_commands.hpp"
#include "lib/evolution_commands.hpp"
#include "lib/imagen_commands.hpp"
#include "lib/delivery_commands.hpp"
#include "lib/fs_commands.hpp"
#include "lib/git_commands.hpp"
#include "lib/hooks_commands.hpp"
#include "lib/index_commands.hpp"
#include "lib/mcp_commands.hpp"
#include "lib/permissions_commands.hpp"
#include "lib/plugins_commands.hpp"
#include "lib/preview_commands.hpp"
#include "lib/prototype_commands.hpp"
#include "lib/pty_commands.hpp"
#include "lib/quota_commands.hpp"
#include "lib/review_commands.hpp"
#include "lib/scheduler_commands.hpp"
#include "lib/mobile_commands.hpp"
#include "lib/scrollback_commands.hpp"
#include "lib/sessions_commands.hpp"
#include "lib/shell_commands.hpp"
#include "lib/skills_commands.hpp"
#include "lib/tunnel_commands.hpp"
#include "runtime/cli.hpp"
#include "tarvik.hpp"

namespace kovra::app {

// One line per area, in the order of the program's subsystems.
const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    // Configuration and projects; the application shell.
    register_config_commands(t);
    register_shell_commands(t);
    register_context_menu_commands(t);
    // Terminal sessions.
    register_pty_commands(t);
    register_scrollback_commands(t);
    register_mobile_commands(t);
    register_sessions_commands(t);
    // Coding tools and the model gateway.
    register_cli_commands(t);
    tarvik::register_tarvik_commands(t);
    // Hooks and the status server; accounts and usage.
    register_hooks_commands(t);
    register_quota_commands(t);
    register_account_switch_commands(t);
    register_account_vault_commands(t);
    // Agent configuration (experts, sub-agents and rules; MCP; skills; plugins; permissions).
    register_agents_commands(t);
    register_mcp_commands(t);
    register_skills_commands(t);
    register_plugins_commands(t);
    register_permissions_commands(t);
    // The code index.
    register_index_commands(t);
    // Files, git and links.
    register_git_commands(t);
    register_fs_commands(t);
    // Engineering mode.
    register_engineering_commands(t);
    // Auto-delivery runs.
    register_delivery_commands(t);
    // The scheduler.
    register_scheduler_commands(t);
    // Review.
    register_review_commands(t);
    // Evolution.
    register_evolution_commands(t);
    // The image studio.
    register_imagen_commands(t);
    // The relay tunnel.
    register_tunnel_commands(t);
    // Preview and prototypes.
    register_preview_commands(t);
    register_prototype_commands(t);
    return t;
  }();
  return table;
}

}  // namespace kovra::app

// The terminal-session commands: pty_spawn, pty_write, pty_resize, pty_kill,
// decision_answer and active_session_count.
#pragma once

#include "app/app_state.hpp"
#include "pty/session.hpp"
#include "pty/spawn.hpp"

namespace kovra::app {

class CommandTable;

// The spawn's services from the shell: the configuration of `state`, the
// gateway client and the generation counter. Start-up may manage the result
// (after filling in the expert lookup and the MCP pool token); without a
// managed one, pty_spawn builds these defaults on each call.
pty::SpawnServices make_spawn_services(AppState& state);

void register_pty_commands(CommandTable& table);

}  // namespace kovra::app

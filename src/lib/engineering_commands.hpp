#pragma once

namespace kovra::app {

class App;
class CommandTable;

// engineering_status, _begin, _approve, _resume, _run, _cancel, _handoff.
void register_engineering_commands(CommandTable& table);

// The Engineering state with its services, the status server's gate and the
// terminal sessions' engineering slots.
void manage_engineering(App& app);

// The loop of stale-result passes, 3 s after the end of the previous one.
void start_engineering_loop(App& app);

}  // namespace kovra::app

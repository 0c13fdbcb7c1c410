// The common start of every terminal session: opens the console, applies the
// account-switch steps to a local agy session, replaces the tab's previous
// session, registers the engineering record, starts the child, enters the
// session into the table and starts its reader and waiter workers.
#pragma once

#include <cstdint>

#include "app/app.hpp"
#include "core/result.hpp"
#include "pty/launch.hpp"
#include "pty/session.hpp"

namespace kovra::pty {

// `launch` carries everything a launcher decided (see pty/launch.hpp): the
// command with the child's complete environment, the generation it took, the
// flags, the settings file, search proxy and engineering hook token the
// session keeps. Returns the generation, or the failure text of the console,
// the account switch, the engineering registration or the process start. On
// failure the search proxy is released (stopped) and the launch's files are
// ended (end_launch_files: the settings file deleted, its status-line
// mapping forgotten).
Result<std::uint64_t> start_session(app::App& app, PtyState& state, Launch launch);

}  // namespace kovra::pty

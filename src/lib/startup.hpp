// The desktop application: start-up, the managed state and the event loop.
#pragma once

namespace kovra::app {

// Runs the desktop application; returns the process exit code.
int run(int argc, char** argv);

}  // namespace kovra::app

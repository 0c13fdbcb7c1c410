// The setup step: brings the running application to life once the event
// loop has started.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kovra::app {

class App;

// Runs the steps in order; only the tray's failure fails it. `args` are the
// process's own arguments.
Status setup(App& app, uint16_t hook_port, const std::vector<std::string>& args);

}  // namespace kovra::app

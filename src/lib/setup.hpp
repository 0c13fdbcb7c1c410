// The setup step: brings the running application to life once the event
// loop has started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "hooks/server.hpp"
#include "imagen/service.hpp"
#include "scheduler/tick.hpp"

namespace kovra::app {

class App;

// What the setup step starts and start-up stops before the state objects go.
struct SetupResources {
  std::unique_ptr<hooks::StatusServer> status_server;
  // Passes once a second over its own connection to the scheduler store.
  std::unique_ptr<scheduler::SchedulerThread> scheduler;
  // The local image-task service (started once per process).
  std::unique_ptr<imagen::ImagenHttpService> image_service;
  // Told each step's name as it begins; start-up leaves it empty.
  std::function<void(std::string_view step)> on_step;
};

// Runs the steps in order; only the tray's failure fails it. `args` are the
// process's own arguments.
Status setup(App& app, SetupResources& resources, uint16_t hook_port, const std::vector<std::string>& args);

}  // namespace kovra::app

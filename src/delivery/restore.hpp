// Start-up: what an earlier process left running is queued again, paused or
// marked interrupted.
#pragma once

#include <string>
#include <vector>

#include "app/app.hpp"
#include "delivery/service.hpp"

namespace kovra::delivery {

// Every failure (an unreadable row among them) as one line; the other tasks
// are restored all the same.
std::vector<std::string> restore_tasks(app::App& app, Delivery& state);

}  // namespace kovra::delivery

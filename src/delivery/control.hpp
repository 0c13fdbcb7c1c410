// Cancel and resume of a stored single task.
#pragma once

#include <string>

#include "app/app.hpp"
#include "core/result.hpp"
#include "delivery/record.hpp"
#include "delivery/service.hpp"

namespace kovra::delivery {

// Raises the cancel flag of the task's run; the run sets the stage. A task
// left in an active stage with no run (its run could not save its last
// stage) is stored "canceled" here, so that it can be resumed.
Status cancel_task(app::App& app, Delivery& state, const std::string& id);

// Queues a "paused" or "canceled" task again.
Result<Task> resume_task(app::App& app, Delivery& state, const std::string& id);

}  // namespace kovra::delivery

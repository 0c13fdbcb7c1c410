// Cancel and resume of a stored single task.
#pragma once

#include <string>

#include "app/app.hpp"
#include "core/result.hpp"
#include "delivery/record.hpp"
#include "delivery/service.hpp"

namespace kovra::delivery {

// Raises the cancel flag of the task's run; the run sets the stage.
Status cancel_task(Delivery& state, const std::string& id);

// Queues a "paused" or "canceled" task again.
Result<Task> resume_task(app::App& app, Delivery& state, const std::string& id);

}  // namespace kovra::delivery

// The bodies of the scheduler's commands that list tasks and runs, start a
// run by hand, cancel a run, and pause, resume or delete a task. Each opens
// its own connection and writes inside one immediate transaction.
#pragma once

#include <string>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "delivery/service.hpp"

namespace kovra::scheduler {

// {"tasks": [...], "runs": [...]}, each newest first, and, when some task or
// run rows do not read, "unreadableTasks" or "unreadableRuns":
// [{"id", "error"}] in the same order.
Result<json::Json> scheduler_list();

// The run made for this request (the same one for a repeated request id).
Result<std::string> scheduler_run(app::App& app, const std::string& task_id, const std::string& request_id);

// Cancels a running or pending run; one with a delivery asks the delivery to stop.
Status scheduler_cancel(app::App& app, delivery::Delivery& deliveries, const std::string& run_id);

// Pauses or resumes the task; the same value changes nothing.
Status scheduler_pause(app::App& app, const std::string& task_id, bool paused);

// Removes the task; its runs stay listed.
Status scheduler_delete(app::App& app, const std::string& task_id);

}  // namespace kovra::scheduler

// The execution of one claimed run, away from the tick and the commands: its
// checks, the work of its kind, the recorded outcome, the retry state of its
// task, the change event and the desktop notification.
#pragma once

#include <string>

#include "app/app.hpp"
#include "core/result.hpp"

namespace kovra::scheduler {

// Hands the run to a thread of its own and returns at once; a failed
// body writes "调度运行 {id} 无法保存：{text}" to standard error. Sends no event.
void spawn_run(app::App& app, std::string run_id);

// The run body. Fails only when the store cannot be opened or the recording
// transaction fails; every other problem is recorded in the run.
Status scheduler_run_task(app::App& app, const std::string& run_id);

// The delivery service's quitting flag, read without its lock; false when
// there is no delivery service.
bool app_quitting(app::App& app);

}  // namespace kovra::scheduler

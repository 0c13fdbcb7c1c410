// Queueing a stored task: the running-table claim, the stage "queued", the
// event, and the run started as long work of the application (its own thread).
#pragma once

#include "app/app.hpp"
#include "core/result.hpp"
#include "delivery/record.hpp"
#include "delivery/run.hpp"
#include "delivery/service.hpp"

namespace kovra::delivery {

// With `claimed` (or for a scheduled task) the id must already be running.
// A failed save releases the claim. On any failure but "此任务正在运行" a
// stored row still in an active stage is left "paused" ("interrupted" when
// scheduled), never "queued" without a run.
Result<Task> enqueue_task(app::App& app, Delivery& state, Record record, bool claimed);

}  // namespace kovra::delivery

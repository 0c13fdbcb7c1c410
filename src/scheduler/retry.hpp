// The automatic retry of a failed slot: two more tries, 30 s and then 60 s
// after a failure, kept on the task.
#pragma once

#include <cstdint>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "scheduler/records.hpp"

namespace kovra::scheduler {

// After a failed run: arranges the next try of its slot when the task allows
// it, is not paused and is still the version the run belongs to.
Status schedule_retry(core::sqlite::Database& db, const ScheduledRun& run, int64_t now);

// After a success or a prepared delivery: the task's retry state starts over,
// unless the task changed since the run was made.
Status clear_retry(core::sqlite::Database& db, const ScheduledRun& run);

}  // namespace kovra::scheduler

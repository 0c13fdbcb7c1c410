// The scheduler's database, scheduler.sqlite in the data folder: the task and
// run rows and the operations on them. None of the operations begins or ends
// a transaction; each runs inside the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "scheduler/records.hpp"

namespace kovra::scheduler {

// Opens (creating when absent) the store with its schema and a 4000 ms busy
// timeout. Each caller opens its own connection.
Result<core::sqlite::Database> scheduler_store_open();

// The current time in milliseconds since the Unix epoch.
int64_t now_ms();

// "任务已删除" when no row has the id.
Result<ScheduledTask> load_task(core::sqlite::Database& db, std::string_view id);
// "运行记录不存在" when no row has the id.
Result<ScheduledRun> load_run(core::sqlite::Database& db, std::string_view id);

// Writes the run's status column and data; an id without a row changes nothing.
Status update_run(core::sqlite::Database& db, const ScheduledRun& run);
// Sets status, detail and finishedAt (now), then writes the run.
Status finish_run(core::sqlite::Database& db, ScheduledRun& run, std::string_view status, std::string_view detail);

}  // namespace kovra::scheduler

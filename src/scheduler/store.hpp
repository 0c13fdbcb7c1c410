// The scheduler's database, scheduler.sqlite in the data folder: the task and
// run rows and the operations on them. None of the operations begins or ends
// a transaction; each runs inside the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Reads column 0 of the statement's current row as a task.
Result<ScheduledTask> task_from_row(const core::sqlite::Statement& row);

// A task or run row whose data does not read: its rowid, its id column (none
// when NULL) and the reader's text.
struct UnreadableRow {
  int64_t row = 0;
  std::optional<std::string> id;
  std::string error;
};
struct TaskRows {
  std::vector<ScheduledTask> tasks;
  std::vector<UnreadableRow> unreadable;
};
struct RunRows {
  std::vector<ScheduledRun> runs;
  std::vector<UnreadableRow> unreadable;
};
// Step the prepared, bound statement, which selects `data, rowid, id`, to its
// end. A row that does not read is set aside with its error; only a failing
// statement fails the whole list.
Result<TaskRows> read_task_rows(core::sqlite::Statement& stmt);
Result<RunRows> read_run_rows(core::sqlite::Statement& stmt);
// Steps the prepared, bound statement to its end and reads column 0 of every
// row as a run; the first row that does not read fails the whole list.
Result<std::vector<ScheduledRun>> read_runs(core::sqlite::Statement& stmt);

// Inserts or replaces the task's row; `due` is derived from the task.
Status upsert_task(core::sqlite::Database& db, const ScheduledTask& task);
// The tick's next look at the task: none when paused, else the earlier of
// `nextAt` and `retryAt`.
std::optional<int64_t> due_of(const ScheduledTask& task);

// Whether the task has a run that is running or pending.
Result<bool> has_active_run(core::sqlite::Database& db, std::string_view task_id);

// A run of the task for the occasion named by `claim`: the id of the run that
// already holds the key (created false), or a new running run (created true).
// "此任务已在运行或等待确认" when the task already has another active run.
struct Claim {
  std::string run_id;
  bool created = false;
};
Result<Claim> claim_run(core::sqlite::Database& db, const ScheduledTask& task, std::string_view claim,
                        int64_t slot);

// A finished "skipped" run for an occasion that was not run, once per occasion.
Status record_skipped_run(core::sqlite::Database& db, const ScheduledTask& task, int64_t slot, int64_t now,
                          std::string_view reason);

// A new run or task id: a random UUID as 32 lower-case hex digits.
std::string new_id();

// a - b, held at the limits of int64.
int64_t saturating_sub(int64_t a, int64_t b);

// Writes the run's status column and data; an id without a row changes nothing.
Status update_run(core::sqlite::Database& db, const ScheduledRun& run);
// Sets status, detail and finishedAt (now), then writes the run.
Status finish_run(core::sqlite::Database& db, ScheduledRun& run, std::string_view status, std::string_view detail);

}  // namespace kovra::scheduler

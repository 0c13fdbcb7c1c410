// Saving a scheduled task whole: its checks, its first fire time, and the
// transaction that writes it against the stored version.
#pragma once

#include <string_view>

#include "app/app.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "scheduler/records.hpp"

namespace kovra::scheduler {

// The task as stored (a new one when its id is empty). Blocking: runs the
// task's checks, git included, before the write.
Result<ScheduledTask> scheduler_save(app::App& app, ScheduledTask task);

// Inside its own immediate transaction: the project still registered, the
// task's identity and version (a new id and version 1, or the stored version
// plus one), the guard of its active runs, the write.
Status commit_task_save(core::sqlite::Database& db, app::App& app, ScheduledTask& task);

// Inside the caller's immediate transaction: ends the task's pending run as
// "cancelled"; "请先取消执行中的运行" while a run of it is running.
Status invalidate_active_runs(core::sqlite::Database& db, std::string_view task_id);

}  // namespace kovra::scheduler

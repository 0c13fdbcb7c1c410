// The built-in check of a "todo" task: TODO and FIXME markers in the source
// and document files of the run's work folder.
#pragma once

#include <chrono>
#include <string>

#include "app/app.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "scheduler/records.hpp"

namespace kovra::scheduler {

inline constexpr std::chrono::seconds kScanTimeLimit{60};

// The run's detail "检查 {} 个源码和文档文件，TODO {} 处，FIXME {} 处，跳过 {} 项",
// or "已取消" once the application quits, the run (read on `db`) is no
// longer running or its project is removed, or the time-out text after
// `time_limit`. Unreadable, oversized and non-UTF-8 files count as skipped.
Result<std::string> scan_todo_markers(app::App& app, core::sqlite::Database& db, const ScheduledRun& run,
                                      std::chrono::steady_clock::duration time_limit = kScanTimeLimit);

}  // namespace kovra::scheduler

// The scheduler's pass: running runs brought up to date with their deliveries,
// runs an earlier exit cut off, due slots fired or recorded as skipped, due
// retries started. A thread runs it about once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "delivery/record.hpp"
#include "scheduler/records.hpp"

namespace kovra::scheduler {

// The delivery task a run started, when it can be read and was started by
// the scheduler; only such a run takes its delivery's final stage.
std::optional<delivery::Task> scheduled_delivery(const ScheduledRun& run);

// One pass at `now` on the thread's connection. `startup` is set for the pass
// at start-up only, `gap` after a long pause (and at start-up). Claimed runs
// start after the commit; a failure leaves the tables as the pass found them
// (only the run mirroring, which commits run by run, stays).
Status scheduler_tick(app::App& app, core::sqlite::Database& db, int64_t now, bool startup, bool gap);

// Ends the thread's wait between passes early; set once, by its owner.
class TickStop {
 public:
  void request();
  // Waits up to `time`; true once a stop has been requested.
  bool wait_for(std::chrono::milliseconds time);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The scheduler thread's body: a pass every second until the delivery
// service's quitting flag is set or `stop` is requested. A failed pass writes
// "调度失败：" and its message to standard error and the next one goes on.
void run_thread(app::App& app, core::sqlite::Database& db, TickStop& stop);

// The scheduler thread with the connection it owns. It ends by itself within
// about a second of a confirmed quit; its owner stops and joins it when it
// goes first.
class SchedulerThread {
 public:
  SchedulerThread(app::App& app, core::sqlite::Database db);
  ~SchedulerThread();
  SchedulerThread(const SchedulerThread&) = delete;
  SchedulerThread& operator=(const SchedulerThread&) = delete;

  // False once `run_thread` has returned.
  bool running() const { return running_.load(); }

 private:
  TickStop stop_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Start-up, once: opens the store, runs one pass with `startup` and `gap`
// set, then hands the connection to the thread. None, with its line on
// standard error ("无法打开调度库：…" or "调度恢复失败：…"), when either fails.
std::unique_ptr<SchedulerThread> start_scheduler(app::App& app);

}  // namespace kovra::scheduler

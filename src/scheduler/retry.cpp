/*
 * Keeps the retry state in the stored task: both entry points load the run's task, compare
 * versions, change the retry fields and write the task back. Neither opens a transaction, so the
 * caller must hold one around the load and the write.
 */
#include "scheduler/retry.hpp"

#include <limits>
#include <optional>
#include <string_view>

#include "scheduler/store.hpp"

namespace kovra::scheduler {

namespace {

constexpr int64_t kFirstDelayMs = 30'000;
constexpr uint64_t kMaxRetries = 2;

// The run's task; none when it is no longer stored, so there is nothing to
// retry (the run itself is still recorded).
Result<std::optional<ScheduledTask>> task_of(core::sqlite::Database& db, const ScheduledRun& run) {
  auto task = load_task(db, run.taskId);
  if (!task) {
    // The deleted case is recognised by its exact text, so this literal must stay equal to the
    // store's message.
    if (task.error() == std::string_view("任务已删除")) return std::optional<ScheduledTask>();
    return fail(task.error());
  }
  return std::optional<ScheduledTask>(std::move(*task));
}

}  // namespace

Status schedule_retry(core::sqlite::Database& db, const ScheduledRun& run, int64_t now) {
  auto task = KOVRA_TRY(task_of(db, run));
  if (!task || !task->retryOnFailure || task->paused || task->version != run.version) return {};
  // Widened before adding, so a stored count at the 32-bit maximum cannot wrap to 0 and make the
  // shift below negative.
  const uint64_t count = uint64_t{task->retryCount} + 1;
  if (count <= kMaxRetries) {
    // Count 1 shifts by 0 for 30,000 ms, count 2 by 1 for 60,000 ms; a third failure only clears
    // retryAt and leaves the count and slot.
    const int64_t delay = kFirstDelayMs << (count - 1);
    task->retryCount = static_cast<uint32_t>(count);
    task->retrySlot = run.scheduledAt;
    task->retryAt =
        now > std::numeric_limits<int64_t>::max() - delay ? std::numeric_limits<int64_t>::max() : now + delay;
  } else {
    task->retryAt.reset();
  }
  return upsert_task(db, *task);
}

Status clear_retry(core::sqlite::Database& db, const ScheduledRun& run) {
  auto task = KOVRA_TRY(task_of(db, run));
  if (!task || task->version != run.version) return {};
  task->retryAt.reset();
  task->retryCount = 0;
  task->retrySlot.reset();
  return upsert_task(db, *task);
}

}  // namespace kovra::scheduler

#include "delivery/queue.hpp"

#include <utility>

#include "delivery/events.hpp"
#include "delivery/stages.hpp"
#include "delivery/store.hpp"

namespace kovra::delivery {

namespace {

constexpr std::string_view kAlreadyRunning = "此任务正在运行";

// A stored row still in an active stage without a run is left where a user
// (or a new approval) can take it up again.
void park_unqueued(const std::string& id, const std::string& failure) {
  auto stored = load_task(id);
  if (!stored || !is_active_stage(stored->task.stage)) return;
  (void)save_stage(*stored, stored->task.scheduled ? "interrupted" : "paused", failure);
}

}  // namespace

Result<Task> enqueue_task(app::App& app, Delivery& state, Record record, bool claimed) {
  const std::string id = record.task.id;
  RunContext context;
  context.settings = engineering::agy_headless::snapshot_settings(app);

  CancelFlag cancel;
  if (claimed || record.task.scheduled) {
    auto flag = running_flag(state, id);
    if (!flag) {
      park_unqueued(id, "调度审批登记已失效");
      return fail("调度审批登记已失效");
    }
    cancel = *flag;
  } else {
    auto flag = claim_running(state, id);
    if (!flag) {
      // A task that runs is its run's to finish.
      if (flag.error() != kAlreadyRunning) park_unqueued(id, flag.error());
      return fail(flag.error());
    }
    cancel = *flag;
  }

  if (auto saved = set_stage(record, "queued", "等待后台执行"); !saved) {
    // Released first, so that no resume can claim the id before the row is parked.
    release_running(state, id);
    park_unqueued(id, saved.error());
    return fail(saved.error());
  }

  Task answer = record.task;
  emit_delivery_changed(app, answer);
  start_run(app, state, std::move(record), std::move(cancel), std::move(context));
  return answer;
}

}  // namespace kovra::delivery

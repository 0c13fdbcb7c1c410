#include "delivery/queue.hpp"

#include <utility>

#include "delivery/events.hpp"
#include "delivery/stages.hpp"

namespace kovra::delivery {

Result<Task> enqueue_task(app::App& app, Delivery& state, Record record, bool claimed) {
  const std::string id = record.task.id;
  RunContext context;
  context.settings = engineering::agy_headless::snapshot_settings(app);

  CancelFlag cancel;
  if (claimed || record.task.scheduled) {
    auto flag = running_flag(state, id);
    if (!flag) return fail("调度审批登记已失效");
    cancel = *flag;
  } else {
    auto flag = claim_running(state, id);
    if (!flag) return fail(flag.error());
    cancel = *flag;
  }

  if (auto saved = set_stage(record, "queued", "等待后台执行"); !saved) {
    release_running(state, id);
    // The stored row must not stay "queued" without a run: try to leave it
    // where a user (or a new approval) can take it up again.
    Record left = record;
    (void)save_stage(left, record.task.scheduled ? "interrupted" : "paused", saved.error());
    return fail(saved.error());
  }

  Task answer = record.task;
  emit_delivery_changed(app, answer);
  app.spawn(
      [&app, &state, record = std::move(record), cancel = std::move(cancel), context = std::move(context)]() mutable {
        run_and_finish(app, state, std::move(record), std::move(cancel), std::move(context));
      });
  return answer;
}

}  // namespace kovra::delivery

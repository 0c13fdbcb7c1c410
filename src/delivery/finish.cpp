#include "delivery/run.hpp"

#include "delivery/events.hpp"
#include "delivery/stages.hpp"

namespace kovra::delivery {

void run_and_finish(app::App& app, Delivery& state, Record record, CancelFlag cancel, RunContext context) {
  auto outcome = run_task(record, cancel, context);
  if (!outcome) (void)save_stage(record, "paused", outcome.error());
  release_running(state, record.task.id);
  emit_delivery_changed(app, record.task);
}

}  // namespace kovra::delivery

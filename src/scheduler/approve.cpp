#include "scheduler/approve.hpp"

#include "delivery/scheduled.hpp"
#include "scheduler/store.hpp"
#include "scheduler/validate.hpp"

namespace kovra::scheduler {

Result<delivery::Task> approve_run(app::App& app, delivery::Delivery& state, const std::string& run_id,
                                   std::vector<std::string> ack_flags) {
  auto db = KOVRA_TRY(scheduler_store_open());
  ScheduledRun run = KOVRA_TRY(load_run(db, run_id));
  if (run.status != "pending") return fail("审批已失效或已消费");
  const ScheduledTask task = KOVRA_TRY(load_task(db, run.taskId));
  Result<ValidatedTask> check = validate_task(app, task);
  return delivery::approve_scheduled_run(
      app, state, db,
      {run_id, std::move(ack_flags), run.projectPath, run.expertId, run.expert, std::move(check)});
}

}  // namespace kovra::scheduler

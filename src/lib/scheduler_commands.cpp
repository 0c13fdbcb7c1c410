/*
 * Binds the scheduler commands to the scheduler library, which does the work. Tasks are addressed
 * by "id" when they are run, paused or deleted, while cancelling and approving act on a single run
 * by "runId". Handlers mostly forward their arguments; saving also converts its result to JSON,
 * and approving first combines the acknowledgements with the calling window.
 */
#include "lib/scheduler_commands.hpp"

#include "lib/command.hpp"
#include "lib/delivery_commands.hpp"
#include "lib/dispatcher.hpp"
#include "scheduler/approve.hpp"
#include "scheduler/commands.hpp"
#include "scheduler/records.hpp"
#include "scheduler/save.hpp"
#include "scheduler/schedule.hpp"
#include "scheduler/store.hpp"

namespace kovra::app {

void register_scheduler_commands(CommandTable& table) {
  // The next fire time of a schedule being edited; null when it has none.
  table.add(command(
      "scheduler_preview", Mode::Async, params(arg<scheduler::Schedule>("schedule")),
      [](const scheduler::Schedule& schedule) { return scheduler::parse_schedule(schedule, scheduler::now_ms()); }));
  table.add(command("scheduler_save", Mode::Async, params(app_handle(), arg<scheduler::ScheduledTask>("task")),
                    [](App& app, scheduler::ScheduledTask task) -> Result<json::Json> {
                      // A failed save returns its error here, and task_value runs only on a saved
                      // task.
                      return scheduler::task_value(KOVRA_TRY(scheduler::scheduler_save(app, std::move(task))));
                    }));
  table.add(command("scheduler_list", Mode::Async, params(), [] { return scheduler::scheduler_list(); }));
  // Both arguments are strings matched by position: the task id first, then the request id.
  table.add(command("scheduler_run", Mode::Async,
                    params(app_handle(), arg<std::string>("id"), arg<std::string>("requestId")),
                    [](App& app, const std::string& id, const std::string& request_id) {
                      return scheduler::scheduler_run(app, id, request_id);
                    }));
  // Needs the Delivery state besides the app handle, as approving does; the other task commands do
  // without it.
  table.add(command("scheduler_cancel", Mode::Async,
                    params(app_handle(), state<delivery::Delivery>("state"), arg<std::string>("runId")),
                    [](App& app, delivery::Delivery& state, const std::string& run_id) {
                      return scheduler::scheduler_cancel(app, state, run_id);
                    }));
  // The flag carries the wanted state, so one command serves both values.
  table.add(command("scheduler_pause", Mode::Async,
                    params(app_handle(), arg<std::string>("id"), arg<bool>("paused")),
                    [](App& app, const std::string& id, bool paused) {
                      return scheduler::scheduler_pause(app, id, paused);
                    }));
  table.add(command("scheduler_delete", Mode::Async, params(app_handle(), arg<std::string>("id")),
                    [](App& app, const std::string& id) { return scheduler::scheduler_delete(app, id); }));
  // The flags are a plain list here, whereas review_revision_start declares them optional.
  table.add(command("scheduler_approve", Mode::Async,
                    params(app_handle(), state<delivery::Delivery>("state"), calling_window(),
                           arg<std::string>("runId"), arg<std::vector<std::string>>("ackFlags")),
                    [](App& app, delivery::Delivery& state, const std::string& window, const std::string& run_id,
                       std::vector<std::string> acks) {
                      return scheduler::approve_run(app, state, run_id,
                                                    user_acknowledgements(window, std::move(acks)));
                    }));
}

}  // namespace kovra::app

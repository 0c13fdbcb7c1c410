#include "delivery/control.hpp"

#include "delivery/events.hpp"
#include "delivery/queue.hpp"
#include "delivery/stages.hpp"
#include "delivery/store.hpp"

namespace kovra::delivery {

namespace {

constexpr std::string_view kNotRunning = "此任务当前未运行";

// Under a claim of its own, so that no run can start meanwhile.
Status cancel_runless(app::App& app, Delivery& state, const std::string& id) {
  if (!claim_running(state, id)) {
    // A run started meanwhile: it is the one to stop.
    if (cancel_running(state, id)) return {};
    return fail(std::string(kNotRunning));
  }
  Status done = [&]() -> Status {
    Record record = KOVRA_TRY(load_task(id));
    if (!is_active_stage(record.task.stage)) return fail(std::string(kNotRunning));
    KOVRA_TRY(save_stage(record, "canceled", "用户取消了运行"));
    emit_delivery_changed(app, record.task);
    return {};
  }();
  release_running(state, id);
  return done;
}

}  // namespace

Status cancel_task(app::App& app, Delivery& state, const std::string& id) {
  const Record record = KOVRA_TRY(load_task(id));
  if (record.group_id) return fail("请在并行任务组内取消");
  if (cancel_running(state, id)) return {};
  if (!is_active_stage(record.task.stage)) return fail(std::string(kNotRunning));
  return cancel_runless(app, state, id);
}

Result<Task> resume_task(app::App& app, Delivery& state, const std::string& id) {
  Record record = KOVRA_TRY(load_task(id));
  if (record.group_id) return fail("请在并行任务组内重试");
  if (record.task.scheduled) return fail("请从任务中心重新运行并确认");
  if (record.task.stage != "paused" && record.task.stage != "canceled") return fail("此任务当前无需恢复");
  return enqueue_task(app, state, std::move(record), false);
}

}  // namespace kovra::delivery

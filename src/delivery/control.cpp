#include "delivery/control.hpp"

#include "delivery/queue.hpp"
#include "delivery/store.hpp"

namespace kovra::delivery {

Status cancel_task(Delivery& state, const std::string& id) {
  const Record record = KOVRA_TRY(load_task(id));
  if (record.group_id) return fail("请在并行任务组内取消");
  if (!cancel_running(state, id)) return fail("此任务当前未运行");
  return {};
}

Result<Task> resume_task(app::App& app, Delivery& state, const std::string& id) {
  Record record = KOVRA_TRY(load_task(id));
  if (record.group_id) return fail("请在并行任务组内重试");
  if (record.task.scheduled) return fail("请从任务中心重新运行并确认");
  if (record.task.stage != "paused" && record.task.stage != "canceled") return fail("此任务当前无需恢复");
  return enqueue_task(app, state, std::move(record), false);
}

}  // namespace kovra::delivery

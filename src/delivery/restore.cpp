#include "delivery/restore.hpp"

#include <string_view>

#include "delivery/group_dispatch.hpp"
#include "delivery/queue.hpp"
#include "delivery/stages.hpp"
#include "delivery/store.hpp"

namespace kovra::delivery {

namespace {

constexpr std::string_view kCrashed = "应用异常退出。请确认原编码或验收进程已结束，再恢复任务。";
constexpr std::string_view kScheduledCut = "调度运行已中断，请从任务中心重新运行并确认";

bool requeued_stage(std::string_view stage) {
  return stage == "queued" || stage == "reviewing" || stage == "committing" || stage == "interrupted";
}

}  // namespace

std::vector<std::string> restore_tasks(app::App& app, Delivery& state) {
  std::vector<std::string> failures = groups::repair_groups_at_startup();
  auto list = delivery_store_list(std::nullopt);
  if (!list) {
    failures.push_back("自动任务恢复失败：" + list.error());
    return failures;
  }
  for (const auto& skipped : list->skipped) failures.push_back("自动任务恢复跳过：" + skipped);

  for (auto& record : list->records) {
    const std::string id = record.task.id;
    const std::string stage = record.task.stage;
    Status done;
    if (record.task.scheduled) {
      if (is_active_stage(stage)) done = save_stage(record, "interrupted", std::string(kScheduledCut));
    } else if (stage == "coding" || stage == "verifying") {
      done = save_stage(record, "paused", std::string(kCrashed));
    } else if (requeued_stage(stage)) {
      if (auto queued = enqueue_task(app, state, record, false); !queued) done = fail(queued.error());
    }
    if (!done) failures.push_back("自动任务 " + id + " 恢复失败：" + done.error());
  }
  return failures;
}

}  // namespace kovra::delivery

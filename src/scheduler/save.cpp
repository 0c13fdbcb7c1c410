/*
 * Checks and normalises a submitted task, computes its next fire time, then writes it in a short
 * transaction. The slow checks come before the transaction, so the write lock is not held during
 * them. Whatever may have changed meanwhile is checked again inside it: the project's registration
 * and the task's version.
 */
#include "scheduler/save.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "scheduler/events.hpp"
#include "scheduler/registry.hpp"
#include "scheduler/schedule.hpp"
#include "scheduler/store.hpp"
#include "scheduler/validate.hpp"

namespace kovra::scheduler {

namespace {

constexpr std::size_t kMaxNameBytes = 512;
constexpr uint32_t kMaxGraceMinutes = 1440;

}  // namespace

Status invalidate_active_runs(core::sqlite::Database& db, std::string_view task_id) {
  auto stmt = KOVRA_TRY(db.prepare("SELECT data FROM runs WHERE task=? AND status IN ('running','pending')"));
  KOVRA_TRY(stmt.bind(1, task_id));
  // All rows are read before the loop, so the updates below do not change the table under a
  // statement still being stepped.
  std::vector<ScheduledRun> runs = KOVRA_TRY(read_runs(stmt));
  for (ScheduledRun& run : runs) {
    // Failing here makes the save return before its commit, so the task keeps its stored form.
    if (run.status == "running") return fail("请先取消执行中的运行");
    KOVRA_TRY(finish_run(db, run, "cancelled", "任务已变更，原确认已失效"));
  }
  return {};
}

Status commit_task_save(core::sqlite::Database& db, app::App& app, ScheduledTask& task) {
  auto tx = KOVRA_TRY(core::sqlite::Transaction::begin(db));
  // The configuration may have changed while the checks ran.
  KOVRA_TRY(require_registered_project(app, task.projectPath));
  if (task.id.empty()) {
    task.id = new_id();
    task.version = 1;
  } else {
    const ScheduledTask stored = KOVRA_TRY(load_task(db, task.id));
    // With version 4 stored, a save carrying 4 is written as 5, while one carrying 3 was edited
    // from an older copy and is refused.
    if (stored.version != task.version) return fail("任务已改变，请刷新后编辑");
    KOVRA_TRY(invalidate_active_runs(db, task.id));
    task.version = stored.version + 1;
  }
  KOVRA_TRY(upsert_task(db, task));
  return tx.commit();
}

Result<ScheduledTask> scheduler_save(app::App& app, ScheduledTask task) {
  const std::string_view name = core::trim_unicode_space(task.name);
  // The limit counts bytes after trimming: at three UTF-8 bytes per Chinese character, 170 fit.
  if (name.empty() || name.size() > kMaxNameBytes) return fail("请输入有效的任务名");
  task.name = std::string(name);

  const std::filesystem::path work = KOVRA_TRY(require_accessible_dir(task.workDir));
  std::string work_text = work.string();
  // A path on disk may hold arbitrary bytes, but the task is stored as JSON text, which needs
  // valid UTF-8.
  if (!core::is_valid_utf8(work_text)) return fail("工作目录编码无效");
  task.workDir = std::move(work_text);

  KOVRA_TRY(validate_task(app, task));
  if (task.graceMinutes > kMaxGraceMinutes) return fail("补跑宽限不能超过 24 小时");

  const std::optional<int64_t> next = KOVRA_TRY(parse_schedule(task.schedule, now_ms()));
  // Applies to a paused task too: its schedule must still have a future time, though nextAt is
  // then left empty.
  if (!next) return fail("单次时间须在未来");
  task.nextAt = task.paused ? std::nullopt : next;
  // An edited task starts with no retry pending, whatever retry fields the caller sent.
  task.retryAt.reset();
  task.retryCount = 0;
  task.retrySlot.reset();

  {
    // The block closes the connection before the event goes out.
    auto db = KOVRA_TRY(scheduler_store_open());
    KOVRA_TRY(commit_task_save(db, app, task));
  }
  emit_changed(app);
  return task;
}

}  // namespace kovra::scheduler

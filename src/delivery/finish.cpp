#include <chrono>
#include <cstdio>
#include <string>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "delivery/events.hpp"
#include "delivery/feedback.hpp"
#include "delivery/group_dispatch.hpp"
#include "delivery/repair.hpp"
#include "delivery/run.hpp"
#include "delivery/stages.hpp"
#include "delivery/store.hpp"
#include "git/roots.hpp"
#include "hooks/notify.hpp"
#include "review/store.hpp"

namespace kovra::delivery {

namespace fs = std::filesystem;

namespace {

void write_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

bool is_hex_commit(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string card_summary(std::string_view stage) {
  if (stage == "ready") return "已通过验收和独立审核，待查看产物";
  if (stage == "completed") return "已通过验收和独立审核，已提交至本地任务分支";
  if (stage == "paused") return "任务暂停，请在原任务中检查原因并决定是否恢复";
  if (stage == "canceled") return "任务已取消";
  return "任务已中断";
}

review::ReviewCard compose_card(const Record& record) {
  const Task& task = record.task;
  const bool passed = task.stage == "ready" || task.stage == "completed";
  review::ReviewCard card;
  card.id = passed && record.review_key ? *record.review_key : core::random_uuid();
  const std::string prefix = task.scheduled ? "调度任务" : "自动交付";
  auto checked = review::check_sensitive_text(task.goal);
  std::string goal = checked && *checked != review::kRedacted ? *checked : goal_refused_text(task.goal);
  goal = core::first_chars(goal, 96);
  card.title = goal.empty() ? prefix : prefix + " · " + goal;
  card.summary = card_summary(task.stage);
  card.evidence = {"任务 " + task.id, "阶段 " + task.stage, "自动返修 " + std::to_string(record.repairs) + " 次"};
  if (task.commit && is_hex_commit(*task.commit)) card.evidence.push_back("本地提交 " + task.commit->substr(0, 12));
  card.evidence.insert(card.evidence.end(), record.evidence.begin(), record.evidence.end());
  if (passed) card.evidence.push_back("验收已通过，独立评审无阻断项");
  if (task.sourceSessionId && review::session_id_known(task.projectPath, *task.sourceSessionId))
    card.sessionId = task.sourceSessionId;
  return card;
}

// The registered project of the task's folder and the key of the review store.
Result<std::string> card_project_key(app::AppState& state, const Task& task) {
  const std::optional<std::string> project = registered_project(state, task);
  if (!project) return fail("交付项目未登记");
  const std::string key = KOVRA_TRY(review::resolve_project_key(state, *project));
  auto task_key = review::resolve_project_key(state, task.projectPath);
  if (!task_key || *task_key != key) return fail("交付目录已变化");
  return key;
}

Status write_card(app::App& app, const Record& record) {
  auto* state = app.try_state<app::AppState>();
  if (!state) return fail("交付项目未登记");
  const std::string key = KOVRA_TRY(card_project_key(*state, record.task));
  const std::string& stage = record.task.stage;
  if (stage != "ready" && stage != "paused" && stage != "canceled" && stage != "completed" && stage != "interrupted")
    return fail("任务尚未结束");
  const auto card = compose_card(record);
  auto store = KOVRA_TRY(review::open_store());
  return review::insert_episode(store, key, card,
                                review::EpisodeOrigin{record.task.id, stage, episode_feedback(record.task)});
}

std::string project_name(std::string_view project_path) {
  std::string text(project_path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string name = fs::path(text).filename().string();
  return name.empty() ? "KOVRA" : core::utf8_lossy(name);
}

void notify(app::App& app, const Task& task) {
  const std::string name = project_name(task.projectPath);
  const std::string goal = first_line_clipped(task.goal, 60);
  if (task.stage == "ready") {
    hooks::send_notification(app, false, name + " - 自动任务待查看", goal + "，已通过验收和审核");
  } else if (task.stage == "completed") {
    const std::string commit = task.commit ? "，已提交 " + core::first_chars(*task.commit, 8) : "";
    hooks::send_notification(app, false, name + " - 自动任务完成", goal + commit);
  } else if (task.stage == "paused") {
    hooks::send_notification(app, true, name + " - 自动任务已暂停", first_line_clipped(task.detail, 120));
  }
}

// The finish of a run, whatever its outcome.
void finish_run(app::App& app, Delivery& state, Record& record, const CancelFlag& cancel,
                std::chrono::steady_clock::time_point started, const Status& outcome) {
  const std::string id = record.task.id;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  record.task.durationMs = static_cast<std::uint64_t>(elapsed.count());
  record.task.repairs = record.repairs;
  if (!outcome) record.task.lastError = core::first_chars(outcome.error(), 500);
  (void)save_record(record);

  if (!outcome) {
    const bool canceled = cancel->load();
    const bool cut_by_quit = canceled && state.quitting() && !cancel_requested(state, id);
    const char* stage = !canceled ? "paused" : cut_by_quit ? "interrupted" : "canceled";
    if (auto saved = save_stage(record, stage, outcome.error()); !saved)
      write_stderr("无法保存自动任务 " + id + "：" + saved.error() + "\n");
  }

  if (auto card = write_card(app, record); !card) write_stderr("自动任务审核卡写入失败：" + card.error() + "\n");
  release_running(state, id);

  if (record.group_id) {
    auto moved = groups::dispatch_next(app);
    if (moved) moved = groups::update_notice(app, *record.group_id);
    if (!moved) write_stderr("任务组派发失败：" + moved.error() + "\n");
    return;
  }
  emit_delivery_changed(app, record.task);
  notify(app, record.task);
}

// A run between its steps: everything it needs lives here while it waits.
struct Active {
  Record record;
  CancelFlag cancel;
  RunContext context;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::unique_ptr<RunMachine> machine;
};

// Runs the steps on the calling thread until the run ends or must wait for
// the integration lock; the wait holds no thread.
void drive(app::App& app, Delivery& state, const std::shared_ptr<Active>& active) {
  auto step = active->machine->advance();
  if (step && *step == RunStep::NeedsLock) {
    lock_integration_async(app, active->cancel, [&app, &state, active](Result<IntegrationGuard> guard) {
      if (!guard) {
        finish_run(app, state, active->record, active->cancel, active->started, fail(guard.error()));
        return;
      }
      active->machine->grant(std::move(*guard));
      drive(app, state, active);
    });
    return;
  }
  const Status outcome = step ? Status{} : Status(fail(step.error()));
  finish_run(app, state, active->record, active->cancel, active->started, outcome);
}

}  // namespace

std::optional<std::string> registered_project(app::AppState& state, const Task& task) {
  const auto task_folder = git::canonical_work_dir(task.projectPath);
  if (!task_folder) return std::nullopt;
  const auto projects = state.with_config([](app::Config& config) { return config.projects; });
  for (const auto& entry : projects) {
    auto folder = git::canonical_work_dir(entry.path);
    if (folder && *folder == *task_folder) return entry.path;
  }
  return std::nullopt;
}

void run_and_finish(app::App& app, Delivery& state, Record record, CancelFlag cancel, RunContext context) {
  const auto started = std::chrono::steady_clock::now();
  record.task.lastError.reset();
  const auto outcome = run_task(record, cancel, context);
  finish_run(app, state, record, cancel, started, outcome);
}

void start_run(app::App& app, Delivery& state, Record record, CancelFlag cancel, RunContext context) {
  record.task.lastError.reset();
  auto active = std::make_shared<Active>(Active{
      .record = std::move(record), .cancel = std::move(cancel), .context = std::move(context), .machine = nullptr});
  active->machine = std::make_unique<RunMachine>(active->record, active->cancel, active->context);
  app.spawn_long([&app, &state, active] { drive(app, state, active); });
}

}  // namespace kovra::delivery

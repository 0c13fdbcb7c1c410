/*
 * Carries one run from its claim to its recorded outcome. The checks and the work happen first,
 * outside any transaction opened here, and yield a variant: a failure text, a scan result or a
 * validated delivery. The run is then read again inside a transaction and the outcome is written
 * only if it is still running. The event and the notification follow the commit, so they never
 * announce a change that was not stored.
 */
#include "scheduler/run.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <variant>

#include "app/app_state.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "delivery/flags.hpp"
#include "delivery/service.hpp"
#include "hooks/notify.hpp"
#include "platform/desktop.hpp"
#include "scheduler/events.hpp"
#include "scheduler/retry.hpp"
#include "scheduler/store.hpp"
#include "scheduler/todo_scan.hpp"
#include "scheduler/validate.hpp"

namespace kovra::scheduler {

namespace {

constexpr std::size_t kNotifyChars = 120;

// What the preparation hands to the recording: a failure text, the detail of
// a finished scan, or the delivery that would run.
struct Failed {
  std::string text;
};
struct Scanned {
  std::string detail;
};
using Outcome = std::variant<Failed, Scanned, ValidatedTask>;

struct Prepared {
  std::string kind;
  ValidatedTask checked;
};

// The run's checks on a connection of their own, closed before the work.
Result<Prepared> prepare(app::App& app, const std::string& run_id) {
  auto db = KOVRA_TRY(scheduler_store_open());
  const ScheduledRun run = KOVRA_TRY(load_run(db, run_id));
  const ScheduledTask task = KOVRA_TRY(load_task(db, run.taskId));
  // A task saved after the run was made has a higher version, so the run no longer describes it
  // and fails here.
  if (run.status != "running" || run.version != task.version) return fail("本次执行已失效");
  return Prepared{task.kind, KOVRA_TRY(validate_task(app, task))};
}

Outcome work(app::App& app, core::sqlite::Database& recording, const std::string& run_id) {
  auto prepared = prepare(app, run_id);
  if (!prepared) return Failed{prepared.error()};
  if (prepared->kind != "todo") return std::move(prepared->checked);
  auto run = load_run(recording, run_id);
  if (!run) return Failed{run.error()};
  auto detail = scan_todo_markers(app, recording, *run);
  if (!detail) return Failed{detail.error()};
  return Scanned{std::move(*detail)};
}

// Writes the outcome into the run (still running, read in the transaction).
Status record(core::sqlite::Database& db, ScheduledRun& run, Outcome& outcome) {
  if (auto* failed = std::get_if<Failed>(&outcome)) {
    // The run's end and the task's retry state share the caller's transaction, so neither is
    // stored without the other.
    KOVRA_TRY(finish_run(db, run, "failed", failed->text));
    return schedule_retry(db, run, now_ms());
  }
  if (auto* scanned = std::get_if<Scanned>(&outcome)) {
    KOVRA_TRY(finish_run(db, run, "succeeded", scanned->detail));
    return clear_retry(db, run);
  }
  auto& plan = std::get<ValidatedTask>(outcome);
  // The validated plan is copied into the run, so what waits for confirmation is what was checked,
  // even if the task is edited later.
  run.base = std::move(plan.base);
  run.expert = std::move(plan.expert);
  run.request = std::move(plan.request);
  // Reads the run's request, because the plan's was moved from on the line above.
  run.flags = run.request ? delivery::check_acceptance_command(*run.request) : std::vector<Flag>{};
  run.status = "pending";
  run.detail = "后台交付需要逐次确认";
  KOVRA_TRY(update_run(db, run));
  // A prepared delivery counts as a success for the retry state, although it still waits for
  // confirmation.
  return clear_retry(db, run);
}

bool error_notices_on(app::App& app) {
  auto* state = app.try_state<app::AppState>();
  // Without the app's state there is no setting to consult, and error notices count as on.
  return !state || state->with_config([](const app::Config& c) { return c.settings.notifyOnError; });
}

// Successes and pending runs go through the hooks; a failure goes straight to the desktop, and
// only with error notices on and a desktop present. Other statuses send nothing.
void notify(app::App& app, const ScheduledRun& run) {
  const std::string body = core::first_chars(run.detail, kNotifyChars);
  if (run.status == "succeeded") {
    hooks::send_notification(app, false, run.name, body);
  } else if (run.status == "pending") {
    hooks::send_notification(app, true, run.name, body);
  } else if (run.status == "failed" && error_notices_on(app)) {
    if (platform::DesktopHost* desktop = app.desktop()) (void)desktop->notify(run.name, body);
  }
}

}  // namespace

void spawn_run(app::App& app, std::string run_id) {
  // The id is moved into the closure because the thread outlives this call; the app is held by
  // reference and must outlive the thread.
  app.spawn_long([&app, id = std::move(run_id)] {
    if (auto done = scheduler_run_task(app, id); !done)
      std::fputs(fmt::format("调度运行 {} 无法保存：{}\n", id, done.error()).c_str(), stderr);
  });
}

bool app_quitting(app::App& app) {
  auto* deliveries = app.try_state<delivery::Delivery>();
  return deliveries && deliveries->quitting();
}

Status scheduler_run_task(app::App& app, const std::string& run_id) {
  auto db = KOVRA_TRY(scheduler_store_open());
  Outcome outcome = work(app, db, run_id);
  // A quitting application leaves the run running; the next start marks it.
  if (app_quitting(app)) return {};

  auto tx = KOVRA_TRY(core::sqlite::Transaction::begin(db));
  ScheduledRun run = KOVRA_TRY(load_run(db, run_id));
  // Cancelled, approved or finished meanwhile: that decision stands.
  if (run.status != "running") return tx.commit();
  KOVRA_TRY(record(db, run, outcome));
  KOVRA_TRY(tx.commit());

  emit_changed(app);
  // Uses the status and detail that the recording left in this same object, without another load.
  notify(app, run);
  return {};
}

}  // namespace kovra::scheduler

#include "scheduler/store.hpp"

#include <chrono>
#include <filesystem>

#include "app/paths.hpp"
#include "core/sys_error.hpp"

namespace kovra::scheduler {

namespace {

using core::sqlite::Statement;

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS tasks(id TEXT PRIMARY KEY, project TEXT NOT NULL, due INTEGER, data TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS due_tasks ON tasks(due);"
    "CREATE TABLE IF NOT EXISTS runs(id TEXT PRIMARY KEY, task TEXT NOT NULL, claim TEXT UNIQUE NOT NULL, "
    "status TEXT NOT NULL, data TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS one_active ON runs(task) WHERE status IN ('running','pending');";

// The `data` of the row with this id, or `missing`.
Result<std::string> data_of(core::sqlite::Database& db, std::string_view sql, std::string_view id,
                            std::string_view missing) {
  auto stmt = KOVRA_TRY(db.prepare(sql));
  KOVRA_TRY(stmt.bind(1, id));
  if (KOVRA_TRY(stmt.step()) == Statement::Step::done) return fail(std::string(missing));
  return stmt.column_text(0);
}

}  // namespace

Result<core::sqlite::Database> scheduler_store_open() {
  const std::filesystem::path dir = app::data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(system_error_text(ec.value()));
  core::sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(4000);
  auto db = KOVRA_TRY(core::sqlite::Database::open((dir / "scheduler.sqlite").string(), options));
  KOVRA_TRY(db.exec(kSchema));
  return db;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<ScheduledTask> load_task(core::sqlite::Database& db, std::string_view id) {
  const std::string data = KOVRA_TRY(data_of(db, "SELECT data FROM tasks WHERE id=?", id, "任务已删除"));
  return task_from_json(data);
}

Result<ScheduledRun> load_run(core::sqlite::Database& db, std::string_view id) {
  const std::string data = KOVRA_TRY(data_of(db, "SELECT data FROM runs WHERE id=?", id, "运行记录不存在"));
  return run_from_json(data);
}

Status update_run(core::sqlite::Database& db, const ScheduledRun& run) {
  const std::string data = KOVRA_TRY(run_to_json(run));
  auto stmt = KOVRA_TRY(db.prepare("UPDATE runs SET status=?1,data=?2 WHERE id=?3"));
  KOVRA_TRY(stmt.bind(1, std::string_view(run.status)));
  KOVRA_TRY(stmt.bind(2, std::string_view(data)));
  KOVRA_TRY(stmt.bind(3, std::string_view(run.id)));
  KOVRA_TRY(stmt.step());
  return {};
}

Status finish_run(core::sqlite::Database& db, ScheduledRun& run, std::string_view status, std::string_view detail) {
  run.status = status;
  run.detail = detail;
  run.finishedAt = now_ms();
  return update_run(db, run);
}

}  // namespace kovra::scheduler

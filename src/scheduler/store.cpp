#include "scheduler/store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include <limits>

#include "app/paths.hpp"
#include "core/uuid.hpp"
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

Result<ScheduledTask> task_from_row(const core::sqlite::Statement& row) {
  const std::string data = KOVRA_TRY(row.column_text(0));
  return task_from_json(data);
}

namespace {

// Reads every row of a statement selecting `data, rowid, id` into `read`, or
// into `unreadable` with the reader's error.
// A row whose data names another id is unreadable too: listed as that record,
// it could never be deleted under the id shown.
template <class Record, class Read>
Status read_rows(Statement& stmt, Read read_one, std::vector<Record>& read, std::vector<UnreadableRow>& unreadable) {
  while (KOVRA_TRY(stmt.step()) == Statement::Step::row) {
    std::optional<std::string> id;
    if (auto column = stmt.column_text(2)) id = std::move(*column);
    Result<Record> record = read_one(stmt);
    if (record && record->id == id) {
      read.push_back(std::move(*record));
      continue;
    }
    std::string error = record ? fmt::format("数据中的编号 {} 与记录编号 {} 不一致", record->id, id.value_or("（无）"))
                               : record.error();
    unreadable.push_back(UnreadableRow{KOVRA_TRY(stmt.column_int64(1)), std::move(id), std::move(error)});
  }
  return {};
}

Result<ScheduledRun> run_from_row(const Statement& row) {
  const std::string data = KOVRA_TRY(row.column_text(0));
  return run_from_json(data);
}

}  // namespace

Result<TaskRows> read_task_rows(Statement& stmt) {
  TaskRows out;
  KOVRA_TRY(read_rows(stmt, task_from_row, out.tasks, out.unreadable));
  return out;
}

Result<RunRows> read_run_rows(Statement& stmt) {
  RunRows out;
  KOVRA_TRY(read_rows(stmt, run_from_row, out.runs, out.unreadable));
  return out;
}

Result<std::vector<ScheduledRun>> read_runs(Statement& stmt) {
  std::vector<ScheduledRun> out;
  while (KOVRA_TRY(stmt.step()) == Statement::Step::row) out.push_back(KOVRA_TRY(run_from_row(stmt)));
  return out;
}

std::optional<int64_t> due_of(const ScheduledTask& task) {
  if (task.paused) return std::nullopt;
  if (task.nextAt && task.retryAt) return std::min(*task.nextAt, *task.retryAt);
  return task.nextAt ? task.nextAt : task.retryAt;
}

Status upsert_task(core::sqlite::Database& db, const ScheduledTask& task) {
  const std::string data = serialize_task(task);
  auto stmt = KOVRA_TRY(db.prepare("INSERT INTO tasks VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO UPDATE SET "
                                   "project=?2,due=?3,data=?4"));
  KOVRA_TRY(stmt.bind(1, std::string_view(task.id)));
  KOVRA_TRY(stmt.bind(2, std::string_view(task.projectPath)));
  if (const auto due = due_of(task)) {
    KOVRA_TRY(stmt.bind(3, *due));
  } else {
    KOVRA_TRY(stmt.bind(3, nullptr));
  }
  KOVRA_TRY(stmt.bind(4, std::string_view(data)));
  KOVRA_TRY(stmt.step());
  return {};
}

Result<bool> has_active_run(core::sqlite::Database& db, std::string_view task_id) {
  auto stmt = KOVRA_TRY(
      db.prepare("SELECT EXISTS(SELECT 1 FROM runs WHERE task=? AND status IN ('running','pending'))"));
  KOVRA_TRY(stmt.bind(1, task_id));
  KOVRA_TRY(stmt.step());
  return KOVRA_TRY(stmt.column_int64(0)) != 0;
}

namespace {

// A run of the task as first written: the task's identity and request copied.
ScheduledRun run_of(const ScheduledTask& task, std::string status, int64_t slot) {
  ScheduledRun run;
  run.id = new_id();
  run.taskId = task.id;
  run.version = task.version;
  run.name = task.name;
  run.projectPath = task.projectPath;
  run.workDir = task.workDir;
  run.expertId = task.expertId;
  run.request = task.request;
  run.status = std::move(status);
  run.scheduledAt = slot;
  return run;
}

}  // namespace

Result<Claim> claim_run(core::sqlite::Database& db, const ScheduledTask& task, std::string_view claim,
                        int64_t slot) {
  {
    auto existing = KOVRA_TRY(db.prepare("SELECT id FROM runs WHERE claim=?"));
    KOVRA_TRY(existing.bind(1, claim));
    if (KOVRA_TRY(existing.step()) == Statement::Step::row) return Claim{KOVRA_TRY(existing.column_text(0)), false};
  }
  ScheduledRun run = run_of(task, "running", slot);
  run.detail = "正在检查任务配置";
  const std::string data = KOVRA_TRY(run_to_json(run));
  auto insert = KOVRA_TRY(db.prepare("INSERT INTO runs VALUES(?,?,?,'running',?) ON CONFLICT DO NOTHING"));
  KOVRA_TRY(insert.bind(1, std::string_view(run.id)));
  KOVRA_TRY(insert.bind(2, std::string_view(task.id)));
  KOVRA_TRY(insert.bind(3, claim));
  KOVRA_TRY(insert.bind(4, std::string_view(data)));
  KOVRA_TRY(insert.step());
  if (db.changes() != 1) return fail("此任务已在运行或等待确认");
  return Claim{run.id, true};
}

Status record_skipped_run(core::sqlite::Database& db, const ScheduledTask& task, int64_t slot, int64_t now,
                          std::string_view reason) {
  const std::string claim = "skip:" + task.id + ":" + std::to_string(task.version) + ":" + std::to_string(slot);
  ScheduledRun run = run_of(task, "skipped", slot);
  run.finishedAt = now;
  run.detail = std::string(reason) + "（偏差 " + std::to_string(saturating_sub(now, slot)) + " 毫秒）";
  const std::string data = KOVRA_TRY(run_to_json(run));
  auto insert = KOVRA_TRY(db.prepare("INSERT INTO runs VALUES(?,?,?,?,?) ON CONFLICT DO NOTHING"));
  KOVRA_TRY(insert.bind(1, std::string_view(run.id)));
  KOVRA_TRY(insert.bind(2, std::string_view(task.id)));
  KOVRA_TRY(insert.bind(3, std::string_view(claim)));
  KOVRA_TRY(insert.bind(4, std::string_view(run.status)));
  KOVRA_TRY(insert.bind(5, std::string_view(data)));
  KOVRA_TRY(insert.step());
  return {};
}

std::string new_id() { return core::random_uuid_hex(); }

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max()
                                                       : std::numeric_limits<int64_t>::min();
  return out;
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

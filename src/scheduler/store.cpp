#include "scheduler/store.hpp"

#include <filesystem>

#include "app/paths.hpp"
#include "core/sys_error.hpp"

namespace kovra::scheduler {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS tasks(id TEXT PRIMARY KEY, project TEXT NOT NULL, due INTEGER, data TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS due_tasks ON tasks(due);"
    "CREATE TABLE IF NOT EXISTS runs(id TEXT PRIMARY KEY, task TEXT NOT NULL, claim TEXT UNIQUE NOT NULL, "
    "status TEXT NOT NULL, data TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS one_active ON runs(task) WHERE status IN ('running','pending');";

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

}  // namespace kovra::scheduler

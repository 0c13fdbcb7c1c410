#include "delivery/store.hpp"

#include <fmt/format.h>

#include "app/paths.hpp"
#include "core/sys_error.hpp"

namespace kovra::delivery {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::Statement;

constexpr std::string_view kTasks = R"(CREATE TABLE IF NOT EXISTS tasks (
        id TEXT PRIMARY KEY, project TEXT NOT NULL, request_key TEXT NOT NULL UNIQUE, data TEXT NOT NULL
    );)";

constexpr std::string_view kRevisions = R"(CREATE TABLE IF NOT EXISTS revision_dispatch (
        project TEXT NOT NULL, card TEXT NOT NULL, task TEXT NOT NULL, PRIMARY KEY(project,card)
    );)";

constexpr std::string_view kGroups = R"(
CREATE TABLE IF NOT EXISTS delivery_groups(
 id TEXT PRIMARY KEY, project TEXT NOT NULL, source TEXT NOT NULL, goal TEXT NOT NULL,
 base TEXT NOT NULL, mode TEXT NOT NULL, notice TEXT);
CREATE TABLE IF NOT EXISTS delivery_nodes(
 parent TEXT NOT NULL, position INTEGER NOT NULL, attempt INTEGER NOT NULL,
 task TEXT NOT NULL UNIQUE, PRIMARY KEY(parent,position,attempt));
CREATE VIEW IF NOT EXISTS current_delivery_nodes AS
 SELECT n.parent,n.position,n.task,t.rowid AS seq,json_extract(t.data,'$.task.stage') AS stage
 FROM delivery_nodes n JOIN tasks t ON t.id=n.task
 WHERE n.attempt=(SELECT MAX(m.attempt) FROM delivery_nodes m WHERE m.parent=n.parent AND m.position=n.position);)";

constexpr std::string_view kLoadPrefix = "无法读取自动任务：";

}  // namespace

Result<Database> delivery_store_open(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(system_error_text(ec.value()));
  core::sqlite::OpenOptions options;
  options.mode = core::sqlite::OpenMode::create;
  options.uri = true;
  options.no_mutex = true;
  options.busy_timeout = std::chrono::milliseconds(3000);
  // URI names are allowed, but a folder is never read as one.
  std::string file = (folder / "delivery.sqlite").string();
  if (file.starts_with("file:")) file = "./" + file;
  auto db = KOVRA_TRY(Database::open(file, options));
  KOVRA_TRY(db.set_busy_timeout(std::chrono::milliseconds(3000)));
  KOVRA_TRY(db.exec(kTasks));
  KOVRA_TRY(db.exec(kRevisions));
  KOVRA_TRY(db.exec(kGroups));
  return db;
}

Result<Database> delivery_store_open() { return delivery_store_open(app::data_dir()); }

Result<StoreList> delivery_store_list(const std::optional<std::string>& project) {
  auto db = KOVRA_TRY(delivery_store_open());
  auto stmt = KOVRA_TRY(db.prepare(
      "SELECT id, data FROM tasks WHERE (?1 IS NULL OR project=?1) AND request_key NOT LIKE 'group:%' "
      "ORDER BY rowid DESC"));
  if (project) {
    KOVRA_TRY(stmt.bind(1, std::string_view(*project)));
  } else {
    KOVRA_TRY(stmt.bind(1, nullptr));
  }
  StoreList list;
  while (KOVRA_TRY(stmt.step()) == Statement::Step::row) {
    const std::string id = stmt.column_text(0).value_or("");
    auto data = stmt.column_text(1);
    auto record = data ? parse_record(*data) : Result<Record>(fail(data.error()));
    if (record) {
      list.records.push_back(std::move(*record));
    } else {
      list.skipped.push_back(fmt::format("自动任务 {} 的记录无法读取：{}", id, record.error()));
    }
  }
  return list;
}

Result<std::string> load_task_data(const std::string& id) {
  auto db = KOVRA_TRY(delivery_store_open());
  auto prefixed = [](std::string message) { return fail(std::string(kLoadPrefix) + message); };
  auto stmt = db.prepare("SELECT data FROM tasks WHERE id=?1");
  if (!stmt) return prefixed(stmt.error());
  if (auto bound = stmt->bind(1, std::string_view(id)); !bound) return prefixed(bound.error());
  auto step = stmt->step();
  if (!step) return prefixed(step.error());
  if (*step == Statement::Step::done) return prefixed("Query returned no rows");
  auto data = stmt->column_text(0);
  if (!data) return prefixed(data.error());
  return std::move(*data);
}

Result<Record> load_task(const std::string& id) { return parse_record(KOVRA_TRY(load_task_data(id))); }

Status save_record(const Record& record) {
  const std::string text = KOVRA_TRY(serialize_record(record));
  auto db = KOVRA_TRY(delivery_store_open());
  auto stmt = KOVRA_TRY(db.prepare("UPDATE tasks SET data=?1 WHERE id=?2"));
  KOVRA_TRY(stmt.bind(1, std::string_view(text)));
  KOVRA_TRY(stmt.bind(2, std::string_view(record.task.id)));
  KOVRA_TRY(stmt.step());
  if (db.changes() == 0) return fail("自动任务记录已不存在，无法保存：" + record.task.id);
  return {};
}

}  // namespace kovra::delivery

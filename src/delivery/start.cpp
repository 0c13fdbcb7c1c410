#include "delivery/start.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "app/paths.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "delivery/flags.hpp"
#include "delivery/queue.hpp"
#include "delivery/stages.hpp"
#include "delivery/store.hpp"
#include "delivery/validate.hpp"
#include "engineering/state.hpp"
#include "git/roots.hpp"

namespace kovra::delivery {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::Statement;

std::string engine_or_agy(const std::optional<std::string>& engine) {
  const std::string_view trimmed = engine ? core::trim_unicode_space(*engine) : std::string_view();
  return trimmed.empty() ? "agy" : std::string(trimmed);
}

Status unacknowledged_refusal(const Request& request, const std::vector<std::string>& acknowledged) {
  const auto missing = unacknowledged_flags(request, acknowledged);
  if (missing.empty()) return {};
  return fail(fmt::format("以下危险项需要逐项确认后才能启动：\n{}", fmt::join(missing, "\n")));
}

// Registered, and still the terminal session that made the proposal.
bool tab_alive(app::App& app, Delivery& state, const DeliveryProposal& proposal) {
  auto* engineering = app.try_state<engineering::Engineering>();
  return engineering && engineering::has_tab(*engineering, proposal.tab_id) &&
         session_is_live(state, proposal.tab_id, proposal.gen);
}

// Step 7: the proposal still pending, alive and of this project and
// workspace; its session model replaces the request's. The proposal stays.
Status check_proposal(app::App& app, Delivery& state, const std::string& proposal_id, const std::string& project,
                      const fs::path& source, Request& request, const std::vector<std::string>& acknowledged) {
  std::lock_guard lock(state.proposals.mu);
  auto& items = state.proposals.items;
  prune_expired_proposals(items);
  auto it = std::find_if(items.begin(), items.end(), [&](const DeliveryProposal& p) { return p.id == proposal_id; });
  if (it == items.end()) return fail("提议已失效，请让 agy 重新提议");
  if (!tab_alive(app, state, *it)) return fail("提议所在的会话已结束，请让 agy 重新提议");
  if (app::normalize_path_separators(it->projectPath) != app::normalize_path_separators(project))
    return fail("提议不属于当前项目");
  if (app::normalize_path_separators(core::utf8_lossy(it->sourcePath.string())) !=
      app::normalize_path_separators(core::utf8_lossy(source.string())))
    return fail("提议来自另一个工作区，请回到提议所在的会话工作区再确认");
  KOVRA_TRY(unacknowledged_refusal(request, acknowledged));
  request.sessionModel = it->request.sessionModel;
  return {};
}

// Nothing when the key is new; the insert is one statement.
Result<bool> insert_task(Database& db, const Record& record, const std::string& key, const std::string& data) {
  auto stmt = KOVRA_TRY(db.prepare(
      "INSERT INTO tasks (id, project, request_key, data) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(request_key) DO "
      "NOTHING"));
  KOVRA_TRY(stmt.bind(1, std::string_view(record.task.id)));
  KOVRA_TRY(stmt.bind(2, std::string_view(record.task.projectPath)));
  KOVRA_TRY(stmt.bind(3, std::string_view(key)));
  KOVRA_TRY(stmt.bind(4, std::string_view(data)));
  KOVRA_TRY(stmt.step());
  return db.changes() == 1;
}

}  // namespace

std::string new_task_id() { return core::random_uuid_hex(); }

Record new_task(const std::string& id, const std::string& project, const std::string& source, const std::string& base,
                const Request& request, bool scheduled) {
  Record record;
  record.task.id = id;
  record.task.projectPath = project;
  record.task.goal = request.goal;
  record.task.stage = "queued";
  record.task.detail = "等待后台执行";
  record.task.sourceSessionId = request.sourceSessionId;
  record.task.base = base;
  record.task.scheduled = scheduled;
  record.task.codingEngine = engine_or_agy(request.codingEngine);
  record.task.reviewEngine = engine_or_agy(request.reviewEngine);
  record.task.repairs = 0;
  record.request = clone_request(request);
  record.source = source;
  record.base = base;
  return record;
}

Result<std::string> request_key_of(const Record& record) {
  for (const auto* text : {&record.task.projectPath, &record.source, &record.base})
    if (!core::is_valid_utf8(*text)) return fail("path contains invalid UTF-8 characters");
  json::Json key = json::Json::array({record.task.projectPath, record.source, record.base});
  key.push_back(serialize_request(record.request));
  return json::dump_compact(key);
}

Result<std::string> find_by_request_key(Database& db, const std::string& key) {
  auto stmt = KOVRA_TRY(db.prepare("SELECT data FROM tasks WHERE request_key=?1"));
  KOVRA_TRY(stmt.bind(1, std::string_view(key)));
  if (KOVRA_TRY(stmt.step()) == Statement::Step::done) return fail("Query returned no rows");
  return stmt.column_text(0);
}

Result<Task> start_task(app::App& app, Delivery& state, StartInput input) {
  // 1 to 3. Both folders in one repository.
  const fs::path source = KOVRA_TRY(git::canonical_work_dir(input.source));
  const fs::path project = KOVRA_TRY(git::canonical_work_dir(input.project));
  if (git::main_project_of_worktree(source) != git::main_project_of_worktree(project))
    return fail("当前工作区与选定项目不属于同一仓库");
  const std::string project_text = core::utf8_lossy(project.string());
  // 4.
  Request request = std::move(input.request);
  KOVRA_TRY(validate_delivery_request(request, source));
  // 5 to 7.
  if (input.proposal_id) {
    KOVRA_TRY(check_proposal(app, state, *input.proposal_id, project_text, source, request, input.ack_flags));
  } else {
    KOVRA_TRY(unacknowledged_refusal(request, input.ack_flags));
  }
  // 8 to 11.
  const std::string head = KOVRA_TRY(check_base_commit(source, input.expected_base));
  const bool scheduled = input.scheduled_id.has_value();
  const std::string id = scheduled ? *input.scheduled_id : new_task_id();
  // The id forms the task's branch name.
  if (!is_task_id(id)) return fail("任务编号无效：" + id);
  Record record = new_task(id, project_text, source.string(), head, request, scheduled);
  const std::string key = scheduled ? "scheduler:" + id : KOVRA_TRY(request_key_of(record));
  // 12 to 14.
  auto db = KOVRA_TRY(delivery_store_open());
  const std::string data = KOVRA_TRY(serialize_record(record));
  const bool inserted = KOVRA_TRY(insert_task(db, record, key, data));
  // 15.
  if (input.proposal_id) consume_proposal(state.proposals, *input.proposal_id);
  // 16.
  if (inserted) return enqueue_task(app, state, std::move(record), false);
  // 17.
  if (scheduled) return fail("此运行已启动，不能重复消费审批");
  const std::string stored = KOVRA_TRY(find_by_request_key(db, key));
  return KOVRA_TRY(parse_record(stored)).task;
}

}  // namespace kovra::delivery

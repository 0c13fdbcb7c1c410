#include "delivery/revision.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "delivery/changes.hpp"
#include "delivery/proofs.hpp"
#include "delivery/queue.hpp"
#include "delivery/start.hpp"
#include "delivery/store.hpp"
#include "engineering/delivery.hpp"
#include "engineering/implementer.hpp"
#include "git/roots.hpp"
#include "platform/digest.hpp"
#include "review/store.hpp"

namespace kovra::delivery {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::Statement;

constexpr std::string_view kEpisodeQuery =
    "SELECT task_id,reason FROM episodes WHERE project_key=? AND id=? AND source='delivery'\n"
    "        AND human_verdict='rejected' AND stage IN ('ready','completed') AND length(trim(reason))>0";

constexpr std::string_view kNotRejected = "仅可修订当前项目已退回的交付任务";

struct Rejection {
  std::string task_id;
  std::string reason;
};

Result<Rejection> find_rejection(app::App& app, const std::string& project_path, const std::string& card) {
  auto* state = app.try_state<app::AppState>();
  if (!state) return fail("项目未登记或已移除");
  const std::string key = KOVRA_TRY(review::resolve_project_key(*state, project_path));
  auto store = KOVRA_TRY(review::open_store());
  auto row = [&]() -> Result<Rejection> {
    auto stmt = KOVRA_TRY(store.prepare(kEpisodeQuery));
    KOVRA_TRY(stmt.bind(1, std::string_view(key)));
    KOVRA_TRY(stmt.bind(2, std::string_view(card)));
    if (KOVRA_TRY(stmt.step()) == Statement::Step::done) return fail("no row");
    return Rejection{KOVRA_TRY(stmt.column_text(0)), KOVRA_TRY(stmt.column_text(1))};
  }();
  if (!row) return fail(std::string(kNotRejected));
  return row;
}

bool revisable(const Record& r, const std::string& project, const std::string& card) {
  return r.task.projectPath == project && r.review_key == card && !r.group_id && !r.task.scheduled && !r.dag &&
         (r.task.stage == "ready" || r.task.stage == "completed");
}

bool reason_ok(const std::string& reason) {
  return !core::trim_unicode_space(reason).empty() && reason.find('\0') == std::string::npos &&
         core::char_count(reason) <= 2000;
}

// Steps 11 and 12: the worktree is as reviewed; its HEAD is the plan's base.
Result<std::string> reviewed_base(const Record& r, const fs::path& worktree, const fs::path& folder) {
  if (r.task.stage == "ready") {
    const std::string version = KOVRA_TRY(engineering::delivery::worktree_version(worktree));
    if (!r.approved_tree || *r.approved_tree != version) return fail("审核后工作树已变化，请重新验收");
    const auto scope = KOVRA_TRY(validate_scope(folder, r.request.scope));
    KOVRA_TRY(check_revision_scope(worktree, scope));
    return check_base_commit(worktree, r.base);
  }
  if (!KOVRA_TRY(all_changes(worktree)).empty()) return fail("已提交任务存在额外改动，请先核对");
  if (!r.task.commit) return fail("缺少已审核提交");
  return check_base_commit(worktree, *r.task.commit);
}

// Step 4 and 5 of the start: the record the revision runs as.
Record revision_record(const RevisionPlan& plan) {
  const Record& old = plan.record;
  Record r = plan.newWorktree
                 ? new_task(new_task_id(), old.task.projectPath, plan.source, plan.base, old.request, false)
                 : old;
  r.review_key.reset();
  r.implemented = false;
  r.repairs = 0;
  r.task.repairs = 0;
  r.task.verification.reset();
  r.task.review.reset();
  r.task.implementation.reset();
  r.task.stage = "queued";
  r.task.detail = "已确认修订，等待执行";
  r.feedback = "人工退回意见（仅限原授权范围）：" + plan.reason;
  r.request.acceptance = plan.acceptance;
  r.request.acceptance.push_back("修订要求：" + plan.reason);
  return r;
}

Status run_statement(Database& db, std::string_view sql, const std::vector<std::string>& values) {
  auto stmt = KOVRA_TRY(db.prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i)
    KOVRA_TRY(stmt.bind(static_cast<int>(i + 1), std::string_view(values[i])));
  KOVRA_TRY(stmt.step());
  return {};
}

// Steps 8 to 12, in one immediate transaction.
Status write_revision(const RevisionPlan& plan, const Record& revision, const std::string& card) {
  auto db = KOVRA_TRY(delivery_store_open());
  auto tx = KOVRA_TRY(core::sqlite::Transaction::begin(db));
  const std::string& project = revision.task.projectPath;
  if (!run_statement(db, "INSERT INTO revision_dispatch(project,card,task) VALUES(?,?,?)",
                     {project, card, revision.task.id}))
    return fail("派发记录写入失败或已存在，请刷新核对");
  const std::string revision_data = KOVRA_TRY(serialize_record(revision));
  std::string replaced = revision_data;
  if (plan.newWorktree) {
    Record kept = plan.record;
    kept.review_key.reset();
    replaced = KOVRA_TRY(serialize_record(kept));
  }
  KOVRA_TRY(run_statement(db, "UPDATE tasks SET data=? WHERE id=? AND project=? AND data=?",
                          {replaced, plan.record.task.id, plan.record.task.projectPath, plan.data}));
  if (db.changes() != 1) return fail("原任务已更新或已派发，请刷新收件箱");
  if (plan.newWorktree)
    KOVRA_TRY(run_statement(db, "INSERT INTO tasks(id, project, request_key, data) VALUES(?,?,?,?)",
                            {revision.task.id, project, "revision:" + plan.token, revision_data}));
  return tx.commit();
}

}  // namespace

std::string revision_plan_text(std::string_view card, std::string_view reason, std::string_view base,
                               std::string_view record_json) {
  return json::dump_compact(json::Json::array({card, reason, base, record_json}));
}

Result<std::set<std::string>> check_revision_scope(const fs::path& worktree, const std::vector<ScopeEntry>& scope) {
  const auto changes = KOVRA_TRY(all_changes(worktree));
  return check_review_scope(worktree, scope, changes);
}

Result<RevisionPlan> plan_revision(app::App& app, const std::string& project_path, const std::string& card) {
  // 1 to 3. The rejection and the record exactly as stored.
  const Rejection rejection = KOVRA_TRY(find_rejection(app, project_path, card));
  RevisionPlan plan;
  plan.data = KOVRA_TRY(load_task_data(rejection.task_id));
  plan.record = KOVRA_TRY(parse_record(plan.data));
  const Record& r = plan.record;
  // 4 to 7.
  const fs::path project = KOVRA_TRY(git::canonical_work_dir(project_path));
  if (!core::is_valid_utf8(project.string())) return fail("项目路径格式不支持");
  if (!revisable(r, project.string(), card)) return fail("审核已过期或任务不支持直接修订，请查看原任务");
  if (!reason_ok(rejection.reason)) return fail("请检查修订意见");
  if (!r.task.worktree) return fail("缺少原任务工作树");
  const fs::path worktree = KOVRA_TRY(git::canonical_work_dir(*r.task.worktree));
  // 8 to 10.
  KOVRA_TRY(check_task_branch(r, worktree));
  if (git::main_project_of_worktree(worktree) != git::main_project_of_worktree(project))
    return fail("工作树归属不匹配");
  KOVRA_TRY(check_base_commit(r.source, r.base));
  // 11 to 13.
  const fs::path folder = KOVRA_TRY(project_folder_in(worktree, r.source, r.task.projectPath));
  plan.source = folder == worktree ? *r.task.worktree : folder.string();
  plan.base = KOVRA_TRY(reviewed_base(r, worktree, folder));
  plan.newWorktree = r.task.stage == "completed";
  KOVRA_TRY(validate_delivery_request(r.request, folder));
  // 14, 15. The token covers the row as read, not a re-serialisation of it.
  plan.token = platform::sha256_hex(revision_plan_text(card, rejection.reason, plan.base, plan.data));
  plan.taskId = r.task.id;
  plan.goal = r.request.goal;
  plan.reason = rejection.reason;
  plan.scope = r.request.scope;
  plan.acceptance = engineering::delivery::acceptance_items(r.request.goal, r.request.acceptance);
  plan.commands = r.request.commands;
  plan.flags = check_acceptance_command(r.request);
  return plan;
}

Result<std::string> start_revision(app::App& app, Delivery& state, const std::string& project_path,
                                   const std::string& card, const std::string& token,
                                   const std::vector<std::string>& acknowledged) {
  // 1 to 3.
  const RevisionPlan plan = KOVRA_TRY(plan_revision(app, project_path, card));
  if (token != plan.token) return fail("修订计划已变化，请重新核对");
  if (const auto missing = unacknowledged_flags(plan.record.request, acknowledged); !missing.empty())
    return fail(fmt::format("请逐项确认风险：{}", fmt::join(missing, "、")));
  // 4 to 6.
  Record revision = revision_record(plan);
  KOVRA_TRY(validate_delivery_request(revision.request, revision.source));
  // 7 to 12; every failure from here gives the claim back.
  const std::string id = revision.task.id;
  KOVRA_TRY(claim_running(state, id));
  if (auto written = write_revision(plan, revision, card); !written) {
    release_running(state, id);
    return fail(written.error());
  }
  // 13, 14.
  KOVRA_TRY(enqueue_task(app, state, std::move(revision), true));
  return id;
}

}  // namespace kovra::delivery

#include "delivery/run.hpp"

#include <string>
#include <vector>

#include "app/worktree.hpp"
#include "core/text.hpp"
#include "delivery/brief.hpp"
#include "delivery/group_handoff.hpp"
#include "delivery/integration_lock.hpp"
#include "delivery/proofs.hpp"
#include "delivery/repair.hpp"
#include "delivery/stages.hpp"
#include "delivery/store.hpp"
#include "delivery/validate.hpp"
#include "engineering/delivery.hpp"
#include "git/roots.hpp"
#include "index/context_pack.hpp"
#include "runtime/worker.hpp"

namespace kovra::delivery {

namespace fs = std::filesystem;
using engineering::CheckResult;
using engineering::delivery::worktree_version;

namespace {

}  // namespace

// The working state of one run; everything that must last is in the record.
// A run is driven in steps, so that it can wait for the integration lock
// without holding a thread.
struct Run {
  enum class Phase { Start, Code, Verify, Integrate };

  Record& record;
  const CancelFlag& cancel;
  const RunContext& context;
  fs::path worktree;
  // The project's folder in the worktree: where the tools and the acceptance
  // commands run and the allowed paths start. Git runs at the worktree's top.
  fs::path folder;
  CheckInput input;
  Phase phase = Phase::Start;
  // Held while a group node runs its acceptance or integration check.
  IntegrationGuard slot;
};

namespace {

// How a pass ended when it did not fail.
enum class Pass { Finished, Repair };

Status not_canceled(const Run& run) {
  return ensure_not_canceled(*run.cancel);
}

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_space(text));
}

// The run of a project removed meanwhile keeps its work in the worktree,
// uncommitted, and ends before a result that no card would show.
Status project_kept(const Run& run) {
  app::App* app = run.context.settings.app;
  auto* state = app ? app->try_state<app::AppState>() : nullptr;
  if (!state || registered_project(*state, run.record.task)) return {};
  return fail("项目已移除");
}

// A repair asked for: the next pass when granted, else the refusal fails the run.
Result<Pass> ask_repair(Run& run, std::string request) {
  KOVRA_TRY(plan_repair(run.record, std::move(request)));
  return Pass::Repair;
}

// The task's worktree on its branch: the listed one, or a new one from the base.
Result<fs::path> find_or_make_worktree(Record& record) {
  const std::string branch = KOVRA_TRY(task_branch(record.task.id));
  std::optional<std::string> folder;
  // The main checkout is the user's, even when it has the task's branch out.
  for (const auto& listed : app::list_worktrees(record.source).worktrees)
    if (listed.branch == branch && !listed.isMain) folder = listed.path;
  if (!folder) {
    const std::string porcelain = KOVRA_TRY(app::run_git(record.source, {"worktree", "list", "--porcelain", "-z"}));
    const auto entries = app::parse_worktree_porcelain(porcelain);
    if (entries.empty()) return fail("无法定位主仓库工作树。");
    // A worktree folder deleted from disk stays registered with git, which
    // then refuses the branch to a new worktree: only that entry is dropped.
    for (const auto& entry : entries) {
      std::error_code ec;
      if (!entry.isMain && entry.branch == branch && !fs::exists(entry.path, ec) && !ec)
        (void)KOVRA_TRY(app::run_git(entries.front().path, {"worktree", "remove", "--force", "--", entry.path}));
    }
    folder = KOVRA_TRY(app::create_worktree(entries.front().path, branch, record.base)).path;
  }
  record.task.worktree = *folder;
  KOVRA_TRY(save_record(record));
  return git::canonical_work_dir(*folder);
}

Result<fs::path> task_worktree(Record& record) {
  if (record.task.worktree) {
    // A stored worktree that is gone is made again on the task's branch.
    if (auto folder = git::canonical_work_dir(*record.task.worktree)) return *folder;
  }
  return find_or_make_worktree(record);
}

// --- coding --------------------------------------------------------------------

Result<Pass> code(Run& run) {
  Record& record = run.record;
  const Request& request = record.request;
  (void)KOVRA_TRY(review_scope_changes(record, run.worktree, run.input.scope));
  KOVRA_TRY(set_stage(record, "coding", record.repairs != 0 ? "正在自动返修" : "正在实现"));

  const auto pack = index::build_context_pack(record.task.projectPath, request.scope, request.goal);
  const std::string brief = implementer_brief(record, run.folder, pack);

  const std::optional<std::string>& main_model = request.codingModel;
  std::optional<std::string> fallback;
  if (request.codingFallbackModel && request.codingFallbackModel != main_model) fallback = request.codingFallbackModel;
  std::optional<std::string> baseline;
  if (fallback) baseline = KOVRA_TRY(worktree_version(run.worktree));

  const engineering::delivery::ImplementerRequest implementer{request.goal, request.acceptance, request.codingEngine,
                                                              request.sessionModel};
  auto attempt = [&](const std::optional<std::string>& model) {
    return engineering::delivery::run_implementer(run.context.settings, implementer, run.worktree, run.folder, brief,
                                                  model, run.context.codex, *run.cancel, run.context.implementer);
  };
  auto outcome = attempt(main_model);
  std::string implementation;
  if (outcome) {
    implementation = outcome->summary;
  } else {
    if (!fallback || run.cancel->load()) return fail(outcome.error());
    // Only a main attempt that left the worktree as it was may be retried.
    if (KOVRA_TRY(worktree_version(run.worktree)) != *baseline) return fail(outcome.error());
    auto second = attempt(fallback);
    if (!second) return fail(std::string(kBothModelsLead) + "\n" + outcome.error() + "\n" + second.error());
    implementation = "编码备用模型：" + *fallback + "\n" + second->summary;
    outcome = std::move(second);
  }
  record.task.implementation = implementation;
  record.implemented = true;
  record.feedback.clear();
  if (!outcome->problems.empty()) return ask_repair(run, report_gaps_request(outcome->problems));
  return Pass::Finished;
}

// --- verification, review, end of the pass -----------------------------------

Result<std::set<std::string>> own_changes(Run& run) {
  return review_scope_changes(run.record, run.worktree, run.input.scope);
}

// Stages exactly the changes the scope check listed.
Status stage_changes(Run& run, const std::set<std::string>& changed) {
  const auto unstaged = KOVRA_TRY(worktree_changes(run.worktree));
  for (const auto& path : unstaged)
    if (!changed.contains(path)) return fail("暂存前发现新的文件改动，请重新检查批准范围");
  if (unstaged.empty()) return {};
  // Staged here, such a file would be committed raw.
  const auto filtered = KOVRA_TRY(repository_filtered(run.worktree, unstaged));
  if (!filtered.empty())
    return fail("改动涉及由仓库 Git 过滤器处理的文件：" + *filtered.begin() +
                "。自动提交无法按过滤器暂存，请在任务工作树中核对后手动提交");
  std::vector<std::string> args = {"--literal-pathspecs", "add", "-A", "--"};
  args.insert(args.end(), unstaged.begin(), unstaged.end());
  (void)KOVRA_TRY(run_git_write_text(run.worktree, args));
  return {};
}

// The acceptance check; the verified revision, or nothing when a repair was granted.
Result<std::optional<std::string>> verify(Run& run) {
  Record& record = run.record;
  KOVRA_TRY(not_canceled(run));
  KOVRA_TRY(check_task_branch(record, run.worktree));
  if (trimmed(KOVRA_TRY(run_git_text(run.worktree, {"rev-parse", "HEAD"}))) != record.base)
    return fail("实现阶段修改了 Git 提交，请检查任务分支");
  const auto changed = KOVRA_TRY(own_changes(run));
  if (changed.empty()) return fail("实现未产生文件改动，请检查目标或实现报告");
  if (record.request.autoCommit) {
    KOVRA_TRY(stage_changes(run, changed));
    (void)KOVRA_TRY(own_changes(run));
  }
  record.evidence = {"本轮变更 " + std::to_string(changed.size()) + " 个文件，已检查授权范围"};
  record.task.verification.reset();
  record.task.review.reset();
  KOVRA_TRY(set_stage(record, "verifying", "正在运行已批准的验收"));
  KOVRA_TRY(not_canceled(run));
  const CheckResult result =
      KOVRA_TRY(run_acceptance_step(run.input, run.worktree, run.context.settings, run.cancel, run.context.checks));
  run.slot.release();
  for (std::size_t i = 0; i < result.exit_codes.size(); ++i) {
    const auto& code = result.exit_codes[i];
    record.evidence.push_back("验收命令 " + std::to_string(i + 1) + " · 退出码 " +
                              (code ? std::to_string(*code) : std::string("无退出码")));
  }
  record.task.verification = result.detail;
  KOVRA_TRY(not_canceled(run));
  if (result.status == "passed") {
    if (!result.revision) return fail(result.detail);
    return result.revision;
  }
  if (result.status == "failed") {
    KOVRA_TRY(ask_repair(run, acceptance_failed_request(result.detail)));
    return std::optional<std::string>();
  }
  return fail(result.detail);
}

std::string review_engine_label(const std::optional<std::string>& requested) {
  const std::string engine = trimmed(requested.value_or(""));
  if (engine == "claude") return "Claude Code（只读）";
  if (engine == "codex") return "Codex（只读）";
  return "agy";
}

Result<Pass> review(Run& run, const std::string& verified) {
  Record& record = run.record;
  const Request& request = record.request;
  KOVRA_TRY(set_stage(record, "reviewing", "正在独立只读审核"));
  std::optional<std::string> model = request.reviewModel;
  auto attempt = [&] {
    return run_review_job(run.input, run.worktree, verified, model, record, run.context.settings, run.cancel,
                          run.context.checks);
  };
  auto result = attempt();
  if (!result && !run.cancel->load() && request.reviewFallbackModel && model != request.reviewFallbackModel) {
    model = request.reviewFallbackModel;
    result = attempt();
  }
  if (!result) return fail(result.error());
  KOVRA_TRY(not_canceled(run));
  record.task.review = "审核引擎：" + review_engine_label(request.reviewEngine) + "\n审核模型：" +
                       model.value_or("默认模型") + "\n" + result->detail + "\n\n" + pretty_findings(result->findings);
  if (result->status != "completed" || result->revision != verified) return fail(result->detail);
  std::size_t blocking = 0;
  for (const auto& f : result->findings)
    if (f.severity == engineering::Severity::Blocking) ++blocking;
  record.evidence.push_back("独立评审 · 阻断 " + std::to_string(blocking) + " 项，建议 " +
                            std::to_string(result->findings.size() - blocking) + " 项");
  if (blocking) return ask_repair(run, blocking_findings_request(result->findings));
  return Pass::Finished;
}

Status commit(Run& run, const std::string& verified) {
  Record& record = run.record;
  KOVRA_TRY(not_canceled(run));
  KOVRA_TRY(check_task_branch(record, run.worktree));
  const auto all = KOVRA_TRY(all_changes(run.worktree));
  (void)KOVRA_TRY(check_review_scope(run.worktree, run.input.scope, all));
  const std::string unstaged =
      KOVRA_TRY(run_git_text(run.worktree, {"diff", "--no-ext-diff", "--name-only", "-z", "--"}));
  if (all.empty() || !unstaged.empty() || KOVRA_TRY(worktree_version(run.worktree)) != verified)
    return fail("改动与通过审核的暂存快照不一致");
  record.commit_tree = KOVRA_TRY(git_write_tree(run.worktree));
  KOVRA_TRY(set_stage(record, "committing", "正在提交已审核的改动"));
  KOVRA_TRY(not_canceled(run));
  if (KOVRA_TRY(worktree_version(run.worktree)) != verified) return fail("提交前工作区发生了变化");
  KOVRA_TRY(project_kept(run));
  // No hook of the repository runs: they would be code the review never saw.
  // Quiet: the summary comes in the user's log encoding, which may not be UTF-8.
  // Whitespace cleanup only: a "#" heading of the goal stays the subject.
  const auto no_hooks = KOVRA_TRY(runtime::worker::create_run_dir("nohooks"));
  (void)KOVRA_TRY(run_git_write_text(
      run.worktree, {"-c", "core.hooksPath=" + no_hooks.path().string(), "commit", "-q", "--cleanup=whitespace", "-m",
                     commit_subject(record.request.goal), "-m", commit_trailer(record.task.id)}));
  if (!KOVRA_TRY(verify_commit(record, run.worktree))) return fail("未能确认提交结果");
  return {};
}

Status ready(Run& run, const std::string& verified) {
  Record& record = run.record;
  if (record.group_id) {
    KOVRA_TRY(check_task_branch(record, run.worktree));
    (void)KOVRA_TRY(check_base_commit(run.worktree, record.base));
    (void)KOVRA_TRY(own_changes(run));
    if (KOVRA_TRY(worktree_version(run.worktree)) != verified) return fail("评审后工作树内容发生变化");
    KOVRA_TRY(snapshot_handoff_tree(record, run.worktree, verified, run.input.scope));
    KOVRA_TRY(not_canceled(run));
  }
  KOVRA_TRY(project_kept(run));
  record.approved_tree = verified;
  return set_stage(record, "ready", "已通过验收和审核，可查看任务产物");
}

// --- group nodes ---------------------------------------------------------------

// The integration node's check of the combined worktree, with the lock held.
Status integrate(Run& run) {
  Record& record = run.record;
  auto check_inputs = [&]() -> Status {
    const auto entries = KOVRA_TRY(groups::handoff::find_predecessor(record));
    KOVRA_TRY(groups::handoff::check_predecessors(entries, run.cancel));
    KOVRA_TRY(check_task_branch(record, run.worktree));
    (void)KOVRA_TRY(check_base_commit(run.worktree, record.base));
    return {};
  };
  KOVRA_TRY(check_inputs());
  const std::string tree = KOVRA_TRY(git_write_tree(run.worktree));
  if (!record.dag) return fail("缺少集成记录");
  if (tree != record.dag->input || !KOVRA_TRY(worktree_changes(run.worktree)).empty())
    return fail("组合工作树已变化，已停止验收");
  const std::string version = KOVRA_TRY(worktree_version(run.worktree));
  KOVRA_TRY(set_stage(record, "verifying", "正在运行组合工作树验收命令"));
  const CheckInput input{record.request.goal, {}, record.request.commands, run.folder};
  const CheckResult result =
      KOVRA_TRY(run_acceptance_step(input, run.worktree, run.context.settings, run.cancel, run.context.checks));
  record.task.verification = result.detail;
  KOVRA_TRY(not_canceled(run));
  if (result.status != "passed") return fail("集成验收未通过：" + result.detail);
  if (result.revision != version || KOVRA_TRY(worktree_version(run.worktree)) != version)
    return fail("集成版本已改变，结果作废");
  KOVRA_TRY(check_inputs());
  KOVRA_TRY(not_canceled(run));
  record.dag->verified = version;
  run.slot.release();
  return set_stage(record, "integrated", "集成验收通过，改动保留在独立工作树，未提交或合并");
}

// The start of a run: its worktree, the resume checks and the hand-over.
// True when the run is already over.
Result<bool> begin(Run& run) {
  Record& record = run.record;
  if (run.cancel->load()) return fail(std::string(kCanceledText));
  run.worktree = KOVRA_TRY(task_worktree(record));
  run.folder = KOVRA_TRY(project_folder_in(run.worktree, record.source, record.task.projectPath));
  KOVRA_TRY(check_task_branch(record, run.worktree));
  if (record.approved_tree) {
    if (KOVRA_TRY(worktree_version(run.worktree)) != *record.approved_tree)
      return fail("修订前工作树已变化，请重新核对任务");
    record.approved_tree.reset();
  }
  if (KOVRA_TRY(verify_commit(record, run.worktree))) return true;
  if (record.group_id && record.dag && record.dag->input.empty())
    KOVRA_TRY(groups::handoff::apply_handoff(record, run.worktree, run.cancel));
  if (record.group_id && record.dag && record.dag->integration) {
    KOVRA_TRY(set_stage(record, "verifying", "等待集成验收名额"));
    run.phase = Run::Phase::Integrate;
    return false;
  }
  const auto handoff = handoff_note(record.dag);
  auto scope = KOVRA_TRY(validate_scope(run.folder, record.request.scope));
  run.input = {review_summary(record.request, handoff, run.folder.lexically_relative(run.worktree)), std::move(scope),
               record.request.commands, run.folder};
  run.phase = Run::Phase::Code;
  return false;
}

}  // namespace

RunMachine::RunMachine(Record& record, const CancelFlag& cancel, const RunContext& context)
    : run_(std::make_unique<Run>(Run{.record = record,
                                     .cancel = cancel,
                                     .context = context,
                                     .worktree = {},
                                     .folder = {},
                                     .input = {},
                                     .slot = {}})) {}

RunMachine::~RunMachine() = default;

void RunMachine::grant(IntegrationGuard guard) { run_->slot = std::move(guard); }

Result<RunStep> RunMachine::advance() {
  Run& run = *run_;
  Record& record = run.record;
  for (;;) {
    switch (run.phase) {
      case Run::Phase::Start:
        if (KOVRA_TRY(begin(run))) return RunStep::Done;
        break;
      case Run::Phase::Code:
        KOVRA_TRY(not_canceled(run));
        if (!record.implemented && KOVRA_TRY(code(run)) == Pass::Repair) break;
        run.phase = Run::Phase::Verify;
        if (record.group_id && !run.slot.held()) {
          KOVRA_TRY(set_stage(record, "verifying", "等待验收名额"));
          return RunStep::NeedsLock;
        }
        break;
      case Run::Phase::Verify: {
        auto checked = verify(run);
        run.slot.release();
        if (!checked) return fail(checked.error());
        run.phase = Run::Phase::Code;
        if (!*checked) break;
        const std::string verified = **checked;
        if (KOVRA_TRY(review(run, verified)) == Pass::Repair) break;
        if (record.request.autoCommit) {
          KOVRA_TRY(commit(run, verified));
        } else {
          KOVRA_TRY(ready(run, verified));
        }
        return RunStep::Done;
      }
      case Run::Phase::Integrate: {
        if (!run.slot.held()) return RunStep::NeedsLock;
        auto done = integrate(run);
        run.slot.release();
        if (!done) return fail(done.error());
        return RunStep::Done;
      }
    }
  }
}

Status run_task(Record& record, const CancelFlag& cancel, const RunContext& context) {
  RunMachine run(record, cancel, context);
  for (;;) {
    if (KOVRA_TRY(run.advance()) == RunStep::Done) return {};
    run.grant(KOVRA_TRY(lock_integration(cancel)));
  }
}

}  // namespace kovra::delivery

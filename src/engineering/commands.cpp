// The engineering commands of the window, the batch check task, the handoff
// and the stale-result pass of the loop.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "app/path_guard.hpp"
#include "core/text.hpp"
#include "engineering/delivery.hpp"
#include "engineering/state.hpp"

namespace kovra::engineering {

namespace fs = std::filesystem;

namespace {

// The limit counts bytes, since it is compared with plan.size(): 131072 bytes is about 43,690
// characters of Chinese text at three UTF-8 bytes each.
constexpr std::size_t kPlanLimit = 0x20000;

// A tab stays busy after a cancel request too, because setting the flag does not clear
// running_check; check_status clears it once the job has returned. Callers hold e.mu.
bool busy(const EngineeringTab& tab) {
  return !tab.pending_writes.empty() || (tab.batch && tab.batch->running_check);
}

// The pointer leads into e.tabs, so it may be used only while e.mu is held. After an unlock the
// tab has to be looked up again, as check_status does.
EngineeringTab* find(Engineering& e, const std::string& tab_id) {
  auto it = e.tabs.find(tab_id);
  return it == e.tabs.end() ? nullptr : &it->second;
}

// Accepts 1 to 20 commands of 1 to 64 arguments, each at most 4096 bytes. A NUL is refused because
// it would end the argument early once passed as a C string. Only the program name must be
// non-blank; later arguments may be empty.
bool commands_within_limits(const std::vector<std::vector<std::string>>& commands) {
  if (commands.empty() || commands.size() > 20) return false;
  for (const auto& c : commands) {
    if (c.empty() || c.size() > 64 || core::trim_unicode_space(c.front()).empty()) return false;
    for (const auto& arg : c)
      if (arg.size() > 4096 || arg.find('\0') != std::string::npos) return false;
  }
  return true;
}

// The trailing slash decides what is approved: "src/" covers the folder and what lies below it,
// "src" just one file of that name. The entry keeps the guarded path, the form write_check later
// compares with.
Result<ScopeEntry> approve_path(const fs::path& root, const std::string& given) {
  const std::string trimmed(core::trim_unicode_space(given));
  auto guarded = KOVRA_TRY(app::workdir_path_guard(root, trimmed));
  const bool is_dir = trimmed.ends_with('/') || trimmed.ends_with('\\');
  std::error_code ec;
  const auto st = fs::symlink_status(guarded, ec);
  // Only an existing entry can contradict the slash. Where nothing exists yet, the slash alone
  // sets the kind, so a file still to be created can be named.
  if (!ec && fs::exists(st) && fs::is_directory(st) != is_dir) return fail("请用末尾斜杠区分目录范围：" + trimmed);
  return ScopeEntry{guarded, is_dir};
}

}  // namespace

// Replaces the tab's batch as a whole, approval and results included. It is refused while busy
// because the pending write or running check still belongs to the old batch.
Status engineering_begin(Engineering& e, const std::string& tab_id, EngineeringMode mode) {
  {
    std::lock_guard lock(e.mu);
    EngineeringTab* tab = find(e, tab_id);
    if (!tab) return fail("请先启动桌面会话");
    if (busy(*tab)) return fail("请等待当前写入或检查结束");
    tab->batch = new_batch(mode);
  }
  // The block above has ended, so e.mu is free when the state is sent; the other commands here
  // keep the same order.
  emit_state(e, tab_id);
  return {};
}

// Approval is given once per batch. All checks come before the first assignment to the batch, so a
// refused call leaves it unapproved and unchanged.
Status engineering_approve(Engineering& e, const std::string& tab_id, const std::string& batch_id,
                           const std::string& plan, const std::vector<std::string>& paths,
                           const std::vector<std::vector<std::string>>& commands,
                           const std::vector<std::string>& unacknowledged) {
  {
    std::lock_guard lock(e.mu);
    EngineeringTab* tab = find(e, tab_id);
    if (!tab) return fail("请先启动桌面会话");
    // Both values are set by engineering_hook_gate. Without them nothing shows that this session's
    // writes pass through the gate, and an approved scope would have no effect.
    if (!tab->hookSeen || tab->conversation.empty()) return fail("尚未收到此会话的 agy Hook，请检查现有 Hooks 设置");
    if (!tab->batch || tab->batch->batchId != batch_id) return fail("实施批次已变化");
    if (tab->batch->approval) return fail("该批次已审批。变更批准范围时请开启新批次");
    if (core::trim_unicode_space(plan).empty() || plan.size() > kPlanLimit || paths.empty() || paths.size() > 256 ||
        !commands_within_limits(commands))
      return fail("请填写计划或任务说明、允许路径及有效的验收命令参数数组");
    // The scope is built in a local vector: the first bad path returns from the function without
    // leaving a partial scope in the batch.
    std::vector<ScopeEntry> scope;
    for (const auto& p : paths) scope.push_back(KOVRA_TRY(approve_path(tab->root, p)));
    if (!unacknowledged.empty())
      return fail(fmt::format("以下危险项需要逐项确认：{}", fmt::join(unacknowledged, "\n")));
    tab->batch->approval = BatchApproval{plan, std::move(scope), commands};
    tab->batch->writeDenied = false;
    tab->batch->notice = "本批次已批准，可以实施";
  }
  emit_state(e, tab_id);
  return {};
}

// Reopens the gate for writes under the existing approval. Both results become stale because the
// files they describe may now change.
Status engineering_resume(Engineering& e, const std::string& tab_id, const std::string& batch_id) {
  {
    std::lock_guard lock(e.mu);
    EngineeringTab* tab = find(e, tab_id);
    if (!tab || !tab->batch || tab->batch->batchId != batch_id) return fail("实施批次已变化");
    auto& b = *tab->batch;
    if (b.running_check) return fail("请先等待检查结束或取消检查");
    b.verifying = false;
    mark_stale(b.verification);
    mark_stale(b.review);
    b.notice = "已恢复本批次实施，收尾前须重跑 VERIFY";
  }
  emit_state(e, tab_id);
  return {};
}

// Copies what the check needs into a CheckJob under the lock, then runs it without the lock, so
// the job does not depend on the batch staying in place.
Status engineering_run(Engineering& e, const std::string& tab_id, const std::string& batch_id, bool review,
                       const std::function<void(CheckJob&)>& prepare) {
  CheckJob job;
  {
    std::lock_guard lock(e.mu);
    EngineeringTab* tab = find(e, tab_id);
    if (!tab) return fail("会话已关闭");
    if (!tab->batch || tab->batch->batchId != batch_id) return fail("实施批次已变化");
    auto& b = *tab->batch;
    if (!b.approval) return fail("请先批准实施批次");
    if (busy(*tab)) return fail("请等待当前写入或检查结束");
    if (review && !b.verification.revision) return fail("请先在当前 Worktree 完成 VERIFY");
    // check_status does not reset this, so the gate goes on refusing writes after the check ends,
    // until engineering_resume or a new batch.
    b.verifying = true;
    // Disarmed so that a later Stop event does not remind the agent about a VERIFY that has
    // already been started.
    b.continuation_armed = false;
    // One shared flag serves two purposes: its presence marks the tab busy, its value asks the job
    // to stop. The job holds its own reference, so the flag outlives a replaced batch.
    b.running_check = std::make_shared<std::atomic<bool>>(false);
    if (review) {
      b.review = plain_result("running", "正在准备独立只读评审");
    } else {
      b.verification = plain_result("running", "正在执行已批准的验收命令");
      mark_stale(b.review);
    }
    job.settings = e.services.snapshot_settings ? std::optional(e.services.snapshot_settings()) : std::nullopt;
    job.tab_id = tab_id;
    job.batch_id = batch_id;
    job.worktree = tab->root;
    job.review_material = b.approval->plan;
    job.scope = b.approval->scope;
    job.commands = b.approval->commands;
    // For a review this is still the revision that VERIFY recorded, as only b.review was
    // overwritten above.
    job.expected_version = b.verification.revision;
    job.review = review;
    job.cancel = b.running_check;
  }
  // The hook works on the job copy, after the lock is released; its changes reach the task but not
  // the batch.
  if (prepare) prepare(job);
  emit_state(e, tab_id);
  // The task owns the job but refers to e, which must outlive it. Without a spawn service it runs
  // right here, and the function returns after the check has finished. check_status locks e.mu
  // itself, so the lock must be gone by now.
  auto task = [&e, job = std::move(job)] { checks::check_status(e, job); };
  if (e.services.spawn)
    e.services.spawn(std::move(task));
  else
    task();
  return {};
}

void engineering_cancel(Engineering& e, const std::string& tab_id) {
  if (cancel_continuation(e, tab_id)) emit_state(e, tab_id);
}

namespace {

Result<json::Json> view_for_batch(Engineering& e, const std::string& tab_id, const std::string& batch_id) {
  std::lock_guard lock(e.mu);
  EngineeringTab* tab = find(e, tab_id);
  if (!tab || !tab->batch || tab->batch->batchId != batch_id) return fail("实施批次已变化");
  return view_of(*tab);
}

}  // namespace

// Reads the state twice. The first view supplies the root, then the worktree is hashed without the
// lock, and the second view confirms that the batch is the same and picks up results changed
// meanwhile.
Result<json::Json> engineering_handoff(Engineering& e, const std::string& tab_id, const std::string& batch_id) {
  const json::Json first = KOVRA_TRY(view_for_batch(e, tab_id, batch_id));
  const std::string version = KOVRA_TRY(delivery::worktree_version(first["root"].get<std::string>()));
  const json::Json view = KOVRA_TRY(view_for_batch(e, tab_id, batch_id));
  const auto& verification = view["verification"];
  const auto& review = view["review"];
  std::size_t blocking = 0;
  for (const auto& f : review["findings"])
    if (f["severity"] == "blocking") ++blocking;
  // Both results must describe the files as they are now: if VERIFY and review both ran at version
  // A and the tree is now at B, the handoff is refused.
  if (verification["revision"] != version || review["revision"] != version || verification["status"] != "passed" ||
      review["status"] != "completed" || blocking != 0)
    return fail("阶段 7 交付需要当前版本的验收与评审成果，且无阻断项");
  json::Json out = json::Json::object();
  out["root"] = view["root"];
  out["conversation"] = view["conversation"];
  out["batchId"] = view["batchId"];
  out["approved"] = view["approved"];
  out["approvalMode"] = view["approvalMode"];
  out["revision"] = version;
  out["verification"] = verification;
  out["review"] = review;
  out["blocking"] = 0;
  return out;
}

namespace checks {

// Runs the job without the lock, then stores its result only if the tab still holds the batch it
// was started for.
void check_status(Engineering& e, const CheckJob& job) {
  // 1.
  CheckResult result;
  if (auto ran = run_check_job(job))
    result = std::move(*ran);
  else
    result = plain_result("failed", ran.error());
  {
    // 2 to 5.
    std::lock_guard lock(e.mu);
    EngineeringTab* tab = find(e, job.tab_id);
    if (!tab || !tab->batch || tab->batch->batchId != job.batch_id) return;
    auto& b = *tab->batch;
    // A cancel request wins even over a job that finished normally, as long as it arrives before
    // the result is stored.
    if (job.cancel->load()) result = plain_result("canceled", "检查已取消");
    if (job.review) {
      // A stale review means the files no longer match the verified version, so the verification
      // loses its standing too.
      if (result.status == "stale") mark_stale(b.verification);
      b.review = std::move(result);
    } else {
      b.verification = std::move(result);
    }
    b.running_check.reset();
  }
  emit_state(e, job.tab_id);
}

// Works in three steps so that e.mu is not held during hashing: collect recorded revisions,
// compute current versions, then lock again for each changed tab.
void run_checks_task(Engineering& e) {
  struct Candidate {
    std::string tab_id;
    fs::path root;
    std::string batch_id;
    std::string recorded;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(e.mu);
    for (const auto& [id, tab] : e.tabs) {
      if (!tab.batch) continue;
      const auto& b = *tab.batch;
      const auto& recorded = b.verification.revision ? b.verification.revision : b.review.revision;
      if (recorded) candidates.push_back({id, tab.root, b.batchId, *recorded});
    }
  }
  std::map<fs::path, std::optional<std::string>> cache;
  for (const auto& c : candidates) {
    // Tabs that share a root share one computed version, so the tree is hashed once per pass.
    const fs::path key = c.root.lexically_normal();
    auto it = cache.find(key);
    if (it == cache.end()) {
      auto version = delivery::worktree_version(c.root);
      it = cache.emplace(key, version ? std::optional(*version) : std::nullopt).first;
    }
    // A version that could not be computed is nullopt and equals no recorded revision, so the
    // results are then treated as outdated.
    if (it->second == c.recorded) continue;
    bool replaced = false;
    {
      std::lock_guard lock(e.mu);
      EngineeringTab* tab = find(e, c.tab_id);
      if (!tab || !tab->batch || tab->batch->batchId != c.batch_id) continue;
      // Only a result still carrying the collected revision is marked. One stored during hashing
      // with another revision is left alone.
      for (CheckResult* r : {&tab->batch->verification, &tab->batch->review})
        if (r->revision == c.recorded) {
          mark_stale(*r);
          replaced = true;
        }
    }
    if (replaced) emit_state(e, c.tab_id);
  }
}

}  // namespace checks

}  // namespace kovra::engineering

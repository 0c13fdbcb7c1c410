/*
 * Runs one coding engine on a prompt and turns its answer into a ReportOutcome measured against
 * the acceptance items. Claude and Codex go through the shared worker job, other engine values
 * through the headless agy run. Both branches check the cancel flag before they look at the
 * answer. The agy branch also compares worktree versions, to tell a run whose actions were refused
 * from one that made changes.
 */
#include "engineering/implementer.hpp"

#include "core/text.hpp"
#include "engineering/delivery.hpp"
#include "runtime/cli.hpp"
#include "runtime/worker.hpp"

namespace kovra::engineering::delivery {

namespace fs = std::filesystem;
namespace worker = runtime::worker;

// Explicit items win. Otherwise the first non-blank line of the goal, cut to 120 characters, is
// the single item: "\n  Fix login\nmore" gives "Fix login". A blank goal gives no items.
std::vector<std::string> acceptance_items(const std::string& goal, const std::vector<std::string>& acceptance) {
  if (!acceptance.empty()) return acceptance;
  std::size_t from = 0;
  while (from <= goal.size()) {
    std::size_t nl = goal.find('\n', from);
    if (nl == std::string::npos) nl = goal.size();
    const std::string_view line = core::trim_unicode_space(std::string_view(goal).substr(from, nl - from));
    if (!line.empty()) return {core::first_chars(line, 120)};
    from = nl + 1;
  }
  return {};
}

Result<worker::ReportOutcome> run_implementer(const agy_headless::RunSettings& settings,
                                              const ImplementerRequest& request, const fs::path& worktree,
                                              const fs::path& folder, const std::string& prompt,
                                              const std::optional<std::string>& model,
                                              const std::optional<fs::path>& codex, const std::atomic<bool>& cancel,
                                              const ImplementerLimits& limits) {
  const auto items = acceptance_items(request.goal, request.acceptance);
  const std::string engine(request.codingEngine ? core::trim_unicode_space(*request.codingEngine) : "");
  // A structured report is checked item by item; with plain text alone, the outcome is built from
  // the text and the number of items.
  const auto outcome = [&](const std::optional<json::Json>& structured, const std::string& text) {
    return structured ? worker::check_report(*structured, items) : worker::missing_report_outcome(text, items.size());
  };
  if (engine == "claude" || engine == "codex") {
    worker::WorkerJob job;
    job.cwd = folder;
    job.prompt = prompt;
    job.model = model;
    job.timeout = limits.timeout;
    job.poll = limits.poll;
    job.schema = worker::report_schema();
    // The given codex path applies to that engine alone; in other cases the executable is looked
    // up, and a failed lookup ends the run before anything starts.
    const fs::path exe = engine == "codex" && codex ? *codex : KOVRA_TRY(runtime::cli::engine_path(engine));
    auto out = engine == "claude" ? worker::run_claude(exe, job, cancel) : worker::run_codex(exe, job, cancel);
    // A tool stopped by the cancel flag answers the cancellation, whatever the worker said.
    if (cancel.load()) return fail("用户取消了运行");
    if (!out) return fail(out.error());
    return outcome(out->structured, out->text);
  }
  // agy.
  const std::string before = KOVRA_TRY(worktree_version(worktree));
  agy_headless::AgyTask task;
  task.task_folder = folder;
  task.working_folder = folder;
  task.brief = prompt;
  task.model = model;
  task.session_model = request.sessionModel;
  task.output_schema = worker::report_schema();
  auto result = KOVRA_TRY(agy_headless::run_agy(task, settings, cancel));
  if (cancel.load()) return fail("用户取消了运行");
  // The second hash is computed only if actions were denied. An unchanged version then means the
  // run achieved nothing and the denied actions are reported; if files did change, the report is
  // judged as usual.
  if (!result.denied_actions.empty() && KOVRA_TRY(worktree_version(worktree)) == before)
    return fail("实现没有产生改动。" + agy_headless::denied_actions_text(result.denied_actions));
  return outcome(result.structured_output, result.response);
}

}  // namespace kovra::engineering::delivery

/*
 * Runs a job's check commands or its review and ties a passing result to the exact worktree
 * content it was made from. run_check_job takes the content version first, hands over to
 * run_commands or to codex_review::run_review, and takes the version again before a good result
 * may carry it. Each command goes through wait_with_timeout, which holds the child from spawn to
 * exit, stop or time limit and polls the job's shared cancel flag. The JSON helpers at the top
 * turn a result into a step record.
 */
#include "engineering/checks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <thread>

#include "codex/engineering_status.hpp"
#include "codex/kill.hpp"
#include "core/sys_error.hpp"
#include "engineering/codex_review.hpp"
#include "engineering/delivery.hpp"
#include "runtime/worker.hpp"

namespace kovra::engineering {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

CheckResult plain_result(std::string status, std::string detail) {
  CheckResult r;
  r.status = std::move(status);
  r.detail = std::move(detail);
  return r;
}

// These two words are also the ones review_schema offers and read_severity accepts, so all three
// must change together.
std::string_view severity_text(Severity s) {
  return s == Severity::Blocking ? "blocking" : "advisory";
}

json::Json finding_json(const Finding& f) {
  json::Json j = json::Json::object();
  j["severity"] = std::string(severity_text(f.severity));
  j["title"] = f.title;
  j["explanation"] = f.explanation;
  j["path"] = f.path;
  j["line"] = f.line;
  j["quote"] = f.quote;
  return j;
}

// The record carries status, detail, findings and revision; the exit codes stay behind in the
// CheckResult.
json::Json check_result_json(const CheckResult& r) {
  json::Json findings = json::Json::array();
  for (const auto& f : r.findings) findings.push_back(finding_json(f));
  return codex::step_record(r.status, r.detail, std::move(findings), r.revision);
}

namespace checks {

namespace {

// Truncating lets a later command reuse the same path and leave only its own output there;
// O_CLOEXEC keeps the descriptor from leaking into other programs this process starts.
Result<int> create_output(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error_text(errno));
  return fd;
}

}  // namespace

Result<std::optional<int>> wait_with_timeout(platform::SpawnOptions command, const std::atomic<bool>& cancel,
                                             const fs::path& stdout_path, const fs::path& stderr_path,
                                             const WaitLimits& limits) {
  // 1. A cancelled job starts nothing.
  if (cancel.load()) return std::optional<int>{};
  // 2. The output files, then the child.
  const int out = KOVRA_TRY(create_output(stdout_path));
  auto err = create_output(stderr_path);
  if (!err) {
    ::close(out);
    return fail(err.error());
  }
  command.stdout_mode = platform::Stdio::kFd;
  command.stderr_mode = platform::Stdio::kFd;
  command.stdout_fd = out;
  command.stderr_fd = *err;
  // Nothing here writes to the child, so a piped stdin could leave a reading child waiting until
  // the time limit.
  if (command.stdin_mode == platform::Stdio::kPipe) command.stdin_mode = platform::Stdio::kNull;
  command.job_grace = platform::kJobGrace;
  auto child = platform::spawn(command);
  ::close(out);
  ::close(*err);
  if (!child) return fail(fmt::format("启动进程失败：{}", child.error()));
  const auto start = Clock::now();
  // 3. The loop.
  while (true) {
    // The flag is looked at before the exit state, so a cancel wins even when the child has just
    // finished.
    if (cancel.load()) {
      codex::kill_process_tree(*child);
      return std::optional<int>{};
    }
    auto exited = child->peek_exit();
    if (!exited) {
      codex::kill_process_tree(*child);
      return fail(exited.error());
    }
    if (*exited) {
      // What it left running in its tree goes with it.
      (void)child->wait();
      const auto& st = **exited;
      // A child ended by a signal has no exit code and gets the shell's form: signal 9 gives 128 +
      // 9 = 137.
      return std::optional<int>(st.exit_code ? *st.exit_code : 128 + st.signal.value_or(0));
    }
    if (Clock::now() - start > limits.time_limit) {
      codex::kill_process_tree(*child);
      return fail("检查超过 30 分钟，已停止");
    }
    auto ready = child->wait_ready(false, true, limits.poll);
    if (!ready) std::this_thread::sleep_for(limits.poll);
  }
}

platform::Environment check_environment(const std::optional<agy_headless::RunSettings>& settings) {
  platform::Environment env;
  const std::string token = settings && settings->gateway ? settings->gateway->token : std::string();
  for (auto& entry : platform::current_environment()) {
    const auto eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    if (name.starts_with("KOVRA_") || name == "GEMINI_API_KEY") continue;
    // Matches by value, so the token is dropped under whatever name it sits. Without the empty
    // test, a job with no gateway would lose each variable that is set to nothing.
    if (!token.empty() && value == token) continue;
    // name and value point into entry, so it is moved only after both tests.
    env.push_back(std::move(entry));
  }
  return env;
}

namespace {

// The approved commands one after another; the first that does not pass ends it.
Result<CheckResult> run_commands(const CheckJob& job, const runtime::worker::RunDir& dir) {
  const std::string search = KOVRA_TRY(agy_headless::build_search_path());
  CheckResult result;
  std::vector<std::string> passed;
  for (const auto& command : job.commands) {
    platform::SpawnOptions child;
    // A command needs at least one element: the first is the program, the rest are its arguments.
    child.program = command.front();
    child.args.assign(command.begin() + 1, command.end());
    child.cwd = job.command_folder.empty() ? job.worktree : job.command_folder;
    child.stdin_mode = platform::Stdio::kNull;
    platform::Environment env = check_environment(job.settings);
    platform::environment_set(env, "PATH", search);
    if (job.limit_build_jobs) platform::environment_set(env, "CARGO_BUILD_JOBS", "2");
    child.env = std::move(env);
    const std::string label = json::dump_compact(json::Json(command));
    // Both files are shared by the commands in turn and emptied at each start, so the tails quoted
    // on failure belong to the failing command alone.
    auto code = checks::wait_with_timeout(std::move(child), *job.cancel, dir / "check.stdout", dir / "check.stderr",
                                          {job.poll, job.time_limit});
    if (!code) return fail(fmt::format("{}\n{}", label, code.error()));
    if (!*code) {
      result.status = "canceled";
      result.detail = "验收已取消";
      result.exit_codes.clear();
      return result;
    }
    result.exit_codes.push_back(**code);
    // With commands that exit 0 and 1 and a third behind them, exit_codes ends as {0, 1} and the
    // third is not started.
    if (**code != 0) {
      result.status = "failed";
      result.detail =
          fmt::format("{} → {}\n{}\n{}", label, **code, runtime::worker::read_log_tail(dir / "check.stderr"),
                      runtime::worker::read_log_tail(dir / "check.stdout"));
      return result;
    }
    passed.push_back(fmt::format("{} → 0", label));
  }
  result.status = "passed";
  result.detail = fmt::format("{}", fmt::join(passed, "\n"));
  return result;
}

}  // namespace

Result<CheckResult> run_check_job(const CheckJob& job) {
  // 1. The version before.
  const std::string before = KOVRA_TRY(delivery::worktree_version(job.worktree));
  // 2. A review only of the verified version.
  if (job.review && (!job.expected_version || *job.expected_version != before))
    return plain_result("stale", "当前版本与已验收版本不同，请重跑 VERIFY");
  // 3, 4. The run folder lives until the job returns.
  auto dir = KOVRA_TRY(runtime::worker::create_run_dir("engineering"));
  CheckResult result =
      job.review ? KOVRA_TRY(codex_review::run_review(job, dir.path())) : KOVRA_TRY(run_commands(job, dir));
  // 5 to 7. A passing result holds only for the unchanged worktree.
  if (result.status == "passed" || result.status == "completed") {
    const std::string after = KOVRA_TRY(delivery::worktree_version(job.worktree));
    // The whole result is replaced, so no exit codes or findings survive for content that has
    // since changed.
    if (after != before) return plain_result("stale", "检查期间 Worktree 内容发生变化，需重跑验收");
    result.revision = before;
  }
  return result;
}

}  // namespace checks

}  // namespace kovra::engineering

/*
 * Finds out whether an external Python script can be used, and runs it once on a job file. Probes
 * start short child processes and turn each failure into a false flag, so probing yields a status
 * rather than an error. A run gives the script a job path and an output path, waits within a
 * limit, then reads the output file and accepts it only when its scores and case ids fit what the
 * caller asked for. Probe and run share no state: the caller passes the interpreter and script in.
 */
#include "evolution/sidecar.hpp"

#include <cmath>
#include <system_error>

#include "app/paths.hpp"
#include "core/text.hpp"
#include "platform/dynlib.hpp"
#include "platform/file_ops.hpp"
#include "platform/run.hpp"

namespace kovra::evolution {

namespace {

namespace fs = std::filesystem;

// No probe may hang the command that asked.
constexpr auto kProbeLimit = std::chrono::seconds(10);

// A probe run from the root folder, so that a module in the current or a
// project folder is never imported.
std::optional<platform::RunOutput> probe(std::string program, std::vector<std::string> args) {
  platform::RunOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.cwd = fs::path("/");
  o.time_limit = kProbeLimit;
  o.stdout_cap = 64 * 1024;
  o.stderr_cap = 64 * 1024;
  auto out = platform::run(o);
  // A program that did not start and one that ran out of time look alike to callers: no output at
  // all.
  if (!out || out->timed_out) return std::nullopt;
  return std::move(*out);
}

bool ran_ok(const std::optional<platform::RunOutput>& out) { return out && out->exit_code == 0; }

std::string first_line(std::string_view text) {
  const size_t end = text.find('\n');
  // Without a newline `end` is npos and the whole text is kept; "3.12.1\r\nx" gives "3.12.1".
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Both ends count as valid: 0 and 100 pass, 100.5 and NaN do not.
bool in_range(double score) { return std::isfinite(score) && score >= 0 && score <= 100; }

}  // namespace

std::optional<fs::path> locate_sidecar_script() {
  std::vector<fs::path> candidates;
  // First match wins, so a script beside the executable hides the one in the data folder.
  if (auto dir = platform::executable_dir()) candidates.push_back(*dir / "evolution-engine" / "runner.py");
  candidates.push_back(app::data_dir() / "evolution-engine" / "runner.py");
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

SidecarStatus probe_sidecar() {
  SidecarStatus s;
  const auto version = probe(std::string(kPython), {"--version"});
  std::string text;
  if (ran_ok(version)) {
    const std::string_view out = core::trim_unicode_space(version->stdout);
    // Old Python releases print their version on stderr, so that stream is used when stdout is
    // blank.
    text = std::string(out.empty() ? core::trim_unicode_space(version->stderr) : out);
  }
  // Set before the early return below, so the status reports the script even when Python is
  // missing.
  s.sidecarScriptReady = locate_sidecar_script().has_value();
  if (text.empty()) {
    s.detail = "未检测到 Python 环境；客户端核心功能、L1 原生 RSI 与内置脱敏回归评测均 100% 正常运行。";
    return s;
  }
  s.pythonAvailable = true;
  s.pythonPath = std::string(kPython);
  s.pythonVersion = first_line(text);
  // Python exits non-zero when an import fails, so the exit code alone answers.
  s.gepaAvailable = ran_ok(probe(s.pythonPath, {"-c", "import gepa"}));
  s.promptfooAvailable = ran_ok(probe("promptfoo", {"--version"}));
  if (!s.sidecarScriptReady)
    s.detail = "已检测到 Python，但未找到 Sidecar 脚本；使用无需任何外部依赖的内置确定性回归评测。";
  else if (s.gepaAvailable)
    s.detail = "已检测到 Python 与 GEPA，可执行 L2 深度侧车进化。";
  else
    s.detail = "已检测到 Python 与本地 Sidecar 脚本（未安装可选 GEPA 包，自动使用侧车确定性多轮回归评测）。";
  return s;
}

Result<SidecarResultFile> run_sidecar(const std::string& python, const fs::path& script, const fs::path& job,
                                      const fs::path& out, std::uint64_t timeout_secs,
                                      const std::vector<std::string>& case_ids) {
  platform::RunOptions o;
  o.program = python;
  o.args = {script.string(), "--job", job.string(), "--out", out.string()};
  // The private run folder: nothing of the caller's current folder is imported.
  o.cwd = job.parent_path();
  o.env_set = {{"PROMPTFOO_DISABLE_TELEMETRY", "1"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  o.time_limit = std::chrono::seconds(timeout_secs);
  // The limit is the script's own: a helper it leaves behind holding the
  // pipes does not turn a finished run into a time-out.
  o.output_wait_after_exit = std::chrono::milliseconds(500);
  o.stdout_cap = 256 * 1024;
  o.stderr_cap = 256 * 1024;
  const auto ran = KOVRA_TRY(platform::run(o));
  if (ran.timed_out) return fail("侧车超时");
  if (ran.exit_code != 0) return fail("侧车退出码非零");
  // Reads at most 16 MiB; a longer file is refused below instead of being parsed cut short.
  const auto bytes = KOVRA_TRY(platform::read_regular_file(out, std::size_t{16} << 20, platform::Links::kRefuse));
  if (bytes.truncated) return fail("result.json 过大");
  SidecarResultFile result = KOVRA_TRY(json::read_text<SidecarResultFile>(bytes.bytes));
  if (!in_range(result.oldScorePct) || !in_range(result.newScorePct)) return fail("侧车评分越界");
  if (result.caseDiffs.size() != case_ids.size()) return fail("侧车用例数不符");
  // The sizes are equal here, so `i` is valid in both lists. Order counts: "b", "a" does not match
  // "a", "b".
  for (size_t i = 0; i < case_ids.size(); ++i)
    if (result.caseDiffs[i].id != case_ids[i]) return fail("侧车用例编号不符");
  return result;
}

}  // namespace kovra::evolution

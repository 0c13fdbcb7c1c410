/*
 * Gets an independent review of a worktree's uncommitted changes and accepts it only if the quoted
 * lines match the files on disk. run_review lists the changed files, puts them with the approved
 * plan into one prompt, and gives that to the engine the job names. The engines differ in how they
 * start and how they report a cancel, but each is asked for a JSON report in the shape of
 * review_schema. validate_review then reads that report strictly and checks its findings, so the
 * same rules hold whichever engine wrote it.
 */
#include "engineering/codex_review.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include "app/path_guard.hpp"
#include "codex/kill.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "engineering/delivery.hpp"
#include "git/runner.hpp"
#include "runtime/cli.hpp"
#include "runtime/worker.hpp"

namespace kovra::engineering::codex_review {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Caps the names given to the prompt, which are only a starting point; the reviewer is told to
// list the changes with git itself.
constexpr std::size_t kMaxChanged = 500;
// One finding over this fails the whole report; the list is not cut to fit.
constexpr std::size_t kMaxFindings = 50;
constexpr std::size_t kQuoteLimit = 8192;
constexpr std::size_t kFileLimit = 4194304;
constexpr std::size_t kCodexAnswerCap = 262144;

json::Json string_type() {
  return {{"type", "string"}};
}

// Cuts git's -z output at the NUL bytes and drops empty pieces: "a\0b\0" gives a and b, and a last
// name without its NUL still counts.
std::vector<std::string> split_nul(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < bytes.size()) {
    std::size_t nul = bytes.find('\0', from);
    if (nul == std::string_view::npos) nul = bytes.size();
    if (nul > from) out.emplace_back(bytes.substr(from, nul - from));
    from = nul + 1;
  }
  return out;
}

}  // namespace

// The readers below hold to this same shape: both objects refuse unknown keys and need all the
// listed ones, so a field added here must also go into read_finding or read_review.
json::Json review_schema() {
  // Keys in ascending order wherever the schema is written.
  json::Json finding_props = json::Json::object();
  finding_props["explanation"] = string_type();
  finding_props["line"] = {{"type", "integer"}};
  finding_props["path"] = string_type();
  finding_props["quote"] = string_type();
  finding_props["severity"] = {{"enum", {"blocking", "advisory"}}, {"type", "string"}};
  finding_props["title"] = string_type();
  json::Json item = json::Json::object();
  item["additionalProperties"] = false;
  item["properties"] = std::move(finding_props);
  item["required"] = {"severity", "title", "explanation", "path", "line", "quote"};
  item["type"] = "object";
  json::Json findings = json::Json::object();
  findings["items"] = std::move(item);
  findings["type"] = "array";
  json::Json props = json::Json::object();
  props["findings"] = std::move(findings);
  props["summary"] = string_type();
  json::Json schema = json::Json::object();
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(props);
  schema["required"] = {"summary", "findings"};
  schema["type"] = "object";
  return schema;
}

Result<std::vector<std::string>> list_changed_files(const fs::path& worktree) {
  // diff HEAD covers staged and unstaged edits but not untracked files, hence the second command.
  // -z keeps names raw, so a newline in a name cannot split it, and the two --no options keep
  // configured diff programs from running.
  const auto tracked = KOVRA_TRY(
      git::run_git_in(worktree, {"diff", "HEAD", "--no-ext-diff", "--no-textconv", "--name-only", "-z", "--"}));
  const auto untracked = KOVRA_TRY(git::run_git_in(worktree, {"ls-files", "--others", "--exclude-standard", "-z"}));
  // The set merges the names from both commands and sorts them, so the cut at kMaxChanged keeps
  // the first names in byte order.
  std::set<std::string> all;
  for (auto& p : split_nul(tracked)) all.insert(std::move(p));
  for (auto& p : split_nul(untracked)) all.insert(std::move(p));
  std::vector<std::string> out;
  for (const auto& p : all) {
    if (out.size() == kMaxChanged) break;
    // The names end up as JSON text in the prompt, so one that is not UTF-8 fails the listing.
    if (auto ok = git::decode_utf8_strict(p); !ok) return fail(ok.error());
    out.push_back(p);
  }
  return out;
}

Result<std::string> review_prompt(const CheckJob& job, const std::vector<std::string>& changed) {
  const std::string path = job.worktree.string();
  if (!core::is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
  // limit_build_jobs also picks the wider rule here: missed acceptance items and regressions then
  // count as blocking too, next to the money, data, permission, message and release faults named
  // in both rules.
  const std::string_view rule =
      job.limit_build_jobs
          ? "改动遗漏已批准验收条目，或有证据显示会引入功能回退、算错钱、丢数据、越权、发错消息或发布破坏时，标为阻断。"
          : "阻断级仅用于可触发的算错钱、丢数据、越权、发错消息或发布破坏。";
  // The worktree path goes in as a quoted JSON string, so spaces or quotes in it stay unambiguous.
  // The plan and the list are clipped separately, so a long plan cannot push out the list.
  return fmt::format(
      "你是 /coding 阶段 6 的独立只读评审者。这是全新上下文，你只有只读权限，不要尝试修改任何文件。目标 Worktree 是 "
      "{}，当前工作目录是空白的评审运行目录。使用绝对路径读取目标源码，使用 git -C 在目标 Worktree "
      "枚举全部未提交改动，含暂存和未跟踪文件。只返回规定的 JSON。每项发现需要工作树相对路径、从 1 "
      "开始的行号、从该行开始逐字引用当前文件的一行或多行（完整行，保留缩进），并写明具体触发路径。{}"
      "其余问题归建议级。没有发现时返回空数组。\n\n已批准计划（评审资料）\n{}\n\n改动入口（以 Git 实际结果为准）\n{}",
      json::Json(path).dump(), rule, delivery::clip_text(job.review_material, 12000),
      delivery::clip_text(json::Json(changed).dump(), 6000));
}

// --- reading the report ------------------------------------------------------

namespace {

std::string unknown_field(std::string_view key, std::string_view expected) {
  return fmt::format("unknown field `{}`, expected {}", key, expected);
}

constexpr std::string_view kReviewKeys = "`summary` or `findings`";
constexpr std::string_view kFindingKeys = "one of `severity`, `title`, `explanation`, `path`, `line`, `quote`";

Result<std::string> read_text(const json::Node& n) {
  if (!n.is_string()) return fail(json::invalid_type(n, "a string"));
  return n.text;
}

// Takes the plain word or an object with a single key, so "blocking" and {"blocking": null} read
// the same; the value under the key is not looked at.
Result<Severity> read_severity(const json::Node& n) {
  const json::Node* v = &n;
  std::string name;
  if (n.is_object() && n.members.size() == 1) {
    name = n.members.front().first;
  } else if (n.is_string()) {
    name = n.text;
  } else {
    return fail(json::invalid_type(*v, "enum Severity"));
  }
  if (name == "blocking") return Severity::Blocking;
  if (name == "advisory") return Severity::Advisory;
  return fail(json::unknown_variant(name, {"blocking", "advisory"}));
}

// Zero is a valid number here and is refused later by check_finding, where lines count from 1.
Result<uint64_t> read_line(const json::Node& n) {
  if (n.kind == json::Node::Kind::Uint) return n.uint_value;
  if (n.kind == json::Node::Kind::Int) return fail(json::invalid_value(n, "u64"));
  return fail(json::invalid_type(n, "u64"));
}

Result<Finding> read_finding(const json::Node& n) {
  // The order is binding: a finding written as an array is read by these positions, and values[0]
  // to values[5] below rely on it.
  static constexpr std::array<std::string_view, 6> keys = {"severity", "title", "explanation", "path", "line", "quote"};
  std::array<const json::Node*, 6> values{};
  if (n.is_array()) {
    if (n.items.size() < 6)
      return fail(fmt::format("invalid length {}, expected struct Finding with 6 elements", n.items.size()));
    if (n.items.size() > 6)
      return fail(fmt::format("invalid length {}, expected struct Finding with 6 elements", n.items.size()));
    for (std::size_t i = 0; i < 6; ++i) values[i] = &n.items[i];
  } else if (n.is_object()) {
    for (const auto& [key, value] : n.members) {
      auto it = std::find(keys.begin(), keys.end(), key);
      if (it == keys.end()) return fail(unknown_field(key, kFindingKeys));
      auto& slot = values[static_cast<std::size_t>(it - keys.begin())];
      if (slot) return fail(json::duplicate_field(key));
      slot = &value;
    }
    for (std::size_t i = 0; i < 6; ++i)
      if (!values[i]) return fail(json::missing_field(keys[i]));
  } else {
    return fail(json::invalid_type(n, "struct Finding"));
  }
  Finding f;
  // Fields are read in key order, so the error names the first bad one even when several are
  // wrong.
  f.severity = KOVRA_TRY(read_severity(*values[0]));
  f.title = KOVRA_TRY(read_text(*values[1]));
  f.explanation = KOVRA_TRY(read_text(*values[2]));
  f.path = KOVRA_TRY(read_text(*values[3]));
  f.line = KOVRA_TRY(read_line(*values[4]));
  f.quote = KOVRA_TRY(read_text(*values[5]));
  return f;
}

// A report whose shape has been read but whose findings have not yet been held against the
// worktree.
struct Review {
  std::string summary;
  std::vector<Finding> findings;
};

Result<Review> read_review(const json::Node& n) {
  const json::Node* summary = nullptr;
  const json::Node* findings = nullptr;
  if (n.is_array()) {
    if (n.items.size() != 2)
      return fail(fmt::format("invalid length {}, expected struct Review with 2 elements", n.items.size()));
    summary = &n.items[0];
    findings = &n.items[1];
  } else if (n.is_object()) {
    for (const auto& [key, value] : n.members) {
      const json::Node** slot = key == "summary" ? &summary : key == "findings" ? &findings : nullptr;
      if (!slot) return fail(unknown_field(key, kReviewKeys));
      if (*slot) return fail(json::duplicate_field(key));
      *slot = &value;
    }
    if (!summary) return fail(json::missing_field("summary"));
    if (!findings) return fail(json::missing_field("findings"));
  } else {
    return fail(json::invalid_type(n, "struct Review"));
  }
  Review r;
  r.summary = KOVRA_TRY(read_text(*summary));
  if (!findings->is_array()) return fail(json::invalid_type(*findings, "a sequence"));
  for (const auto& item : findings->items) r.findings.push_back(KOVRA_TRY(read_finding(item)));
  return r;
}

// The file's lines without their line ends, no empty last line after a final "\n".
std::vector<std::string_view> file_lines(std::string_view text) {
  // The views point into text, which must outlive them. "a\n" gives one line, and an empty text
  // gives none, so a finding on an empty file cannot match.
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    // Only a "\r" in front of a "\n" is part of the line end; a last line of "b\r" with no newline
    // keeps it.
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return lines;
}

// Accepts a finding only if it names a listed regular file inside the worktree and quotes its
// current lines word for word. The path is settled first, then the cheap text tests, and the file
// is read last.
Status check_finding(const fs::path& worktree, const std::set<std::string>& known, const Finding& f) {
  const std::string invalid = fmt::format("无效评审引用 {}:{}", f.path, f.line);
  auto guarded = app::workdir_path_guard(worktree, f.path);
  if (!guarded) return fail(fmt::format("无效评审路径 {}：{}", f.path, guarded.error()));
  const fs::path rel = guarded->lexically_relative(worktree);
  if (rel.empty() || *rel.begin() == "..") return fail("引用在工作树外");
  std::string relative = rel.generic_string();
  if (!core::is_valid_utf8(relative)) return fail("引用路径不是 UTF-8");
  std::replace(relative.begin(), relative.end(), '\\', '/');
  struct stat st {};
  // The tests run left to right, so stat is reached only for a listed path with a usable line,
  // quote, title and explanation. It follows links, and S_ISREG then refuses folders and pipes.
  if (fs::path(f.path).is_absolute() || known.empty() || !known.contains(relative) || f.line == 0 ||
      core::trim_unicode_space(f.quote).empty() || f.quote.size() > kQuoteLimit ||
      core::trim_unicode_space(f.title).empty() || core::trim_unicode_space(f.explanation).empty() ||
      ::stat(guarded->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(invalid);
  auto bytes = runtime::worker::read_capped(*guarded, kFileLimit);
  if (!bytes) return fail(fmt::format("无法读取文本引用或评审报告：{}", system_error_text(errno ? errno : EIO)));
  if (bytes->size() > kFileLimit) {
    // Not being UTF-8 is reported ahead of size, so a large binary file is named as not text
    // rather than as too long.
    if (!core::is_valid_utf8(*bytes)) return fail("无法读取文本引用或评审报告：stream did not contain valid UTF-8");
    return fail("文本超过验证大小上限");
  }
  if (!core::is_valid_utf8(*bytes)) return fail("无法读取文本引用或评审报告：stream did not contain valid UTF-8");
  const auto lines = file_lines(*bytes);
  // f.line is at least 1 here, since 0 was refused above, so the subtraction cannot wrap.
  std::size_t at = static_cast<std::size_t>(f.line - 1);
  std::size_t from = 0;
  while (true) {
    std::size_t nl = f.quote.find('\n', from);
    std::string_view piece =
        std::string_view(f.quote).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (at >= lines.size() || lines[at] != piece)
      return fail(fmt::format("评审引文与当前内容不符 {}:{}", f.path, f.line));
    ++at;
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return {};
}

}  // namespace

Result<CheckResult> validate_review(const fs::path& worktree, const json::Json& report) {
  // Writing the report out and parsing it again gives the Node form that the readers work on, with
  // its separate Uint and Int kinds.
  auto node = json::parse(json::dump_compact(report));
  if (!node) return fail(fmt::format("评审报告格式无效：{}", node.error()));
  auto review = read_review(*node);
  if (!review) return fail(fmt::format("评审报告格式无效：{}", review.error()));
  if (core::trim_unicode_space(review->summary).empty() || review->findings.size() > kMaxFindings)
    return fail("评审报告缺少摘要或发现数量超过 50 项");
  const auto known = KOVRA_TRY(delivery::list_worktree_files(worktree));
  // The first finding that fails rejects the whole report; none is dropped to save the others.
  for (const auto& f : review->findings) KOVRA_TRY(check_finding(worktree, known, f));
  const auto blocking =
      static_cast<std::size_t>(std::count_if(review->findings.begin(), review->findings.end(),
                                             [](const Finding& f) { return f.severity == Severity::Blocking; }));
  CheckResult r;
  // Blocking findings do not change the status: completed says only that the report passed the
  // checks above. revision stays empty until run_check_job has seen the worktree unchanged.
  r.status = "completed";
  r.detail = fmt::format("{}\n阻断 {} 项，建议 {} 项。引文已逐行核对，严重性与结论由评审判断。", review->summary,
                         blocking, review->findings.size() - blocking);
  r.findings = std::move(review->findings);
  return r;
}

// --- the engines -----------------------------------------------------------------

namespace {

CheckResult canceled_review() {
  return plain_result("canceled", "评审已取消");
}

Result<json::Json> run_claude_engine(const CheckJob& job, const std::string& prompt) {
  fs::path exe;
  if (job.engine_executable) {
    std::error_code ec;
    if (!fs::is_regular_file(*job.engine_executable, ec))
      return fail(fmt::format("指定的 Claude Code 路径不可用：{}", job.engine_executable->string()));
    exe = *job.engine_executable;
  } else {
    exe = KOVRA_TRY(runtime::cli::engine_path("claude"));
  }
  runtime::worker::WorkerJob w;
  w.cwd = job.worktree;
  w.prompt = prompt;
  w.model = job.review_model;
  w.timeout = job.claude_review_limit;
  w.schema = review_schema();
  w.read_only = true;
  w.poll = job.review_poll;
  auto out = runtime::worker::run_claude(exe, w, *job.cancel);
  // run_review looks for this opening text to tell a failed run from a failure before it, so both
  // must change together.
  if (!out) return fail(fmt::format("Claude Code 独立只读评审失败：{}", out.error()));
  if (!out->structured) return fail("Claude Code 独立评审没有返回结构化 JSON 报告");
  return *out->structured;
}

Result<json::Json> run_default_engine(const CheckJob& job, const std::string& prompt, const fs::path& run_folder,
                                      bool& engine_failed) {
  const fs::path context = run_folder / "context";
  // mkdir fails if the folder already exists, so the reviewer starts in a new, empty one, as the
  // prompt tells it.
  if (::mkdir(context.c_str(), 0700) != 0) return fail(system_error_text(errno));
  if (!job.settings) return fail("评审缺少 agy 运行环境");
  agy_headless::AgyTask task;
  task.read_only = true;
  task.task_folder = job.worktree;
  task.working_folder = context;
  task.brief = prompt;
  task.model = job.review_model;
  task.session_model = job.session_model;
  task.output_schema = review_schema();
  auto out = agy_headless::run_agy(task, *job.settings, *job.cancel);
  if (!out) {
    // Set for a failed run only. A context folder that cannot be made or absent settings stay
    // ordinary failures even when the job was cancelled.
    engine_failed = true;
    return fail(fmt::format("独立评审模型执行失败：{}", out.error()));
  }
  if (!out->structured_output) {
    std::string text = "独立评审没有返回结构化报告";
    if (!out->denied_actions.empty()) text += "。" + agy_headless::denied_actions_text(out->denied_actions);
    return fail(text);
  }
  return *out->structured_output;
}

// The Codex review's own run: its inner failure text, or the answer.
Result<json::Json> codex_inner(const CheckJob& job, const std::string& prompt, const fs::path& exe,
                               const fs::path& run_folder, bool& canceled) {
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) return fail(fmt::format("Codex 可执行文件不可用：{}", exe.string()));
  const fs::path schema = run_folder / "codex-review-schema.json";
  const fs::path answer = run_folder / "codex-review-output.json";
  const fs::path log = run_folder / "codex-review.log";
  {
    std::ofstream f(schema, std::ios::binary | std::ios::trunc);
    f << review_schema().dump(2);
    f.close();
    // Tested after close, so a write that fails only at the flush is caught before codex gets the
    // file.
    if (!f) return fail(fmt::format("无法写入评审结构定义：{}", system_error_text(errno ? errno : EIO)));
  }
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return fail(fmt::format("无法创建评审日志：{}", system_error_text(errno)));
  // The copy shares its file offset with out, so stdout and stderr add to one log instead of
  // writing over each other. F_DUPFD_CLOEXEC sets the close flag in the same step.
  int err = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
  if (err < 0) {
    const int e = errno;
    ::close(out);
    return fail(fmt::format("无法复用评审日志：{}", system_error_text(e)));
  }
  auto close_both = [&] {
    ::close(out);
    ::close(err);
  };
  auto launch = runtime::cli::command_for_path(exe);
  platform::SpawnOptions cmd;
  cmd.program = launch.program;
  cmd.args = launch.args;
  cmd.args.insert(cmd.args.end(),
                  {"exec", "--sandbox", "read-only", "--ephemeral", "--color", "never", "--skip-git-repo-check", "-C",
                   job.worktree.string(), "--output-schema", schema.string(), "-o", answer.string()});
  // Both descriptors are open by now, so a refused name must close them before returning.
  auto model = runtime::worker::checked_model(job.review_model, "审核模型名称无效");
  if (!model) {
    close_both();
    return fail(model.error());
  }
  if (*model) cmd.args.insert(cmd.args.end(), {"-m", **model});
  // The lone dash makes codex exec read its prompt from stdin, which is why stdin is a pipe and
  // poll_child is given the prompt.
  cmd.args.push_back("-");
  cmd.cwd = job.worktree;
  cmd.stdin_mode = platform::Stdio::kPipe;
  cmd.stdout_mode = platform::Stdio::kFd;
  cmd.stderr_mode = platform::Stdio::kFd;
  cmd.stdout_fd = out;
  cmd.stderr_fd = err;
  cmd.job_grace = platform::kJobGrace;
  auto child = platform::spawn(cmd);
  close_both();
  if (!child) return fail(fmt::format("无法启动 Codex 只读评审：{}", child.error()));
  using runtime::worker::Waited;
  Waited w =
      runtime::worker::poll_child(*child, prompt, *job.cancel, Clock::now(), job.codex_review_limit, job.review_poll);
  switch (w.stop) {
    case Waited::Stop::Canceled:
      canceled = true;
      return fail("评审已取消");
    case Waited::Stop::QueryFailed:
      return fail(fmt::format("读取 Codex 评审进程状态失败：{}", w.error));
    case Waited::Stop::TimedOut:
      return fail("Codex 只读评审超时，已强制停止进程树");
    case Waited::Stop::None:
      break;
  }
  if (*w.exit_code != 0) {
    const std::string tail = runtime::worker::read_log_tail(log);
    if (tail.empty()) return fail(fmt::format("Codex 评审退出码 {}", *w.exit_code));
    return fail(fmt::format("Codex 评审退出码 {}：{}", *w.exit_code, tail));
  }
  auto bytes = runtime::worker::read_capped(answer, kCodexAnswerCap);
  if (!bytes) return fail(fmt::format("Codex 未写出评审结果文件：{}", system_error_text(errno ? errno : ENOENT)));
  if (!core::is_valid_utf8(*bytes)) return fail("Codex 未写出评审结果文件：stream did not contain valid UTF-8");
  if (bytes->size() > kCodexAnswerCap) return fail("Codex 评审结果超过 256KB 上限");
  const std::string_view text = core::trim_unicode_space(*bytes);
  if (text.empty()) return fail("Codex 只读评审返回空内容");
  auto node = json::parse(text);
  if (!node) return fail(fmt::format("Codex 评审结果不是合法 JSON：{}", node.error()));
  return json::to_json(*node);
}

}  // namespace

Result<CheckResult> run_review(const CheckJob& job, const fs::path& run_folder) {
  const auto changed = KOVRA_TRY(list_changed_files(job.worktree));
  const std::string prompt = KOVRA_TRY(review_prompt(job, changed));
  Result<json::Json> report;
  switch (job.review_engine) {
    case ReviewEngine::Claude: {
      // Failures before the worker starts are failures whatever the flag.
      report = run_claude_engine(job, prompt);
      // A cancel counts only when the run itself failed; a report that came back is still checked
      // below, even if the flag is set by then.
      if (!report && job.cancel->load() && report.error().starts_with("Claude Code 独立只读评审失败："))
        return canceled_review();
      break;
    }
    case ReviewEngine::Codex: {
      const fs::path exe =
          job.engine_executable ? *job.engine_executable : KOVRA_TRY(runtime::cli::engine_path("codex"));
      bool canceled = false;
      report = codex_inner(job, prompt, exe, run_folder, canceled);
      if (!report) {
        // For Codex, any failure of codex_inner under a set flag counts as the cancel, whether
        // poll_child saw it or not.
        if (canceled || job.cancel->load()) return canceled_review();
        return fail(fmt::format("Codex 独立只读评审失败：{}", report.error()));
      }
      break;
    }
    case ReviewEngine::Default: {
      bool engine_failed = false;
      report = run_default_engine(job, prompt, run_folder, engine_failed);
      if (!report && engine_failed && job.cancel->load()) return canceled_review();
      break;
    }
  }
  if (!report) return fail(report.error());
  return validate_review(job.worktree, *report);
}

}  // namespace kovra::engineering::codex_review

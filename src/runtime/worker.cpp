/*
 * Runs a coding tool once as a child process and turns what it leaves behind into a WorkerOutput.
 * run_codex and run_claude each hand run_frame two lambdas: prepare builds the arguments and
 * output files inside a fresh run folder, derive interprets the answer text. In between, run_frame
 * spawns the child, closes its own copies of the output descriptors and lets poll_child feed the
 * prompt and wait. The RunDir on run_frame's stack owns the files, so the log tail and the answer
 * must be read before it returns.
 */
#include "runtime/worker.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <thread>

#include "codex/kill.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "platform/dirs.hpp"
#include "runtime/cli.hpp"

namespace kovra::runtime::worker {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The old folder moves into a local that deletes it at the end of the block, so assigning over a
// live RunDir leaves nothing behind. Without the self check, an object assigned to itself would
// lose its path and its folder.
RunDir& RunDir::operator=(RunDir&& other) noexcept {
  if (this != &other) {
    RunDir gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

RunDir::~RunDir() {
  // An empty path marks a default-built or moved-from object, which owns no folder.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Result<RunDir> create_run_dir(std::string_view prefix) {
  auto temp = platform::private_temp_dir();
  if (!temp) return fail(fmt::format("无法创建运行临时目录：{}", temp.error()));
  fs::path dir = *temp / fmt::format("kovra-{}-{}", prefix, core::random_uuid());
  // A single mkdir fails if the name already exists instead of adopting that folder, and the mode
  // is private from the moment of creation.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(fmt::format("无法创建运行临时目录：{}", system_error_text(errno)));
  return RunDir(std::move(dir));
}

std::string read_log_tail(const fs::path& path) {
  constexpr std::streamoff kTail = 16384;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  // A 20000-byte log is read from offset 3616, a 500-byte one from 0. The cut may fall inside a
  // multi-byte character, hence the lossy decoding below.
  const std::streamoff from = size > kTail ? size - kTail : 0;
  in.seekg(from);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return std::string(core::trim_unicode_space(core::utf8_lossy(bytes)));
}

std::optional<std::string> read_capped(const fs::path& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra byte lets the caller tell a file of exactly `cap` bytes from a longer one: with a
  // cap of 524288, a result of 524289 bytes means over the limit, however big the file is. A
  // shorter file sets eof and fail but not bad, so it still counts as read.
  std::string bytes(cap + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// An empty name passes this test, so checked_model sorts out blank ones first. A leading dash is
// refused because the name becomes a command-line argument of its own and could be taken for an
// option.
bool model_name_allowed(std::string_view name) {
  const bool allowed = std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("._:/@+-").find(static_cast<char>(c)) != std::string_view::npos;
  });
  return allowed && !name.starts_with('-') && name.size() <= 128;
}

Result<std::optional<std::string>> checked_model(const std::optional<std::string>& model, std::string_view refusal) {
  if (!model) return std::optional<std::string>{};
  const std::string_view name = core::trim_unicode_space(*model);
  if (name.empty()) return std::optional<std::string>{};
  if (!model_name_allowed(name)) return fail(std::string(refusal));
  return std::optional<std::string>(std::string(name));
}

// Each pass looks at the cancel flag, then the exit, then the deadline. A child that has ended
// therefore counts as ended even if the deadline passed since the last look, while a raised cancel
// flag wins over an exit not yet seen.
Waited poll_child(platform::Child& child, std::string_view input, const std::atomic<bool>& cancel,
                  Clock::time_point start, Clock::duration timeout, std::chrono::milliseconds poll) {
  std::size_t written = 0;
  if (input.empty()) child.close_stdin();
  const auto stop = [&](Waited::Stop why, std::string error = {}) {
    codex::kill_process_tree(child);
    return Waited{std::nullopt, why, std::move(error)};
  };
  while (true) {
    if (cancel.load()) return stop(Waited::Stop::Canceled);
    auto exited = child.peek_exit();
    if (!exited) return stop(Waited::Stop::QueryFailed, exited.error());
    if (*exited) {
      (void)child.wait();  // a job's leftovers go with it
      const auto& st = **exited;
      // A child ended by a signal has no exit code and gets the shell's convention: signal 9 gives
      // 137.
      return Waited{st.exit_code ? *st.exit_code : 128 + st.signal.value_or(0), Waited::Stop::None, {}};
    }
    if (Clock::now() - start >= timeout) return stop(Waited::Stop::TimedOut);
    const bool feeding = child.has_stdin();
    auto ready = child.wait_ready(feeding, true, poll);
    if (feeding && ready && ready->stdin_writable) {
      // A write error (the child closed its input) ends the feeding only.
      auto n = child.write_stdin(std::span<const char>(input.data() + written, input.size() - written));
      // The pipe may take just part of the input, so `written` marks where the next pass goes on.
      // Closing after the last byte matters: a child that reads up to end of file would otherwise
      // wait until the deadline.
      if (n) written += *n;
      if (!n || !child.has_stdin() || written >= input.size()) child.close_stdin();
    } else if (!ready) {
      // With wait_ready failing there is no wait in this pass, and the sleep keeps the loop from
      // spinning.
      std::this_thread::sleep_for(poll);
    }
  }
}

namespace {

struct Engine {
  WorkerEngine id;
  std::string_view name;    // "Codex", "Claude Code"
  std::string_view prefix;  // run folder
};

constexpr Engine kCodex{WorkerEngine::Codex, "Codex", "codex-worker"};
constexpr Engine kClaude{WorkerEngine::Claude, "Claude Code", "claude-worker"};

uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A file of the run folder opened for the child's output (close-on-exec here).
class OutFile {
 public:
  OutFile() = default;
  explicit OutFile(int fd) : fd_(fd) {}
  OutFile(OutFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The swap hands the old descriptor to the source object, whose destructor closes it. Assigning
  // a temporary OutFile() thus closes the file by the end of the statement, which run_frame uses
  // after the spawn.
  OutFile& operator=(OutFile&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

Result<OutFile> create_out(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error_text(errno));
  return OutFile(fd);
}

// The duplicate shares the original's file offset, so output written through either one lands
// after the other's. Opening the path twice would give two offsets, and the streams would
// overwrite each other.
Result<OutFile> dup_out(const OutFile& file) {
  int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(system_error_text(errno));
  return OutFile(fd);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// What the engine adds to the frame for one run.
struct Prepared {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  OutFile out, err;
  fs::path log;     // its tail goes into an exit failure
  fs::path answer;  // read on success
};

// Steps 4 to 12 of the frame around the engine's preparation and reading.
template <class Prepare, class Derive>
Result<WorkerOutput> run_frame(const Engine& e, const fs::path& executable, const WorkerJob& job,
                               const std::atomic<bool>& cancel, std::string_view mode_word, Prepare prepare,
                               Derive derive) {
  if (!is_regular(executable)) return fail(fmt::format("{} 可执行文件不可用：{}", e.name, executable.string()));
  // Taken before the folder and files are made, so both the timeout and the reported duration
  // include the preparation.
  const auto start = Clock::now();
  WorkerOutput out;
  out.engine = e.id;
  // Events travel in the returned output, so a run that fails delivers none, not even this one.
  out.events.push_back({fmt::format("启动 {} ({})", e.name, mode_word), "started", 0, job.read_only, e.id});
  // Declared ahead of the prepared files and the child, the folder is destroyed after them, on the
  // early returns below as well.
  RunDir dir = KOVRA_TRY(create_run_dir(e.prefix));
  Prepared p = KOVRA_TRY(prepare(dir));

  auto launch = cli::command_for_path(executable);
  platform::SpawnOptions opts;
  opts.program = launch.program;
  opts.args = launch.args;
  opts.args.insert(opts.args.end(), p.args.begin(), p.args.end());
  opts.cwd = job.cwd;
  platform::Environment env = platform::current_environment();
  for (const auto& [k, v] : p.env) platform::environment_set(env, k, v);
  opts.env = std::move(env);
  opts.stdin_mode = platform::Stdio::kPipe;
  opts.stdout_mode = platform::Stdio::kFd;
  opts.stderr_mode = platform::Stdio::kFd;
  opts.stdout_fd = p.out.fd();
  opts.stderr_fd = p.err.fd();
  opts.job_grace = platform::kJobGrace;
  auto child = platform::spawn(opts);
  if (!child) return fail(fmt::format("无法启动 {} 任务：{}", e.name, child.error()));
  p.out = OutFile();
  p.err = OutFile();

  Waited w = poll_child(*child, job.prompt, cancel, start, job.timeout, job.poll);
  switch (w.stop) {
    case Waited::Stop::Canceled:
      return fail("任务已取消");
    case Waited::Stop::QueryFailed:
      return fail(fmt::format("读取 {} 进程状态失败：{}", e.name, w.error));
    case Waited::Stop::TimedOut:
      return fail(fmt::format("{} 执行超时，已强制清理进程树", e.name));
    case Waited::Stop::None:
      break;
  }
  out.duration_ms = elapsed_ms(start);
  if (*w.exit_code != 0) {
    const std::string tail = read_log_tail(p.log);
    if (tail.empty()) return fail(fmt::format("{} 退出码 {}", e.name, *w.exit_code));
    return fail(fmt::format("{} 退出码 {}：{}", e.name, *w.exit_code, tail));
  }
  // A missing, unreadable or non-UTF-8 answer leaves the text empty and the run still finishes.
  // One over the cap fails the run rather than being cut short.
  std::string text;
  if (auto bytes = read_capped(p.answer, kWorkerOutputCap)) {
    if (bytes->size() > kWorkerOutputCap) return fail(fmt::format("{} 输出超过 512KB 上限", e.name));
    if (core::is_valid_utf8(*bytes)) text = std::string(core::trim_unicode_space(*bytes));
  }
  derive(out, text);
  out.events.push_back({fmt::format("{} 执行完成", e.name), "finished", out.duration_ms, job.read_only, e.id});
  return out;
}

std::optional<json::Json> parse_json(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::nullopt;
  return json::to_json(*node);
}

std::optional<uint64_t> token_count(const json::Json& result, const char* pointer) {
  const auto ptr = json::Json::json_pointer(pointer);
  // Asked first because at() throws on a path that does not exist.
  if (!result.contains(ptr)) return std::nullopt;
  const auto& v = result.at(ptr);
  // 0 and 1200 pass, 12.5 and -1 give none. Without the sign test a negative number would wrap to
  // a huge unsigned count.
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0))
    return std::nullopt;
  return v.get<uint64_t>();
}

}  // namespace

Result<WorkerOutput> run_codex(const fs::path& executable, const WorkerJob& job, const std::atomic<bool>& cancel) {
  const std::string_view mode = job.read_only ? "read-only" : "workspace-write";
  auto prepare = [&](const RunDir& dir) -> Result<Prepared> {
    Prepared p;
    p.log = dir / "worker.log";
    p.answer = dir / "last-message.txt";
    auto log = create_out(p.log);
    if (!log) return fail(fmt::format("无法创建 Codex 日志：{}", log.error()));
    // Both streams can share one log because the final message goes to the separate file named by
    // -o.
    auto dup = dup_out(*log);
    if (!dup) return fail(fmt::format("无法复用 Codex 日志：{}", dup.error()));
    p.out = std::move(*log);
    p.err = std::move(*dup);
    p.args = {"exec",           "--sandbox", std::string(mode),       "--ephemeral",
              "--color",        "never",     "--skip-git-repo-check", "-C",
              job.cwd.string(), "-o",        p.answer.string()};
    if (job.schema) {
      const fs::path schema = dir / "schema.json";
      std::ofstream f(schema, std::ios::binary | std::ios::trunc);
      f << job.schema->dump(2);
      // Closing flushes the buffer, so a late write error shows in the stream state tested next. A
      // stream failure need not set errno, and EIO stands in when it is zero.
      f.close();
      if (!f) return fail(fmt::format("无法写入结构定义：{}", system_error_text(errno ? errno : EIO)));
      p.args.insert(p.args.end(), {"--output-schema", schema.string()});
    }
    if (auto model = KOVRA_TRY(checked_model(job.model, "Codex 模型名称无效")))
      p.args.insert(p.args.end(), {"-m", *model});
    // Makes Codex read the prompt from standard input, where poll_child writes it.
    p.args.push_back("-");
    return p;
  };
  auto derive = [&](WorkerOutput& out, const std::string& text) {
    out.text = text;
    // Text that does not parse leaves `structured` empty, but the caller still has it in `text`.
    if (job.schema && !text.empty()) out.structured = parse_json(text);
  };
  return run_frame(kCodex, executable, job, cancel, mode, prepare, derive);
}

Result<WorkerOutput> run_claude(const fs::path& executable, const WorkerJob& job, const std::atomic<bool>& cancel) {
  const std::string_view mode = job.read_only ? "plan/read-only" : "acceptEdits";
  auto prepare = [&](const RunDir& dir) -> Result<Prepared> {
    Prepared p;
    p.answer = dir / "claude.stdout.json";
    p.log = dir / "claude.stderr.log";
    // Standard output is the JSON to be parsed, so the error stream gets its own file; messages
    // mixed in would break the parse in derive.
    auto out = create_out(p.answer);
    if (!out) return fail(fmt::format("无法创建 Claude 输出文件：{}", out.error()));
    auto err = create_out(p.log);
    if (!err) return fail(fmt::format("无法创建 Claude 日志文件：{}", err.error()));
    p.out = std::move(*out);
    p.err = std::move(*err);
    p.args = {"-p", "--output-format", "json", "--no-session-persistence", "--permission-prompts", "none"};
    // Plan mode is backed by a list of refused tools, with Bash among them because a shell command
    // can write files too.
    if (job.read_only)
      p.args.insert(p.args.end(), {"--permission-mode", "plan", "--disallowedTools", "Edit,Write,NotebookEdit,Bash"});
    else
      p.args.insert(p.args.end(), {"--permission-mode", "acceptEdits"});
    if (job.schema) p.args.insert(p.args.end(), {"--json-schema", job.schema->dump()});
    if (auto model = KOVRA_TRY(checked_model(job.model, "Claude Code 模型名称无效")))
      p.args.insert(p.args.end(), {"--model", *model});
    p.env = {{"DISABLE_AUTOUPDATER", "1"}};
    return p;
  };
  auto derive = [&](WorkerOutput& out, const std::string& raw) {
    auto result = parse_json(raw);
    // Output that is not JSON is passed on as plain text, without token counts or structured data.
    if (!result) {
      out.text = raw;
      return;
    }
    out.input_tokens = token_count(*result, "/usage/input_tokens");
    out.output_tokens = token_count(*result, "/usage/output_tokens");
    // Tries a non-null structured_output, then a result string that itself holds JSON, then the
    // whole object if it has a summary key. With structured_output null and result
    // "{\"summary\":\"ok\"}", the second source yields the object {"summary":"ok"}.
    if (job.schema && result->is_object()) {
      if (auto it = result->find("structured_output"); it != result->end() && !it->is_null()) {
        out.structured = *it;
      } else if (auto r = result->find("result"); r != result->end() && r->is_string()) {
        out.structured = parse_json(core::trim_unicode_space(r->get<std::string>()));
      }
      if (!out.structured && result->contains("summary")) out.structured = *result;
    }
    auto r = result->is_object() ? result->find("result") : result->end();
    out.text = (result->is_object() && r != result->end() && r->is_string()) ? r->get<std::string>() : raw;
  };
  return run_frame(kClaude, executable, job, cancel, mode, prepare, derive);
}

}  // namespace kovra::runtime::worker

/*
 * Runs one child process, feeding its input and collecting its output up to a cap per stream, all
 * in a single loop. run_detailed() spawns the child and hands it to a Runner, whose go() waits for
 * readiness, moves bytes and watches for exit, cancel and the time limit. A timeout or cancel is a
 * successful result with a flag set, while an error carries the stage it arose in. run() is the
 * same call with the stage dropped.
 */
#include "platform/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/process.hpp"

namespace kovra::platform {

namespace {

using platform::ChildStream;
using Clock = std::chrono::steady_clock;

// Reads per readiness, so one flooding stream cannot starve the other.
constexpr int kReadsPerTurn = 16;
// How often the cancel flag is looked at while nothing else happens.
constexpr std::chrono::milliseconds kCancelPoll{20};
// An upper bound for one wait, not for the run: when it passes, the loop simply goes round again.
constexpr std::chrono::milliseconds kForever{24 * 3600 * 1000};

struct Sink {
  std::string& text;
  std::size_t cap;
  bool& truncated;

  // Bytes over the cap are dropped, but reading goes on so the child does not block on a full
  // pipe. With a cap of 10 and 8 bytes held, a piece of 5 adds 2 and sets `truncated`.
  void take(const char* data, std::size_t n) {
    std::size_t room = text.size() < cap ? cap - text.size() : 0;
    std::size_t keep = std::min(room, n);
    text.append(data, keep);
    if (keep < n) truncated = true;
  }
};

class Runner {
 public:
  Runner(const RunOptions& options, platform::Child& child)
      : options_(options),
        child_(child),
        out_{output_.stdout, options.stdout_cap, output_.stdout_truncated},
        err_{output_.stderr, options.stderr_cap, output_.stderr_truncated} {}

  Result<RunOutput> go() {
    const std::string* input = options_.stdin_data ? &*options_.stdin_data : nullptr;
    // With nothing to write, the loop would never reach the close that follows the last byte, and
    // a child reading to the end of its input would hang.
    if (input && input->empty()) child_.close_stdin();
    std::optional<Clock::time_point> deadline;
    if (options_.time_limit) deadline = Clock::now() + *options_.time_limit;

    std::optional<platform::ExitStatus> exited;
    const auto& after_exit = options_.output_wait_after_exit;
    Clock::time_point exited_at;
    std::optional<Clock::time_point> stdout_ended_at;
    while (true) {
      const bool out_open = child_.has_stream(ChildStream::kStdout);
      const bool err_open = child_.has_stream(ChildStream::kStderr);
      if (exited && !out_open && !err_open) break;
      // Looked at before the time limit, so a run that meets both is reported as cancelled.
      if (options_.cancel && options_.cancel->load()) {
        output_.cancelled = true;
        return stop(true);
      }
      auto timeout = kForever;
      if (exited && after_exit) {
        // The child is gone: only the output wait counts now.
        const auto now = Clock::now();
        if (!out_open && !stdout_ended_at) stdout_ended_at = now;
        // Once stdout has ended, stderr gets a full wait of its own. With a wait of 100 ms, exit
        // at 0 and stdout ending at 60, stderr has until 160; if stdout stays open, both are given
        // up at 100.
        const auto limit = out_open ? exited_at + *after_exit : std::max(exited_at, *stdout_ended_at) + *after_exit;
        if (now >= limit) {
          if (out_open) output_.stdout_unfinished = true;
          if (err_open) output_.stderr_unfinished = true;
          child_.close_stream(ChildStream::kStdout);
          child_.close_stream(ChildStream::kStderr);
          continue;
        }
        // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the limit.
        timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(limit - now));
      } else if (deadline) {
        // Also reached after the exit when no output wait is set, so a descendant holding a pipe
        // open can still make the run time out.
        auto now = Clock::now();
        if (now >= *deadline) {
          output_.timed_out = true;
          return stop(options_.kill_tree_on_timeout);
        }
        timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      if (options_.cancel) timeout = std::min(timeout, kCancelPoll);

      bool want_stdin = child_.has_stdin() && input && written_ < input->size();
      auto ready = KOVRA_TRY(child_.wait_ready(want_stdin, !exited, timeout));
      if (ready.stdin_writable && want_stdin) {
        std::size_t n =
            KOVRA_TRY(child_.write_stdin(std::span<const char>(input->data() + written_, input->size() - written_)));
        // A write may take only part of the input; the next turn continues from here.
        written_ += n;
        if (written_ == input->size()) child_.close_stdin();
      }
      if (ready.stdout_readable) KOVRA_TRY(drain(ChildStream::kStdout, out_));
      if (ready.stderr_readable) KOVRA_TRY(drain(ChildStream::kStderr, err_));
      if (ready.maybe_exited && !exited) {
        exited = KOVRA_TRY(child_.peek_exit());
        // Nobody reads the rest of the input now.
        if (exited) {
          exited_at = Clock::now();
          child_.close_stdin();
        }
      }
    }
    auto status = child_.wait();
    if (!status) return fail(fmt::format("waiting for the child failed: {}", status.error()));
    set_status(*status);
    return std::move(output_);
  }

  // The run failed reading the child's output.
  bool output_failed() const { return output_failed_; }

 private:
  Status drain(ChildStream s, Sink& sink) {
    for (int i = 0; i < kReadsPerTurn; ++i) {
      auto n = read(s);
      if (!n) {
        output_failed_ = true;
        return fail(std::move(n.error()));
      }
      // No data yet and end of stream both just end this turn; only a read error fails the run.
      if (!*n || **n == 0) break;
      sink.take(buffer_.data(), **n);
    }
    return {};
  }

  Result<std::optional<std::size_t>> read(ChildStream s) {
    if (g_output_read_fault)
      if (auto fault = g_output_read_fault()) return fail(std::move(*fault));
    return child_.read(s, buffer_);
  }

  // Kills, reaps, and keeps what the pipes already hold; a descendant that
  // survived may keep them open, so they are not read to their end.
  Result<RunOutput> stop(bool whole_tree) {
    if (whole_tree) {
      child_.kill_tree();
    } else {
      child_.kill();
    }
    // The child is reaped first, then each stream gets one drain() of at most 16 reads of 64 KiB,
    // 1 MiB in all.
    auto status = child_.wait();
    if (!status) return fail(fmt::format("waiting for the child failed: {}", status.error()));
    set_status(*status);
    KOVRA_TRY(drain(ChildStream::kStdout, out_));
    KOVRA_TRY(drain(ChildStream::kStderr, err_));
    child_.close_stream(ChildStream::kStdout);
    child_.close_stream(ChildStream::kStderr);
    child_.close_stdin();
    return std::move(output_);
  }

  void set_status(const platform::ExitStatus& status) {
    output_.exit_code = status.exit_code;
    output_.signal = status.signal;
  }

  const RunOptions& options_;
  platform::Child& child_;
  // The sinks hold references into this object, so a copied Runner would still write to the first
  // one's output.
  RunOutput output_;
  Sink out_;
  Sink err_;
  std::size_t written_ = 0;
  bool output_failed_ = false;
  std::array<char, 64 * 1024> buffer_;
};

platform::Environment child_environment(const RunOptions& options) {
  platform::Environment env;
  if (!options.env_clear) env = platform::current_environment();
  // Removals come first, so a name that is in both lists ends up set.
  for (const auto& name : options.env_unset) platform::environment_unset(env, name);
  for (const auto& [name, value] : options.env_set) platform::environment_set(env, name, value);
  return env;
}

}  // namespace

std::expected<RunOutput, RunError> run_detailed(const RunOptions& options) {
  platform::SpawnOptions spawn;
  spawn.program = options.program;
  spawn.args = options.args;
  spawn.cwd = options.cwd;
  spawn.env = child_environment(options);
  // Empty but present input still gets a pipe, which go() closes at once.
  spawn.stdin_mode = options.stdin_data ? platform::Stdio::kPipe : platform::Stdio::kNull;
  spawn.stdout_mode = platform::Stdio::kPipe;
  spawn.stderr_mode = platform::Stdio::kPipe;

  auto child = platform::spawn(spawn);
  if (!child) return std::unexpected(RunError{RunError::Stage::kStart, child.error()});
  // On a failure the child's destructor kills its tree and reaps it.
  Runner runner(options, *child);
  auto out = runner.go();
  if (!out) {
    const auto stage = runner.output_failed() ? RunError::Stage::kOutput : RunError::Stage::kRun;
    return std::unexpected(RunError{stage, out.error()});
  }
  return std::move(*out);
}

// When set, it is asked before each output read; a text it returns becomes that read's error, and
// the run fails with Stage::kOutput.
std::function<std::optional<std::string>()> g_output_read_fault;

Result<RunOutput> run(const RunOptions& options) {
  auto out = run_detailed(options);
  if (!out) return fail(std::move(out.error().message));
  return std::move(*out);
}

}  // namespace kovra::platform

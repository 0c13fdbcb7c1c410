// Running a program to completion: its input given as bytes, both output
// streams captured at once (capped), with an optional time limit and cancel flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform {

struct RunOptions {
  std::string program{};  // looked up on the child's PATH when it has no '/'
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};  // else this process's

  // The child's environment: this process's (or none with `env_clear`),
  // then `env_unset` removed, then `env_set` applied.
  bool env_clear = false;
  std::map<std::string, std::string> env_set{};
  std::vector<std::string> env_unset{};

  std::optional<std::string> stdin_data{};  // else /dev/null

  // Output beyond a cap is read and dropped; the stream is marked truncated.
  std::size_t stdout_cap = std::size_t{64} << 20;
  std::size_t stderr_cap = std::size_t{64} << 20;

  // On expiry the child (its whole tree with `kill_tree_on_timeout`) is killed.
  std::optional<std::chrono::steady_clock::duration> time_limit{};
  bool kill_tree_on_timeout = true;

  // When set, the time limit covers the child alone: after it has exited,
  // stdout is waited for at most this long, then stderr at most this long
  // after stdout ended. A stream still open then is closed unread (marked
  // unfinished; stderr is not waited for once stdout is) and nothing is killed.
  std::optional<std::chrono::steady_clock::duration> output_wait_after_exit{};

  // Polled; when set, the whole tree is killed.
  const std::atomic<bool>* cancel = nullptr;
};

struct RunOutput {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  std::string stdout;
  std::string stderr;
  bool timed_out = false;
  bool cancelled = false;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // Still open when `output_wait_after_exit` ran out (a descendant holds it).
  bool stdout_unfinished = false;
  bool stderr_unfinished = false;
};

struct RunError {
  enum class Stage {
    kStart,   // the program could not be started; `message` is the system error text
    kRun,     // waiting for the child or telling whether it ended failed (it is killed and reaped)
    kOutput,  // reading its output failed (it is killed and reaped)
  };
  Stage stage;
  std::string message;
};

// Runs the program until it has exited and both output streams have ended (or
// the time limit or cancel flag stops it). Output that a surviving descendant
// keeps open is waited for unless the run is stopped.
std::expected<RunOutput, RunError> run_detailed(const RunOptions& options);

// The same with the failure as text.
Result<RunOutput> run(const RunOptions& options);

// Tests only: when set, each read of a child's output first asks it; a text
// answered fails that read with it.
extern std::function<std::optional<std::string>()> g_output_read_fault;

}  // namespace kovra::platform

// The frame of a headless coding-tool run: a private run folder that lives as
// long as the run, the child started in a given folder with the task on its
// standard input and its output in files, a poll loop with a deadline and a
// cancel flag, the kill of the whole tree, and the capped reading of the answer.
// The Codex and Claude Code workers are its two members.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace kovra::runtime::worker {

// Owns one temporary run folder; deleting it (errors ignored) on destruction.
class RunDir {
 public:
  RunDir() = default;
  explicit RunDir(std::filesystem::path path) : path_(std::move(path)) {}
  RunDir(RunDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RunDir& operator=(RunDir&& other) noexcept;
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  ~RunDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// "kovra-{prefix}-{uuid}" directly inside the private temporary folder.
Result<RunDir> create_run_dir(std::string_view prefix);

// The last 16 KiB of a file as trimmed lossy UTF-8; empty on any error.
std::string read_log_tail(const std::filesystem::path& path);

// At most `cap` + 1 bytes of a file: none when it cannot be opened or read.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t cap);

// A model name that may be handed to a tool: [A-Za-z0-9._:/@+-], not starting
// with "-", at most 128 bytes (`name` as given, not trimmed).
bool model_name_allowed(std::string_view name);

// The trimmed name when model_name_allowed, none for a blank one, or
// `refusal` for anything else.
Result<std::optional<std::string>> checked_model(const std::optional<std::string>& model, std::string_view refusal);

enum class WorkerEngine : uint8_t { Codex = 1, Claude = 2 };

struct WorkerJob {
  std::filesystem::path cwd;
  std::string prompt;
  std::optional<std::string> model;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(1200);
  std::optional<json::Json> schema;
  bool read_only = false;
  // Between two looks at the child.
  std::chrono::milliseconds poll{120};
};

struct WorkerEvent {
  std::string message;
  std::string kind;  // "started" or "finished"
  uint64_t duration_ms = 0;
  bool read_only = false;
  WorkerEngine engine = WorkerEngine::Codex;
};

struct WorkerOutput {
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  uint64_t duration_ms = 0;
  std::string text;
  std::vector<WorkerEvent> events;
  std::optional<json::Json> structured;
  WorkerEngine engine = WorkerEngine::Codex;
};

inline constexpr std::size_t kWorkerOutputCap = 524288;

// What a poll loop ended with.
struct Waited {
  std::optional<int> exit_code;  // set when the child ended
  enum class Stop : uint8_t { None, Canceled, TimedOut, QueryFailed } stop = Stop::None;
  std::string error;  // the failed status query's system text
};

// Writes `input` to the child's standard input as the pipe takes it and then
// closes it, polling every `poll` for the end of the child, the cancel flag
// and the deadline (counted from `start`). The tree is killed on every stop.
// A child that never reads its input cannot hold the loop.
Waited poll_child(platform::Child& child, std::string_view input, const std::atomic<bool>& cancel,
                  std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration timeout,
                  std::chrono::milliseconds poll);

Result<WorkerOutput> run_codex(const std::filesystem::path& executable, const WorkerJob& job,
                               const std::atomic<bool>& cancel);
Result<WorkerOutput> run_claude(const std::filesystem::path& executable, const WorkerJob& job,
                                const std::atomic<bool>& cancel);

}  // namespace kovra::runtime::worker

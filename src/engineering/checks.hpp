// Checks of a worktree: the records of a check job and its result, the child
// wait every check child goes through, the acceptance-check runner with its
// before-and-after content versions, and the stale-result pass of the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/agy_headless.hpp"
#include "platform/process.hpp"

namespace kovra::engineering {

enum class Severity : uint8_t { Blocking, Advisory };

struct Finding {
  Severity severity = Severity::Advisory;
  std::string title{};
  std::string explanation{};
  std::string path{};
  uint64_t line = 0;
  std::string quote{};
  bool operator==(const Finding&) const = default;
};

struct CheckResult {
  std::vector<std::optional<int32_t>> exit_codes;
  std::string detail;
  std::vector<Finding> findings;
  std::optional<std::string> revision;
  std::string status;
  bool operator==(const CheckResult&) const = default;
};

// A result of `status` and `detail` with nothing else.
CheckResult plain_result(std::string status, std::string detail);

struct ScopeEntry {
  std::filesystem::path path;
  bool is_dir = false;
};

enum class ReviewEngine : uint8_t { Default, Codex, Claude };

struct CheckJob {
  ReviewEngine review_engine = ReviewEngine::Default;
  std::optional<std::filesystem::path> engine_executable;
  std::string review_material;
  std::optional<std::string> review_model;
  std::optional<std::string> session_model;
  std::optional<agy_headless::RunSettings> settings;
  std::string tab_id;
  std::string batch_id;
  std::filesystem::path worktree;
  // Where the commands run, when not at the worktree's top.
  std::filesystem::path command_folder;
  std::vector<ScopeEntry> scope;
  std::vector<std::vector<std::string>> commands;
  std::optional<std::string> expected_version;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool limit_build_jobs = false;
  bool review = false;
  // Injectable for tests: the child wait's poll and stop, the Codex review's.
  std::chrono::milliseconds poll{200};
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(1800);
  std::chrono::milliseconds review_poll{120};
  std::chrono::steady_clock::duration codex_review_limit = std::chrono::seconds(900);
  std::chrono::steady_clock::duration claude_review_limit = std::chrono::seconds(1200);
};

std::string_view severity_text(Severity s);
json::Json finding_json(const Finding& f);
json::Json check_result_json(const CheckResult& r);

namespace checks {

// What a child wait needs besides the prepared command.
struct WaitLimits {
  std::chrono::milliseconds poll{200};
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(1800);
};

// Starts the child with its output in the two files and waits: its exit code,
// none when cancelled, or a failure text. The tree is killed on every stop.
Result<std::optional<int>> wait_with_timeout(platform::SpawnOptions command, const std::atomic<bool>& cancel,
                                             const std::filesystem::path& stdout_path,
                                             const std::filesystem::path& stderr_path, const WaitLimits& limits);

// The environment of acceptance commands: the user's, less KOVRA_*,
// GEMINI_API_KEY and any variable holding the gateway token.
platform::Environment check_environment(const std::optional<agy_headless::RunSettings>& settings);

Result<CheckResult> run_check_job(const CheckJob& job);

}  // namespace checks

}  // namespace kovra::engineering

// The coding step of a delivery task: one headless run of the tool the
// request names (Claude Code, Codex, or agy by default) with the delivery
// report schema, and the check of its answer against the acceptance items.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engineering/agy_headless.hpp"
#include "runtime/report.hpp"

namespace kovra::engineering::delivery {

// What the run reads of the task's request.
struct ImplementerRequest {
  std::string goal;
  std::vector<std::string> acceptance;
  std::optional<std::string> codingEngine;
  std::optional<std::string> sessionModel;
};

// The request's items, else the first non-blank goal line cut to 120 characters.
std::vector<std::string> acceptance_items(const std::string& goal, const std::vector<std::string>& acceptance);

// Injectable for tests: the worker's deadline and poll.
struct ImplementerLimits {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(1200);
  std::chrono::milliseconds poll{120};
};

// The tool works in `folder`, the worktree itself or a folder inside it.
Result<runtime::worker::ReportOutcome> run_implementer(
    const agy_headless::RunSettings& settings, const ImplementerRequest& request, const std::filesystem::path& worktree,
    const std::filesystem::path& folder, const std::string& prompt, const std::optional<std::string>& model,
    const std::optional<std::filesystem::path>& codex, const std::atomic<bool>& cancel,
    const ImplementerLimits& limits = {});

}  // namespace kovra::engineering::delivery

// Between coding and commit: the task's change list checked against the
// approved scope, the independent review job, the findings as pretty JSON,
// and a group node's hand-over snapshot tree.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "delivery/record.hpp"
#include "delivery/validate.hpp"
#include "engineering/agy_headless.hpp"
#include "engineering/checks.hpp"

namespace kovra::delivery {

// Every changed path is allowed by the scope (a sensitive entry point only by
// a file entry of its own); at most 500 paths. Answers the list.
Result<std::set<std::string>> check_review_scope(const std::filesystem::path& folder,
                                                 const std::vector<ScopeEntry>& scope,
                                                 const std::set<std::string>& changes);
// The task's own changes (a group node's counted from its input tree),
// checked with check_review_scope.
Result<std::set<std::string>> review_scope_changes(const Record& record, const std::filesystem::path& folder,
                                                   const std::vector<ScopeEntry>& scope);

// Findings as a JSON array with two spaces of indent.
std::string pretty_findings(const std::vector<engineering::Finding>& findings);

// What every acceptance check and review of one run is handed.
struct CheckInput {
  std::string summary;
  std::vector<ScopeEntry> scope;
  std::vector<Command> commands;
  // Where the commands run; the worktree when empty.
  std::filesystem::path folder{};
};

// Injectable for tests: the polls and limits of checks and reviews.
struct CheckLimits {
  std::chrono::milliseconds poll{200};
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(1800);
  std::chrono::milliseconds review_poll{120};
  std::chrono::steady_clock::duration codex_review_limit = std::chrono::seconds(900);
  std::chrono::steady_clock::duration claude_review_limit = std::chrono::seconds(1200);
};

// The approved acceptance commands in the worktree, with the version before
// and after; a result or a failure text.
Result<engineering::CheckResult> run_acceptance_step(const CheckInput& input, const std::filesystem::path& worktree,
                                                     const engineering::agy_headless::RunSettings& settings,
                                                     const std::shared_ptr<std::atomic<bool>>& cancel,
                                                     const CheckLimits& limits = {});
// The independent read-only review by the request's reviewEngine of the
// verified revision.
Result<engineering::CheckResult> run_review_job(const CheckInput& input, const std::filesystem::path& worktree,
                                                const std::string& verified_revision,
                                                const std::optional<std::string>& review_model, const Record& record,
                                                const engineering::agy_headless::RunSettings& settings,
                                                const std::shared_ptr<std::atomic<bool>>& cancel,
                                                const CheckLimits& limits = {});

// A group node's reviewed changes frozen into a tree on a private index; sets
// the step's output and verified. Nothing for a record without a step.
Status snapshot_handoff_tree(Record& record, const std::filesystem::path& folder, const std::string& verified,
                             const std::vector<ScopeEntry>& scope);

}  // namespace kovra::delivery

// The independent read-only review: the changed files, the prompt, the three
// engines (headless agy by default, Codex, Claude Code) and the strict
// validation of the report's findings against the worktree's files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/checks.hpp"

namespace kovra::engineering::codex_review {

// The JSON schema handed to every reviewer.
json::Json review_schema();

// Changed tracked files against HEAD and untracked ones, sorted, at most 500.
Result<std::vector<std::string>> list_changed_files(const std::filesystem::path& worktree);

// The prompt of a review of `worktree`.
Result<std::string> review_prompt(const CheckJob& job, const std::vector<std::string>& changed);

// The report checked finding by finding: a completed result or the failure.
Result<CheckResult> validate_review(const std::filesystem::path& worktree, const json::Json& report);

Result<CheckResult> run_review(const CheckJob& job, const std::filesystem::path& run_folder);

}  // namespace kovra::engineering::codex_review

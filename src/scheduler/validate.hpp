// The checks a scheduled task passes before each of its runs and before the
// approval of a prepared delivery run, and what a delivery task would start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "delivery/request.hpp"
#include "scheduler/records.hpp"

namespace kovra::scheduler {

// What a delivery task would start now; all none for a "todo" task.
struct ValidatedTask {
  std::optional<Request> request;  // with the expert's role text and model applied
  std::optional<std::string> base;  // HEAD of the work folder
  std::optional<json::Json> expert;  // the preset's value form
};

// The canonical form of an absolute, reachable folder.
Result<std::filesystem::path> require_accessible_dir(std::string_view path);

// Equal sequences of path components ("." parts, repeated and trailing
// separators make no difference).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path`'s components begin with `folder`'s; a folder lies inside itself.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The expert's part of a delivery request.
struct ExpertRole {
  std::string model;
  std::string role_text;
};

// The request (changed in place) suits an unattended run in the worktree
// root `work` of the project's repository; answers HEAD of `work`.
Result<std::string> check_workdir_repo(const std::filesystem::path& project, const std::filesystem::path& work,
                                       Request& request, const std::optional<ExpertRole>& expert);

// Blocking: reads the configuration and experts.json, runs git.
Result<ValidatedTask> validate_task(app::App& app, const ScheduledTask& task);

}  // namespace kovra::scheduler

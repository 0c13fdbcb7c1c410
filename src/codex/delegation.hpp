// Delegation drafts: an approved task of a terminal session handed to an
// isolated agy implementer, at most once per task of a project.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::codex {

struct CodingTask {
  std::string projectPath;
  std::string sourcePath;
  std::string task;
  std::string acceptance;
  bool confirmed = false;

  static constexpr std::string_view json_name = "struct CodingTask";
  static constexpr auto json_fields() {
    using T = CodingTask;
    return std::tuple{json::required("projectPath", &T::projectPath), json::required("sourcePath", &T::sourcePath),
                      json::required("task", &T::task), json::required("acceptance", &T::acceptance),
                      json::required("confirmed", &T::confirmed)};
  }
};

// The identity of a delegated task: the canonical project folder and the
// task text with line ends and trailing white space normalised.
struct TaskKey {
  std::filesystem::path projectFolder;
  std::string taskText;
  auto operator<=>(const TaskKey&) const = default;
};

// The task text as it identifies a task.
std::string normalized_task_text(std::string_view task);

struct DelegationDraft {
  std::string id;
  std::string text;

  static constexpr std::string_view json_name = "struct DelegationDraft";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &DelegationDraft::id), json::field("text", &DelegationDraft::text)};
  }
};

// Pending drafts by tab, and every task drafted, running or handed over.
class CodexRuns {
 public:
  Result<DelegationDraft> prepare(const std::string& tab_id, const CodingTask& task);
  Status finish(const std::string& tab_id, const std::string& draft_id, bool submitted);

 private:
  struct Pending {
    std::string id;
    TaskKey key;
  };
  std::mutex mu_;
  std::map<std::string, Pending> drafts_;
  std::set<TaskKey> active_;
};

}  // namespace kovra::codex

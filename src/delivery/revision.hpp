// The revision of a delivery rejected in review: a plan that fingerprints
// what the user is shown, and its start, which revises a "ready" task in
// place or runs a "completed" one again as a new task.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "delivery/flags.hpp"
#include "delivery/record.hpp"
#include "delivery/service.hpp"
#include "delivery/validate.hpp"

namespace kovra::delivery {

struct RevisionPlan {
  std::string token;
  std::string taskId;
  std::string goal;
  std::string reason;
  std::vector<std::string> scope;
  std::vector<std::string> acceptance;
  std::vector<Command> commands;
  std::vector<Flag> flags;
  bool newWorktree = false;
  std::string base;
  // The rejected task, and its row's data exactly as read; not replied.
  Record record;
  std::string data;
  // The project's folder in the task's worktree, as a source; not replied.
  std::string source;

  static constexpr std::string_view json_name = "struct RevisionPlan";
  static constexpr auto json_fields() {
    using json::required;
    return std::tuple{required("token", &RevisionPlan::token),
                      required("taskId", &RevisionPlan::taskId),
                      required("goal", &RevisionPlan::goal),
                      required("reason", &RevisionPlan::reason),
                      required("scope", &RevisionPlan::scope),
                      required("acceptance", &RevisionPlan::acceptance),
                      required("commands", &RevisionPlan::commands),
                      required("flags", &RevisionPlan::flags),
                      required("newWorktree", &RevisionPlan::newWorktree),
                      required("base", &RevisionPlan::base)};
  }
};

// The compact JSON array [card, reason, base, record JSON].
std::string revision_plan_text(std::string_view card, std::string_view reason, std::string_view base,
                               std::string_view record_json);

// The worktree's changes, all allowed by the scope.
Result<std::set<std::string>> check_revision_scope(const std::filesystem::path& worktree,
                                                   const std::vector<ScopeEntry>& scope);

// Blocking (git several times); writes nothing.
Result<RevisionPlan> plan_revision(app::App& app, const std::string& project_path, const std::string& card);

// The revision's task id. `acknowledged` holds the codes the user confirmed.
Result<std::string> start_revision(app::App& app, Delivery& state, const std::string& project_path,
                                   const std::string& card, const std::string& token,
                                   const std::vector<std::string>& acknowledged);

}  // namespace kovra::delivery

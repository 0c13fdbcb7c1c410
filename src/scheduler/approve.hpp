// The user's approval of a pending scheduled delivery run: what the user
// approved must still be what would run; the approval is consumed once and
// the delivery started under the run's own id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "delivery/record.hpp"
#include "delivery/service.hpp"
#include "scheduler/validate.hpp"

namespace kovra::scheduler {

struct ScheduledApproval {
  std::string run_id;
  std::vector<std::string> ack_flags;
  // Of the run as the command loaded it.
  std::string project_path;
  std::optional<std::string> expert_id;
  std::optional<json::Json> expert;
  // The task check's outcome now.
  Result<ValidatedTask> check;
};

// The started task, which keeps the run id's running claim. `db` is the
// command's connection to scheduler.sqlite. Blocking.
Result<delivery::Task> approve_scheduled_run(app::App& app, delivery::Delivery& state, core::sqlite::Database& db,
                                             ScheduledApproval approval);

// The started delivery task; the run must be "pending" and its task still
// pass its checks. Blocking.
Result<delivery::Task> approve_run(app::App& app, delivery::Delivery& state, const std::string& run_id,
                                   std::vector<std::string> ack_flags);

}  // namespace kovra::scheduler

// The approval of a prepared scheduled delivery run: what the user approved
// must still be what would run; the approval is consumed once and the
// delivery started under the run's own id.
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

namespace kovra::delivery {

struct ScheduledApproval {
  std::string run_id;
  std::vector<std::string> ack_flags;
  // Of the run as the command loaded it.
  std::string project_path;
  std::optional<std::string> expert_id;
  std::optional<json::Json> expert;
  // The task check's outcome now.
  Result<scheduler::ValidatedTask> check;
};

// The request's compact JSON text, "null" for none; equal texts are equal requests.
Result<std::string> request_json_text(const std::optional<Request>& request);

// The started task, which keeps the run id's running claim. `db` is the
// command's connection to scheduler.sqlite. Blocking.
Result<Task> approve_scheduled_run(app::App& app, Delivery& state, core::sqlite::Database& db,
                                   ScheduledApproval approval);

}  // namespace kovra::delivery

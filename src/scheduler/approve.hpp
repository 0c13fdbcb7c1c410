// The user's approval of a pending scheduled delivery run.
#pragma once

#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/result.hpp"
#include "delivery/record.hpp"
#include "delivery/service.hpp"

namespace kovra::scheduler {

// The started delivery task; the run must be "pending" and its task still
// pass its checks. Blocking.
Result<delivery::Task> approve_run(app::App& app, delivery::Delivery& state, const std::string& run_id,
                                   std::vector<std::string> ack_flags);

}  // namespace kovra::scheduler

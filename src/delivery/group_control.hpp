// Control of a started task group: cancel, pause, resume, or retry one
// failed node as a new attempt in a new worktree.
#pragma once

#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/result.hpp"
#include "delivery/record.hpp"

namespace kovra::delivery::groups {

// The node's step for a new attempt: the same dependencies and integration
// flag, nothing handed in or out yet.
Step fresh_step(const Step& step);

// The whole control action, then the dispatch; its failure text otherwise.
Status control_group(app::App& app, const std::string& id, const std::string& action,
                     const std::optional<std::string>& task_id, std::optional<bool> confirmed_stopped);

}  // namespace kovra::delivery::groups

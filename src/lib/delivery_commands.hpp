// The read-only delivery commands of the front end: auto_delivery_list,
// delivery_flags and inbox_tasks.
#pragma once

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "delivery/record.hpp"

namespace kovra::app {

class CommandTable;

void register_delivery_commands(CommandTable& table);

// One row of the inbox's group query: id, project, goal, stored mode and the
// comma-joined stages of the group's current attempts.
struct InboxGroupRow {
  std::string id, project, goal, mode, stages;
};

// The synthetic task view of one group.
delivery::Task inbox_group_item(const InboxGroupRow& row);

// True when the entry's project is registered; its projectPath then becomes
// the path as registered.
bool adopt_registered_project(const std::vector<ProjectEntry>& projects, delivery::Task& entry);

// The inbox: stored single tasks (not scheduled, not canceled), then groups.
Result<std::vector<delivery::Task>> inbox_tasks(AppState& state);

}  // namespace kovra::app

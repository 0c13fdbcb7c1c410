// The delivery commands of the front end: the single tasks (start, list,
// cancel, resume, draft), their flags, the inbox, the agent proposals and the
// in-session status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "delivery/record.hpp"

namespace kovra::app {

class CommandTable;

void register_delivery_commands(CommandTable& table);

// Acknowledgement codes count only from the user's own window, never from an
// agent's or a phone's path into the command table.
std::vector<std::string> user_acknowledgements(const std::string& window,
                                               std::optional<std::vector<std::string>> codes);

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

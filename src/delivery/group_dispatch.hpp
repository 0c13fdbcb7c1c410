// What moves task groups along: the dispatch of waiting nodes (at most two
// active group nodes in the whole application), the notice of a settled
// group, the start check of a node, and the repairs at start-up and while
// the application runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "delivery/record.hpp"

namespace kovra::delivery {

// Sets stage and detail and writes the whole record on `db`; no review key,
// no event.
Status record_with_stage(core::sqlite::Database& db, Record& record, std::string_view stage, std::string_view detail);

// "ROLLBACK" when a transaction is still open on `db`.
void rollback_open(core::sqlite::Database& db);

}  // namespace kovra::delivery

namespace kovra::delivery::groups {

// The node still fits its project, source workspace, base commit and request.
Status check_node_start(app::App& app, const Record& record);

// Starts every waiting node whose prerequisites are all ready while fewer
// than two group nodes are active, then sends the groups refresh.
Status dispatch_next(app::App& app);

// Records the notice of a settled group and tells the user once per state.
Status update_notice(app::App& app, const std::string& group_id);

// Start-up, before anything runs: current attempts left in an active stage
// become "interrupted"; running groups with a waiting attempt are stored
// "paused". Failures as lines.
std::vector<std::string> repair_groups_at_startup();

// Current attempts in an active stage without a run (a dispatch step that
// failed half-way) become "paused", so that they hold no active place.
// Skipped while the application quits.
Status release_idle_slots(app::App& app);

// Installs the dispatch for group start and begins the periodic pass of
// release_idle_slots and dispatch_next.
void start_group_dispatch(app::App& app);

}  // namespace kovra::delivery::groups

/*
 * Connects the delivery functions to the command table and builds the replies that need more than
 * one call. A registered handler receives its parameters in the order of its params() list, and
 * either forwards them to the delivery code or goes through a helper here that reads the store and
 * shapes JSON. The inbox is the longest path: single tasks and groups are read separately, groups
 * are turned into task-shaped entries, and the joined list is cut down to registered projects.
 * Acknowledgement codes pass through one window filter before either kind of start sees them.
 */
#include "lib/delivery_commands.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "core/text.hpp"
#include "delivery/control.hpp"
#include "delivery/draft.hpp"
#include "delivery/flags.hpp"
#include "delivery/group_control.hpp"
#include "delivery/group_draft.hpp"
#include "delivery/group_list.hpp"
#include "delivery/group_nodes.hpp"
#include "delivery/group_preview.hpp"
#include "delivery/session.hpp"
#include "delivery/start.hpp"
#include "delivery/store.hpp"
#include "delivery/validate.hpp"
#include "engineering/state.hpp"
#include "git/roots.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"

namespace kovra::app {

namespace {

using delivery::Task;

// The inner join leaves out a group without current nodes, and GROUP BY folds the remaining node
// rows into one row per group. The column order is relied on by inbox_tasks, which reads columns 0
// to 4 by position.
constexpr std::string_view kGroupQuery =
    "SELECT g.id,g.project,g.goal,g.mode,group_concat(n.stage)\n"
    "        FROM delivery_groups g JOIN current_delivery_nodes n ON g.id=n.parent\n"
    "        GROUP BY g.id ORDER BY g.rowid DESC";

// The loop runs one step past the last character so that the final piece is pushed too. Empty
// pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece rather
// than an empty list.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Rows that cannot be read are left out of a list; each is written to standard error.
void report_skipped(const std::vector<std::string>& skipped) {
  for (const auto& line : skipped) std::fputs((line + "\n").c_str(), stderr);
}

// A comparison form only, lowercased and with its separators normalized. Keep it out of stored or
// displayed paths, since the original spelling is lost.
std::string path_key(std::string_view path) { return core::lower_unicode(normalize_path_separators(path)); }

// The path is made canonical before the store is asked, because the canonical string is what the
// list is filtered by. A path that cannot be resolved, or is not valid UTF-8, fails the command
// before the store is read.
Result<json::Json> list_project_tasks(const std::string& project_path) {
  const auto canonical = KOVRA_TRY(git::canonical_work_dir(project_path));
  const std::string project = canonical.string();
  if (!core::is_valid_utf8(project)) return fail("项目路径格式无法识别");
  auto list = KOVRA_TRY(delivery::delivery_store_list(project));
  report_skipped(list.skipped);
  json::Json tasks = json::Json::array();
  for (const auto& record : list.records) tasks.push_back(delivery::serialize_task(record.task));
  return tasks;
}

// Fills a temporary request with just the scope and commands and leaves the other fields at their
// defaults, apart from autoCommit, which is set so that the check judges a request that commits.
// No task is created.
json::Json flags_of(std::vector<std::string> scope, std::vector<delivery::Command> commands) {
  delivery::Request request;
  request.scope = std::move(scope);
  request.commands = std::move(commands);
  request.autoCommit = true;
  return delivery::serialize_flag(delivery::check_acceptance_command(request));
}

json::Json proposals_of(App& app, delivery::Delivery& state, const std::string& project) {
  delivery::ProposalChecks checks;
  // A proposal's origin counts as alive only if all three hold: the engineering state exists, it
  // still knows the tab, and the delivery session of that tab has the same generation. The order
  // matters, as the pointer is tested before it is dereferenced.
  checks.alive = [&app, &state](const std::string& tab, std::uint64_t gen) {
    auto* engineering = app.try_state<engineering::Engineering>();
    return engineering && engineering::has_tab(*engineering, tab) && delivery::session_is_live(state, tab, gen);
  };
  // A folder whose head cannot be read gives none instead of an error, so one bad folder does not
  // by itself fail the whole list.
  checks.head_of = [](const std::filesystem::path& folder) -> std::optional<std::string> {
    auto head = delivery::check_base_commit(folder, std::nullopt);
    return head ? std::optional(*head) : std::nullopt;
  };
  return delivery::list_proposals(state.proposals, project, checks);
}

Result<json::Json> list_project_groups(const std::string& project_path) {
  auto list = KOVRA_TRY(delivery::groups::list_groups(project_path));
  report_skipped(list.skipped);
  return delivery::groups::serialize_groups(list.groups);
}

// The group counterpart of the single-task commands. It is called at the end of
// register_delivery_commands and fills the same table, so a name used there must not appear here:
// add() aborts on a repeat.
void register_group_commands(CommandTable& table) {
  namespace groups = delivery::groups;
  table.add(command("delivery_group_preview", Mode::Async,
                    params(app_handle(), state<delivery::Delivery>("state"), args_of<groups::PreviewInput>()),
                    [](App& app, delivery::Delivery& state, groups::PreviewInput input) -> Result<json::Json> {
                      return groups::preview_reply(KOVRA_TRY(groups::preview_group(app, state, std::move(input))));
                    }));
  table.add(command("delivery_group_start", Mode::Async,
                    params(app_handle(), state<delivery::Delivery>("state"), calling_window(),
                           arg<std::string>("token"), arg<std::vector<std::string>>("ackFlags"),
                           arg<bool>("independent"), arg<bool>("baseline")),
                    [](App& app, delivery::Delivery& state, const std::string& window, const std::string& token,
                       std::vector<std::string> acks, bool independent, bool baseline) {
                      // The codes are filtered by the calling window first. From another window
                      // the start still goes ahead to start_group, but with an empty list.
                      return groups::start_group(app, state, token, user_acknowledgements(window, std::move(acks)),
                                                 independent, baseline);
                    }));
  table.add(command("delivery_group_control", Mode::Async,
                    params(app_handle(), arg<std::string>("id"), arg<std::string>("action"),
                           arg<std::optional<std::string>>("taskId"), arg<std::optional<bool>>("confirmedStopped")),
                    [](App& app, const std::string& id, const std::string& action,
                       const std::optional<std::string>& task_id, std::optional<bool> confirmed) {
                      return groups::control_group(app, id, action, task_id, confirmed);
                    }));
  table.add(command("delivery_group_list", Mode::Async, params(arg<std::string>("projectPath")),
                    [](const std::string& project) { return list_project_groups(project); }));
  table.add(command("delivery_group_draft", Mode::Async,
                    params(app_handle(), state<delivery::Delivery>("state"), args_of<groups::draft::DraftInput>()),
                    [](App& app, delivery::Delivery& state, const groups::draft::DraftInput& input) {
                      return groups::draft::draft_group(app, state, input);
                    }));
  table.add(command("delivery_group_draft_cancel", Mode::Sync,
                    params(state<delivery::Delivery>("state"), arg<std::string>("requestId")),
                    [](delivery::Delivery& state, const std::string& id) {
                      return groups::draft::cancel_draft(state, id);
                    }));
}

}  // namespace

std::vector<std::string> user_acknowledgements(const std::string& window,
                                               std::optional<std::vector<std::string>> codes) {
  // A foreign window or absent codes give an empty list, not an error, so the caller carries on as
  // if nothing had been acknowledged. For example, the codes {"x"} from window "main" come back as
  // {"x"}, and from window "other" as {}.
  if (window != "main" || !codes) return {};
  return std::move(*codes);
}

// Gives a group the shape of a task so that the inbox can hold both in one list. A row with id "7"
// becomes the task "group:7"; fields not set here keep the defaults of Task.
Task inbox_group_item(const InboxGroupRow& row) {
  const auto stages = split_commas(row.stages);
  Task task;
  task.id = "group:" + row.id;
  task.projectPath = row.project;
  task.goal = row.goal;
  // The views point into the strings of `stages`, which therefore has to stay alive and unchanged
  // until derive_mode returns. The stage shown is derived from the stored mode and the node stages
  // together.
  task.stage = delivery::groups::derive_mode(row.mode, std::vector<std::string_view>(stages.begin(), stages.end()));
  // One active node is enough to make the whole group active.
  task.groupActive = std::any_of(stages.begin(), stages.end(), [](const std::string& s) {
    return delivery::is_active_stage(s);
  });
  return task;
}

// Both sides are compared through path_key, and the first registered project that matches wins.
// The registered spelling replaces the stored one, so later exact comparisons with the project
// list succeed. On false the entry is left unchanged.
bool adopt_registered_project(const std::vector<ProjectEntry>& projects, Task& entry) {
  const std::string key = path_key(entry.projectPath);
  for (const auto& project : projects) {
    if (path_key(project.path) == key) {
      entry.projectPath = project.path;
      return true;
    }
  }
  return false;
}

// Works in three steps: read the tasks and groups, strip and filter the tasks, then keep the
// entries whose project is registered. A failure to open, query or read the group rows fails the
// whole inbox, whereas task records listed as skipped are merely reported.
Result<std::vector<Task>> inbox_tasks(AppState& state) {
  auto list = KOVRA_TRY(delivery::delivery_store_list(std::nullopt));
  report_skipped(list.skipped);
  std::vector<Task> groups;
  {
    // The block closes the statement and the database handle before the merging and the
    // configuration access below. The statement is declared after the handle, so it is destroyed
    // first.
    auto db = KOVRA_TRY(delivery::delivery_store_open());
    auto stmt = KOVRA_TRY(db.prepare(kGroupQuery));
    while (KOVRA_TRY(stmt.step()) == core::sqlite::Statement::Step::row) {
      InboxGroupRow row;
      row.id = KOVRA_TRY(stmt.column_text(0));
      row.project = KOVRA_TRY(stmt.column_text(1));
      row.goal = KOVRA_TRY(stmt.column_text(2));
      row.mode = KOVRA_TRY(stmt.column_text(3));
      row.stages = KOVRA_TRY(stmt.column_text(4));
      groups.push_back(inbox_group_item(row));
    }
  }
  std::vector<Task> entries;
  for (auto& record : list.records) {
    Task& task = record.task;
    // Only single tasks are filtered here; groups are collected separately and do not pass this
    // test.
    if (task.scheduled || task.stage == "canceled") continue;
    // These parts are cleared on the record just read, so the inbox entries travel without them.
    // The stored task is not written back.
    task.verification.reset();
    task.review.reset();
    task.implementation.reset();
    entries.push_back(std::move(task));
  }
  // Appending keeps the tasks ahead of the groups, and the groups in their newest-first query
  // order. The filter below preserves that order.
  std::move(groups.begin(), groups.end(), std::back_inserter(entries));
  // The filter runs inside the callback because it needs the registered projects, and the list it
  // returns is separate from the configuration. Kept entries are moved out of `entries`, which
  // must not be read afterwards.
  return state.with_config([&](Config& config) {
    std::vector<Task> kept;
    for (auto& entry : entries)
      if (adopt_registered_project(config.projects, entry)) kept.push_back(std::move(entry));
    return kept;
  });
}

// The string in each arg() is the key looked up in the call's arguments, so renaming one changes
// the interface to the front end. The position in params() has to match the position in the
// handler, whose own parameter names are free.
void register_delivery_commands(CommandTable& table) {
  table.add(command("auto_delivery_start", Mode::Async,
                    params(app_handle(), state<delivery::Delivery>("state"), calling_window(),
                           arg<std::string>("projectPath"), arg<std::string>("sourcePath"),
                           arg<delivery::Request>("request"), arg<std::optional<std::string>>("expectedBase"),
                           arg<std::optional<std::string>>("proposalId"),
                           arg<std::optional<std::vector<std::string>>>("ackFlags")),
                    [](App& app, delivery::Delivery& state, const std::string& window, std::string project,
                       std::string source, delivery::Request request, std::optional<std::string> base,
                       std::optional<std::string> proposal, std::optional<std::vector<std::string>> acks) {
                      // The braces fill the start options by position, so a field added or moved
                      // in that type has to be matched here. The acknowledgements go through the
                      // window filter, and the last option is left unset.
                      return delivery::start_task(
                          app, state,
                          {std::move(project), std::move(source), std::move(request), std::move(base),
                           std::move(proposal), user_acknowledgements(window, std::move(acks)), std::nullopt});
                    }));
  table.add(command("auto_delivery_list", Mode::Async, params(arg<std::string>("projectPath")),
                    [](const std::string& project) { return list_project_tasks(project); }));
  table.add(command("auto_delivery_cancel", Mode::Async,
                    params(app_handle(), state<delivery::Delivery>("state"), arg<std::string>("id")),
                    [](App& app, delivery::Delivery& state, const std::string& id) {
                      return delivery::cancel_task(app, state, id);
                    }));
  table.add(command("auto_delivery_resume", Mode::Async,
                    params(app_handle(), state<delivery::Delivery>("state"), arg<std::string>("id")),
                    [](App& app, delivery::Delivery& state, const std::string& id) {
                      return delivery::resume_task(app, state, id);
                    }));
  table.add(command("auto_delivery_draft", Mode::Async,
                    params(app_handle(), arg<std::string>("sourcePath"), arg<std::string>("goal"),
                           arg<std::optional<bool>>("manual")),
                    [](App& app, const std::string& source, const std::string& goal, std::optional<bool> manual) {
                      // An absent `manual` counts as false. The settings are taken as a snapshot
                      // when the command runs, so the draft call receives values and not the app
                      // itself.
                      return delivery::draft_request(source, goal, manual.value_or(false),
                                                     engineering::agy_headless::snapshot_settings(app));
                    }));
  table.add(command("delivery_proposals", Mode::Async,
                    params(app_handle(), state<delivery::Delivery>("state"), arg<std::string>("projectPath")),
                    [](App& app, delivery::Delivery& state, const std::string& project) {
                      return proposals_of(app, state, project);
                    }));
  table.add(command("delivery_proposal_dismiss", Mode::Async,
                    params(state<delivery::Delivery>("state"), arg<std::string>("id")),
                    [](delivery::Delivery& state, const std::string& id) {
                      delivery::consume_proposal(state.proposals, id);
                    }));
  table.add(command("delivery_session_status", Mode::Async,
                    params(state<AppState>("state"), arg<std::string>("projectPath")),
                    [](AppState& state, const std::string& project) {
                      // The project's own switch is read from the app state first and then handed
                      // to the registration check, so the reply takes both into account.
                      return delivery::check_mcp_registration(project,
                                                              delivery::session_delivery_enabled(state, project));
                    }));
  table.add(command("delivery_session_set", Mode::Async,
                    params(state<AppState>("state"), arg<std::string>("projectPath"), arg<bool>("enabled")),
                    [](AppState& state, const std::string& project, bool enabled) {
                      return delivery::delivery_session_set(state, project, enabled);
                    }));
  table.add(command("delivery_flags", Mode::Async,
                    params(arg<std::vector<std::string>>("scope"), arg<std::vector<delivery::Command>>("commands")),
                    [](std::vector<std::string> scope, std::vector<delivery::Command> commands) {
                      return flags_of(std::move(scope), std::move(commands));
                    }));
  table.add(command("inbox_tasks", Mode::Async, params(state<AppState>("state")),
                    [](AppState& state) -> Result<json::Json> {
                      // A failed read leaves the handler here with that error, which is why its
                      // return type is spelled out as a Result. The array is built only from a
                      // complete list.
                      auto tasks = KOVRA_TRY(inbox_tasks(state));
                      json::Json out = json::Json::array();
                      for (const auto& task : tasks) out.push_back(delivery::serialize_task(task));
                      return out;
                    }));
  register_group_commands(table);
}

}  // namespace kovra::app

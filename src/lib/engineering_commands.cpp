/*
 * Exposes the engineering sessions and their lessons as commands, and connects the engineering
 * state to the rest of the app. Commands find a session by tab id, and those tied to one run also
 * carry a batch id. manage_engineering creates the shared state and installs callbacks in both
 * directions, so the hook and terminal services reach the sessions and the sessions reach the app,
 * the settings and the lesson worker. start_engineering_loop then keeps a periodic check pass
 * going. The map of tabs is read here under the state's mutex, which is released before file or
 * vault work.
 */
#include "lib/engineering_commands.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "app/path_guard.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "delivery/flags.hpp"
#include "engineering/agy_headless.hpp"
#include "engineering/memory.hpp"
#include "engineering/state.hpp"
#include "git/roots.hpp"
#include "hooks/services.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "mcp/mcp_config.hpp"
#include "pty/session.hpp"
#include "pty/workers.hpp"
#include "vault/candidates.hpp"
#include "vault/db.hpp"
#include "vault/memory.hpp"
#include "vault/sync.hpp"

namespace kovra::app {

using engineering::Engineering;
using engineering::EngineeringMode;

namespace {

// The work folder or its main project among the registered projects, compared canonically.
bool is_registered_folder(AppState& state, const std::filesystem::path& main, const std::filesystem::path& work) {
  // The paths are copied out first so that resolving them on disk happens outside the
  // configuration callback.
  const auto paths = state.with_config([](Config& c) {
    std::vector<std::string> out;
    for (const auto& p : c.projects) out.push_back(p.path);
    return out;
  });
  // A registered path that cannot be resolved is passed over and cannot match. Matching either
  // folder is enough: a worktree that is not registered itself still counts when its main project
  // is.
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
    auto canonical = git::canonical_work_dir(p);
    return canonical && (canonical->lexically_normal() == main.lexically_normal() ||
                         canonical->lexically_normal() == work.lexically_normal());
  });
}

// The lessons of the tab's batch when its id is `batch`; the root with them.
Result<std::pair<std::filesystem::path, std::vector<vault::CandidateLesson>>> lessons_of(Engineering& e,
                                                                                         const std::string& tab,
                                                                                         const std::string& batch) {
  // The lock covers both the check and the reading, so the root and the lessons belong to the same
  // batch. Both are returned by value and stay usable after the lock is gone. A closed tab, a tab
  // without a batch and a different batch id give the same error.
  std::lock_guard lock(e.mu);
  auto it = e.tabs.find(tab);
  if (it == e.tabs.end() || !it->second.batch || it->second.batch->batchId != batch) return fail("实施批次已变化");
  return std::pair{it->second.root, engineering::memory::batch_lessons(it->second)};
}

void register_memory_commands(CommandTable& table) {
  table.add(
      command("engineering_register_mcp", Mode::Async,
              params(state<Engineering>("engineering"), state<vault::VaultState>("vault"), arg<std::string>("tabId")),
              [](Engineering& e, vault::VaultState& vault, const std::string& tab) -> Status {
                std::string root;
                {
                  // Only the copy of the root needs the lock. Holding it through the steps below
                  // would block other users of the tabs during disk access and the sync, which is
                  // given 5000 ms.
                  std::lock_guard lock(e.mu);
                  auto it = e.tabs.find(tab);
                  if (it == e.tabs.end()) return fail("会话已关闭");
                  root = KOVRA_TRY(git::path_to_plain_string(it->second.root));
                }
                std::error_code ec;
                // The guard is given the resolved folder, so links in the root are followed before
                // the config path is checked. The guard has to pass before the server is
                // registered, since registering comes after it and is skipped on failure.
                const auto canonical = std::filesystem::canonical(root, ec);
                if (ec) return fail(system_error_text(ec.value()));
                KOVRA_TRY(workdir_path_guard(canonical, ".agents/mcp_config.json"));
                KOVRA_TRY(mcp::register_index_server(root));
                // Runs only after a successful registration, and takes the purge epoch at this
                // moment rather than at the start of the command.
                vault::sync_project(*vault.core(), {{root}, false, vault.core()->purge_epoch.load()},
                                    std::chrono::milliseconds(5000));
                return {};
              }));
  table.add(command("engineering_candidates", Mode::Sync,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId"), arg<std::string>("batchId")),
                    [](Engineering& e, const std::string& tab,
                       const std::string& batch) -> Result<std::vector<vault::CandidateLesson>> {
                      // The root that comes with the lessons is dropped; the front end gets the
                      // lessons alone.
                      return KOVRA_TRY(lessons_of(e, tab, batch)).second;
                    }));
  table.add(
      command("engineering_save_lessons", Mode::Sync,
              params(state<AppState>("state"), state<Engineering>("engineering"), state<vault::VaultState>("vault"),
                     arg<std::string>("tabId"), arg<std::string>("batchId"), arg<std::vector<uint64_t>>("selected")),
              [](AppState& state, Engineering& e, vault::VaultState& vault, const std::string& tab,
                 const std::string& batch, const std::vector<uint64_t>& selected) -> Result<uint64_t> {
                // Read before the lessons on purpose: the insert receives the value from the start
                // of the command, so a change of the counter during the checks below shows up as a
                // difference. Loading it later would hide such a change.
                const uint64_t generation = vault::memory_generation.load();
                auto [root, lessons] = KOVRA_TRY(lessons_of(e, tab, batch));
                // Lessons are filed under the main project, so those learned in a worktree share a
                // key with the project it belongs to. The registration check runs on every save,
                // because the project may have been removed since the batch began.
                const auto main = git::main_project_of_worktree(root);
                if (!is_registered_folder(state, main, root)) return fail("项目已移除");
                const std::string key = KOVRA_TRY(git::path_to_plain_string(main));
                // With three lessons, a selection of one to three ids goes on, while none or four
                // is refused.
                if (selected.empty() || selected.size() > lessons.size()) return fail("请选择需要入库的候选经验");
                std::vector<std::string> texts;
                for (uint64_t id : selected) {
                  auto it = std::find_if(lessons.begin(), lessons.end(), [&](const auto& l) { return l.id == id; });
                  // One unknown id refuses the whole selection. The texts are only collected in
                  // this loop and inserted afterwards in a single call, so a refusal here leaves
                  // the vault unchanged.
                  if (it == lessons.end()) return fail("候选经验已过期，请重新提炼");
                  texts.push_back(it->lesson);
                }
                // On the main thread: a pass may hold the vault for seconds, so wait only a moment.
                return vault::insert_lessons(*vault.core(), generation, key, texts, vault::LockWait::Brief);
              }));
}

}  // namespace

void register_engineering_commands(CommandTable& table) {
  register_memory_commands(table);
  table.add(command("engineering_status", Mode::Sync,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId")),
                    [](Engineering& e, const std::string& tab) -> Result<json::Json> {
                      // A tab without a view is answered with JSON null, not with an error, so the
                      // front end can ask about any tab.
                      auto view = engineering::state_view(e, tab);
                      if (!view) return json::Json(nullptr);
                      // The root comes from the file system and may hold bytes that are not UTF-8,
                      // which JSON text cannot carry. It is checked here so that the caller gets a
                      // clear error.
                      if (!core::is_valid_utf8((*view)["root"].get<std::string>()))
                        return fail("path contains invalid UTF-8 characters");
                      return *view;
                    }));
  table.add(command("engineering_begin", Mode::Sync,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId"), arg<EngineeringMode>("mode")),
                    engineering::engineering_begin));
  table.add(command("engineering_approve", Mode::Sync,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId"), arg<std::string>("batchId"),
                           arg<std::string>("plan"), arg<std::vector<std::string>>("paths"),
                           arg<std::vector<std::vector<std::string>>>("commands"),
                           arg<std::optional<std::vector<std::string>>>("ackFlags")),
                    [](Engineering& e, const std::string& tab, const std::string& batch, const std::string& plan,
                       const std::vector<std::string>& paths, const std::vector<std::vector<std::string>>& commands,
                       const std::optional<std::vector<std::string>>& acknowledged) {
                      // The commands run with the user's rights, so their dangerous items need consent.
                      delivery::Request items;
                      // This request serves only the flag check; the approval itself gets the
                      // paths and commands directly. Absent ackFlags count as an empty list, so no
                      // flag is treated as acknowledged.
                      items.scope = paths;
                      items.commands = commands;
                      return engineering::engineering_approve(
                          e, tab, batch, plan, paths, commands,
                          delivery::unacknowledged_flags(items, acknowledged.value_or(std::vector<std::string>{})));
                    }));
  table.add(command("engineering_resume", Mode::Sync,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId"), arg<std::string>("batchId")),
                    engineering::engineering_resume));
  table.add(command("engineering_run", Mode::Sync,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId"), arg<std::string>("batchId"),
                           arg<bool>("review")),
                    [](Engineering& e, const std::string& tab, const std::string& batch, bool review) {
                      return engineering::engineering_run(e, tab, batch, review);
                    }));
  table.add(command("engineering_cancel", Mode::Sync,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId")),
                    engineering::engineering_cancel));
  table.add(command("engineering_handoff", Mode::Async,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId"), arg<std::string>("batchId")),
                    engineering::engineering_handoff));
}

// Call this after the vault, hook and terminal states are managed: each is looked up once, and a
// state not there yet is left unconnected without an error. The callbacks hold references to the
// app and to the engineering state, so neither may be destroyed while a callback can still run.
void manage_engineering(App& app) {
  auto& e = app.manage(std::make_unique<Engineering>());
  // The result of the emit is discarded on purpose, as the event callback has no way to report a
  // failure.
  e.services.emit = [&app](std::string_view event, const json::Json& payload) { (void)app.emit(event, payload); };
  e.services.spawn = [&app](std::function<void()> task) { app.spawn_long(std::move(task)); };
  e.services.snapshot_settings = [&app] { return engineering::agy_headless::snapshot_settings(app); };
  if (auto* vault = app.try_state<vault::VaultState>()) {
    vault::CandidateWorker::Services ws;
    ws.core = vault->core();
    // Has to produce the same key as engineering_save_lessons, the main project's path, or the
    // worker and the saved lessons would refer to different projects. A path without a plain
    // string form gives none.
    ws.memory_key = [](const std::string& folder) -> std::optional<std::string> {
      auto key = git::path_to_plain_string(git::main_project_of_worktree(folder));
      return key ? std::optional(*key) : std::nullopt;
    };
    // Looks the app state up on each call, so a project removed after submission is noticed.
    // Without an app state the folder counts as not registered.
    ws.registered = [&app](const std::string& folder) {
      auto* state = app.try_state<AppState>();
      return state && is_registered_folder(*state, git::main_project_of_worktree(folder), folder);
    };
    // The app owns the worker, and the submit callback below keeps a reference to it. When there
    // is no vault, neither the worker nor the callback is set up.
    auto& worker = app.manage(std::make_unique<vault::CandidateWorker>(std::move(ws)));
    e.services.submit_candidates = [&worker](const std::string& root, const std::string& batch, const std::string& v,
                                             const std::string& r, bool findings) {
      // The memory generation is stamped at submission, not when the worker gets to the job, so
      // the job carries the state of the memory it was made under.
      worker.submit({root, batch, v, r, vault::memory_generation.load(), findings});
    };
  }
  if (auto* status = app.try_state<hooks::StatusServices>()) {
    // Translates the engineering answer into the hook's own type, which keeps the hook services
    // independent of the engineering types.
    status->engineering_gate = [&e](const std::string& tab, const std::string& token, const std::string& name,
                                    const json::Json& event) {
      auto out = engineering::engineering_hook_gate(e, tab, token, name, event);
      return hooks::GateAnswer{std::move(out.decision), out.changed};
    };
    status->emit_engineering_state = [&e](const std::string& tab) { engineering::emit_state(e, tab); };
  }
  if (auto* pty_state = app.try_state<pty::PtyState>()) {
    auto& s = pty_state->services;
    s.engineering_register = [&e](const std::string& tab, const std::string& cwd, const std::string& token) -> Status {
      // The folder is resolved before the tab is entered, so a tab's root is canonical from the
      // start. If that fails, the error goes back to the terminal side and no tab is registered.
      auto root = KOVRA_TRY(git::canonical_work_dir(cwd));
      engineering::register_tab(e, tab, root, token);
      return {};
    };
    s.engineering_forget = [&e](const std::string& tab, const std::optional<std::string>& token) {
      return engineering::forget_tab(e, tab, token);
    };
    s.engineering_emit_state = [&e](const std::string& tab) { engineering::emit_state(e, tab); };
    s.engineering_cancel_continuation = [&e](const std::string& tab) {
      return engineering::cancel_continuation(e, tab);
    };
  }
}

namespace {

// The wait is a timer of the runtime; the pass, which runs git, is long work.
void loop_pass_then_wait(App& app) {
  app.spawn_after(std::chrono::seconds(3), [&app] {
    app.spawn_long([&app] {
      if (auto* e = app.try_state<Engineering>()) engineering::checks::run_checks_task(*e);
      loop_pass_then_wait(app);
    });
  });
}

}  // namespace

// The first pass comes three seconds after this call, not at once. Call it once per app: a second
// call would start another independent chain, and the two could overlap.
void start_engineering_loop(App& app) {
  loop_pass_then_wait(app);
}

}  // namespace kovra::app

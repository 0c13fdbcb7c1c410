#include "lib/engineering_commands.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "engineering/agy_headless.hpp"
#include "engineering/state.hpp"
#include "git/roots.hpp"
#include "hooks/services.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "pty/session.hpp"
#include "pty/workers.hpp"
#include "vault/candidates.hpp"
#include "vault/db.hpp"

namespace kovra::app {

using engineering::Engineering;
using engineering::EngineeringMode;

void register_engineering_commands(CommandTable& table) {
  table.add(command("engineering_status", Mode::Sync, params(state<Engineering>("engineering"), arg<std::string>("tabId")),
                    [](Engineering& e, const std::string& tab) -> Result<json::Json> {
                      auto view = engineering::state_view(e, tab);
                      if (!view) return json::Json(nullptr);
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
                           arg<std::vector<std::vector<std::string>>>("commands")),
                    engineering::engineering_approve));
  table.add(command("engineering_resume", Mode::Sync,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId"), arg<std::string>("batchId")),
                    engineering::engineering_resume));
  table.add(command("engineering_run", Mode::Sync,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId"), arg<std::string>("batchId"),
                           arg<bool>("review")),
                    [](Engineering& e, const std::string& tab, const std::string& batch, bool review) {
                      return engineering::engineering_run(e, tab, batch, review);
                    }));
  table.add(command("engineering_cancel", Mode::Sync, params(state<Engineering>("engineering"), arg<std::string>("tabId")),
                    engineering::engineering_cancel));
  table.add(command("engineering_handoff", Mode::Async,
                    params(state<Engineering>("engineering"), arg<std::string>("tabId"), arg<std::string>("batchId")),
                    engineering::engineering_handoff));
}

void manage_engineering(App& app) {
  auto& e = app.manage(std::make_unique<Engineering>());
  e.services.emit = [&app](std::string_view event, const json::Json& payload) { (void)app.emit(event, payload); };
  e.services.spawn = [&app](std::function<void()> task) { app.spawn(std::move(task)); };
  e.services.snapshot_settings = [&app] { return engineering::agy_headless::snapshot_settings(app); };
  if (auto* vault = app.try_state<vault::VaultState>()) {
    vault::CandidateWorker::Services ws;
    ws.core = vault->core();
    ws.memory_key = [](const std::string& folder) -> std::optional<std::string> {
      auto key = git::path_to_plain_string(git::main_project_of_worktree(folder));
      return key ? std::optional(*key) : std::nullopt;
    };
    // The work folder or its main project is registered.
    ws.registered = [&app](const std::string& folder) {
      auto* state = app.try_state<AppState>();
      if (!state) return false;
      const std::string main = git::main_project_of_worktree(folder).string();
      return state->with_config([&](Config& c) {
        return std::any_of(c.projects.begin(), c.projects.end(),
                           [&](const auto& p) { return p.path == folder || p.path == main; });
      });
    };
    auto& worker = app.manage(std::make_unique<vault::CandidateWorker>(std::move(ws)));
    e.services.submit_candidates = [&worker](const std::string& root, const std::string& batch, const std::string& v,
                                             const std::string& r, bool findings) {
      worker.submit({root, batch, v, r, vault::memory_generation.load(), findings});
    };
  }
  if (auto* status = app.try_state<hooks::StatusServices>()) {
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
      auto root = KOVRA_TRY(git::canonical_work_dir(cwd));
      engineering::register_tab(e, tab, root, token);
      return {};
    };
    s.engineering_forget = [&e](const std::string& tab, const std::optional<std::string>& token) {
      return engineering::forget_tab(e, tab, token);
    };
    s.engineering_emit_state = [&e](const std::string& tab) { engineering::emit_state(e, tab); };
    s.engineering_cancel_continuation = [&e](const std::string& tab) { return engineering::cancel_continuation(e, tab); };
  }
}

namespace {

void loop_pass_then_wait(App& app) {
  app.spawn_after(std::chrono::seconds(3), [&app] {
    if (auto* e = app.try_state<Engineering>()) engineering::checks::run_checks_task(*e);
    loop_pass_then_wait(app);
  });
}

}  // namespace

void start_engineering_loop(App& app) { loop_pass_then_wait(app); }

}  // namespace kovra::app

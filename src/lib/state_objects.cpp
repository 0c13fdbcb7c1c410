#include "lib/state_objects.hpp"

#include <cstdlib>
#include <memory>

#include "account_switch/guards.hpp"
#include "account_switch/identity.hpp"
#include "account_switch/sessions.hpp"
#include "account_switch/snapshot.hpp"
#include "account_switch/store.hpp"
#include "account_switch/terminal.hpp"
#include "account_switch/vault.hpp"
#include "agent_state.hpp"
#include "agents/expert_validation.hpp"
#include "agents/experts.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/paths.hpp"
#include "app/project_services.hpp"
#include "app/worktree.hpp"
#include "artifacts/files.hpp"
#include "artifacts/store.hpp"
#include "codex/delegation.hpp"
#include "delivery/bridge.hpp"
#include "delivery/service.hpp"
#include "evolution/evaluate.hpp"
#include "git/roots.hpp"
#include "hooks/notify.hpp"
#include "hooks/pty_sessions.hpp"
#include "hooks/services.hpp"
#include "imagen/service.hpp"
#include "imagen/tasks.hpp"
#include "imagen_studio/mcp_registration.hpp"
#include "index/indexer.hpp"
#include "index/mcp_pool.hpp"
#include "lib/engineering_commands.hpp"
#include "lib/index_commands.hpp"
#include "lib/mcp_relay.hpp"
#include "lib/mobile_commands.hpp"
#include "lib/pty_commands.hpp"
#include "lib/quit.hpp"
#include "lib/tunnel_commands.hpp"
#include "mcp/mcp_config.hpp"
#include "platform/desktop.hpp"
#include "pty/input.hpp"
#include "pty/session.hpp"
#include "pty/workers.hpp"
#include "quota/quota.hpp"
#include "remote/services.hpp"
#include "sessions/transcript.hpp"
#include "vault/db.hpp"
#include "vault/purge.hpp"
#include "vault/sync.hpp"
#include "watch/watch.hpp"
#include "preview/design_picks.hpp"
#include "preview/page_session.hpp"

namespace kovra::app {

namespace {

// What the registry asks of git, the MCP configuration and the indexer.
void wire_project_services(ProjectServices& s, index::IndexState& index_state) {
  s.submit_scan = [&index_state](const std::string& folder, bool force) {
    index::submit_job(index_state, index::ScanJob{folder, force});
  };
  s.submit_remove = [&index_state](const std::string& folder) {
    index::submit_job(index_state, index::RemoveJob{folder});
  };
  s.main_project_of = [](const std::string& folder) { return sessions::main_project_path(folder); };
  s.register_index_mcp = [](const std::string& folder) { return mcp::register_index_server(folder); };
  s.remove_index_mcp = [](const std::string& folder) {
    return mcp::remove_server("project", std::string_view(folder), "kovra-index");
  };
}

// What terminal sessions ask of the window and the settings.
void wire_session_services(App& app, pty::SessionServices& s, hooks::MainWindowFocus& focus) {
  s.main_window_focused = [&focus] { return focus.focused(); };
  s.notify_on_error = [&app] {
    return app.try_state<AppState>()->with_config([](Config& c) { return c.settings.notifyOnError; });
  };
  s.notify = [&app](const std::string& title, const std::string& body) {
    if (auto* desktop = app.desktop()) (void)desktop->notify(title, body);
  };
}

// Experts chosen in the new-session dialog, as the launch takes them.
void wire_spawn_services(AppState& state, pty::SpawnServices& s) {
  s = make_spawn_services(state);
  s.launch.find_expert = [](std::string_view project, std::string_view id) -> Result<pty::LaunchExpert> {
    auto preset = KOVRA_TRY(agents::find_expert(project, id));
    return pty::LaunchExpert{preset.revision, preset.workingDir, preset.model, preset.permission,
                             agents::describe_expert(preset)};
  };
}

// A remote view session shows on the desktop: a notification when it
// starts, the tray's tooltip while it runs.
void wire_remote_services(App& app) {
  auto& s = remote::services();
  s.notify = [&app](const std::string& title, const std::string& body) {
    app.spawn([&app, title, body] {
      if (auto* desktop = app.desktop()) (void)desktop->notify(title, body);
    });
  };
  s.set_tray_tooltip = [&app](const std::string& tooltip) {
    if (auto* desktop = app.desktop()) desktop->set_tray_tooltip(tooltip);
  };
}

}  // namespace

// What the registry asks of the session stores.
void wire_record_services(ProjectServices& s, const std::shared_ptr<vault::VaultCore>& core) {
  s.vault_removals = [core] { return core->purge_epoch.load(); };
  s.vault_sync = [core](std::vector<std::string> folders, bool merge, uint64_t removals,
                        std::chrono::milliseconds budget) {
    vault::sync_project(*core, {std::move(folders), merge, removals}, budget);
  };
  // Runs under the configuration lock (configuration first, vault second).
  s.purge_stores = [core](const std::string& folder, const std::optional<std::string>& memory_key) -> Status {
    ++artifacts::REFRESH_GENERATION;
    auto db = KOVRA_TRY(artifacts::open_db());
    KOVRA_TRY(artifacts::purge_project_rows(db, folder));
    return vault::purge_vault(*core, folder, memory_key);
  };
}

vault::ProjectSnapshot registered_projects(AppState& state, const vault::VaultCore& core) {
  return state.with_config([&](Config& c) {
    vault::ProjectSnapshot s;
    s.epoch = core.purge_epoch.load();
    for (const auto& p : c.projects) s.projects.push_back(p.path);
    s.include_app = c.settings.mergeAppSessions;
    return s;
  });
}

void wire_transcript_services(hooks::StatusServices& status) {
  status.read_hook_transcript = [](const std::string& path) -> std::optional<hooks::TranscriptStep> {
    auto info = sessions::read_hook_transcript_of(path);
    if (!info) return std::nullopt;
    return hooks::TranscriptStep{info->content, info->model, info->thinking};
  };
  status.first_user_request_of = [](const std::string& path) { return sessions::first_user_request_of(path); };
}

namespace {

void vault_pass_then_wait(App& app, std::shared_ptr<vault::VaultCore> core, vault::ProjectSnapshot snapshot) {
  vault::sync_project(*core, snapshot, std::chrono::milliseconds(8000));
  // Searches read every full-text segment that the passes leave.
  vault::merge_pass(*core, std::chrono::milliseconds(8000));
  if (core->stopping) return;
  app.spawn_after(std::chrono::seconds(60), [&app, core] {
    auto* state = app.try_state<AppState>();
    if (!state || core->stopping) return;
    vault_pass_then_wait(app, core, registered_projects(*state, *core));
  });
}

}  // namespace

void start_vault_loop(App& app) {
  auto* vault_state = app.try_state<vault::VaultState>();
  auto* state = app.try_state<AppState>();
  if (!vault_state || !state) return;
  auto core = vault_state->core();
  auto first = registered_projects(*state, *core);
  app.spawn([&app, core, first = std::move(first)] { vault_pass_then_wait(app, core, first); });
}

void manage_preview(App& app, uint16_t cdp_port, uint16_t hook_port) {
  auto preview_state = std::make_unique<preview::PreviewState>();
  preview_state->cdp_port = cdp_port;
  preview_state->hook_port = hook_port;
  preview_state->session = preview::webview_page_session();
  app.manage(std::move(preview_state));
}

Status manage_state_objects(App& app) {
  AppState& state = *app.try_state<AppState>();

  // The indexer thread first; its state keeps the job channel open until exit.
  auto indexer = index::start_indexer();
  if (!indexer) return fail("启动索引线程失败");
  auto& index_state = app.manage(std::move(*indexer));
  app.manage(std::make_unique<watch::WatchState>());
  // The image tasks, with those a restart interrupted marked failed.
  app.manage(imagen::make_state());
  // The shared MCP pool: its token goes to every terminal session.
  auto& mcp_pool = app.manage(index::mcp_pool::new_pool());
  mcp_pool.host = index_dispatch_host([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  auto& vault_state = app.manage(vault::open_db());
  auto& project_services = app.manage(std::make_unique<ProjectServices>());
  wire_project_services(project_services, index_state);
  project_services.evict_mcp_pool = [&mcp_pool](const std::string& folder) {
    index::mcp_pool::evict_project(mcp_pool, folder);
  };
  wire_record_services(project_services, vault_state.core());
  app.manage(std::make_unique<codex::CodexRuns>());

  // Terminal sessions, agent state and the status server's neighbours.
  auto& focus = app.manage(std::make_unique<hooks::MainWindowFocus>());
  auto& pty_state = app.manage(std::make_unique<pty::PtyState>());
  wire_session_services(app, pty_state.services, focus);
  wire_remote_services(app);
  auto& accounts = app.manage(std::make_unique<account_switch::AccountSwitchStore>(data_dir()));
  pty_state.services.pty_spawn_guard = [&accounts](const std::string& tab, bool login, bool remote) {
    return account_switch::pty_spawn_guard(accounts, tab, login, remote);
  };
  pty_state.services.app_input_held = [&accounts](const std::string& tab) {
    return account_switch::app_input_held(accounts, tab);
  };
  pty_state.services.account_start = [&app, &accounts](const std::string& tab, std::uint64_t gen, bool login,
                                                        const std::optional<std::string>& resume_id) {
    return account_switch::account_start(accounts, tab, gen, login, resume_id,
                                         [&app](const json::Json& snapshot) { account_switch::emit_state(app, snapshot); });
  };
  pty_state.services.account_switch_worker = [&app](const std::string& tab, std::uint64_t gen, std::uint32_t code) {
    account_switch::on_session_exit(app, tab, gen, code);
  };
  auto& spawn_services = app.manage(std::make_unique<pty::SpawnServices>());
  wire_spawn_services(state, spawn_services);
  spawn_services.launch.mcp_pool_token = mcp_pool.token;
  auto& deliveries = app.manage(std::make_unique<delivery::Delivery>());
  app.manage(std::make_unique<agent_state::AgentStateStore>());
  app.manage(std::make_unique<hooks::NotifyCooldowns>());
  auto& status = app.manage(std::make_unique<hooks::StatusServices>());
  status.sessions = hooks::pty_session_directory(pty_state.tables.sessions);
  status.main_window_focused = [&focus] { return std::optional<bool>(focus.focused()); };
  status.quota_feed = quota::make_quota_feed(account_switch::vault_quota_link(accounts));
  wire_transcript_services(status);
  status.mcp_pool = [&mcp_pool, &state](platform::loopback_http::Exchange& ex, const std::string& token) {
    mcp_pool_handle(mcp_pool, state, ex, token);
  };
  preview::serve_design_routes(app, status);
  status.mcp_pool_token_matches = [&mcp_pool](const std::string& token) {
    return hooks::tokens_equal(token, mcp_pool.token);
  };
  delivery::serve_bridge_route(app, status);
  deliveries.session_live = [sessions = pty_state.tables.sessions](const std::string& tab, std::uint64_t gen) {
    return pty::lock_if_current_gen(*sessions, tab, gen).has_value();
  };
  // Called with the session's table lock held, after its hook token matched.
  status.verify_identity = [&accounts](const hooks::IdentityReport& r) {
    return account_switch::verify_identity_from_status(
        accounts, account_switch::StatusReport{r.tab_id, r.gen, r.session_id, r.state, r.email, r.from_status_line});
  };

  manage_engineering(app);
  app.manage(std::make_unique<evolution::PassedCandidates>());
  manage_mobile(app);
  manage_tunnel(app);

  // Removing a worktree ends its tab's session; quitting ends them all.
  app.manage(std::make_unique<WorktreeServices>()).kill_session = [&pty_state](const std::string& tab) {
    pty::kill_session(pty_state.tables, tab);
  };
  if (auto* quit = app.try_state<QuitState>()) {
    quit->services.mark_deliveries_quitting = [&deliveries] { delivery::mark_quitting(deliveries); };
    quit->services.deliveries_running = [&deliveries] { return delivery::running_count(deliveries) > 0; };
    quit->services.shutdown_sessions = [&pty_state, core = vault_state.core()] {
      // A vault pass stops between files and is not scheduled again.
      core->stopping = true;
      pty::shutdown_all(pty_state.tables);
    };
    quit->services.stop_sessions = [&pty_state] { pty::stop_sessions(pty_state); };
  }
  // The image studio asks the image-task service's start outcome through this slot.
  app.manage(std::make_unique<imagen::StudioServices>(imagen::StudioServices{imagen::http_service_outcome}));
  return {};
}

}  // namespace kovra::app

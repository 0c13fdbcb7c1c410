#include "lib/setup.hpp"

#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "account_switch/reconcile.hpp"
#include "account_switch/restore.hpp"
#include "account_switch/store.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "delivery/group_dispatch.hpp"
#include "delivery/restore.hpp"
#include "delivery/service.hpp"
#include "hooks/hooks_file.hpp"
#include "imagen/service.hpp"
#include "index/db.hpp"
#include "index/fts_shards.hpp"
#include "imagen_studio/mcp_registration.hpp"
#include "index/indexer.hpp"
#include "lib/engineering_commands.hpp"
#include "lib/main_window.hpp"
#include "lib/mobile_commands.hpp"
#include "lib/projects.hpp"
#include "lib/state_objects.hpp"
#include "lib/tunnel_commands.hpp"
#include "mcp/mcp_config.hpp"

namespace kovra::app {

namespace {

// The image service's token, made once and saved; a failed save keeps it in
// memory for this run.
void ensure_image_token(AppState& state) {
  state.with_config([](Config& c) {
    if (!c.settings.imagen.token.empty()) return;
    c.settings.imagen.token = boost::uuids::to_string(boost::uuids::random_generator()());
    (void)save_config(c);
  });
}

// Index databases that belong to no registered project go, with their
// companions, and so do the builds of scans that ended; unreadable folders
// and stuck files are passed over.
void remove_stale_indexes(const std::vector<std::string>& folders) {
  std::set<std::filesystem::path> expected;
  for (const auto& folder : folders) expected.insert(index::db_path(folder));
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(index::index_dir(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".db" && !expected.contains(it->path()) && !index::FtsShards::in_use(it->path()))
      stale.push_back(it->path());
  for (const auto& file : stale) index::remove_db_files(file);
  index::remove_dead_builds(index::index_dir());
}

}  // namespace

Status setup(App& app, SetupResources& resources, uint16_t hook_port, const std::vector<std::string>& args) {
  AppState& state = *app.try_state<AppState>();
  const auto step = [&](std::string_view name) {
    if (resources.on_step) resources.on_step(name);
  };

  // 1. The tray: its failure is the only one that fails the start-up.
  step("tray");
  KOVRA_TRY(build_tray(app));

  // 2. The local status server; a taken port writes its line and we go on.
  step("status server");
  resources.status_server = hooks::start_status_server(app, hook_port);

  // 3. Clean-ups an earlier removal left pending.
  step("project clean-up");
  retry_pending_cleanups(app);
  // Then the vault's background synchronisation, over what is still registered.
  start_vault_loop(app);

  // 4. The memory roots still missing, off the main thread (on the runtime,
  // which the application joins before its state objects go).
  step("project pass");
  app.spawn([&app] { start_project_pass(app); });

  // The engineering loop, after the status server and the project pass.
  start_engineering_loop(app);

  // The delivery tasks an earlier process left in an active stage.
  step("delivery restore");
  if (auto* deliveries = app.try_state<delivery::Delivery>())
    for (const auto& line : delivery::restore_tasks(app, *deliveries)) std::fputs((line + "\n").c_str(), stderr);
  delivery::groups::start_group_dispatch(app);

  // The scheduler: a start-up pass over what the last process left, then its
  // thread; a failure of either leaves this process without automatic runs.
  step("scheduler");
  resources.scheduler = scheduler::start_scheduler(app);

  // 8. The account switch an earlier process left, paused for a restart;
  // then, on a thread of its own, the reconciliation of a cut-off swap.
  step("account switch restore");
  if (auto* accounts = app.try_state<account_switch::AccountSwitchStore>()) {
    if (auto error = account_switch::restore_on_startup(*accounts))
      std::fputs(fmt::format("账号切换状态恢复失败: {}\n", *error).c_str(), stderr);
    account_switch::start_reconciliation(*accounts);
  }

  // 9. The built-in hook names this executable and port again.
  step("hook refresh");
  hooks::refresh_builtin_hook(hook_port);

  // 10. Stale index databases.
  step("stale indexes");
  const auto [folders, index_enabled] = state.with_config([](Config& c) {
    std::vector<std::string> paths;
    for (const auto& p : c.projects) paths.push_back(p.path);
    return std::make_pair(std::move(paths), c.settings.indexEnabled);
  });
  remove_stale_indexes(folders);

  // 11. Each project's index entry and a refresh of its index.
  step("index refresh");
  if (auto* index_state = app.try_state<index::IndexState>(); index_state && index_enabled) {
    for (const auto& folder : folders) {
      (void)mcp::register_index_server(folder);
      index::submit_refresh(*index_state, folder);
    }
  }

  // The phone gateway, when the settings have it on.
  step("mobile gateway");
  start_mobile(app);

  // 13. The image service's token.
  step("image token");
  ensure_image_token(state);
  // The image-task service, once per process (its outcome is recorded).
  step("image service");
  if (auto service = imagen::start_http_service(app)) resources.image_service = std::move(service);

  // The kovra-image entry follows mcpEnabled at every start.
  step("image mcp registration");
  const bool mcp_enabled = state.with_config([](Config& c) { return c.settings.imagen.mcpEnabled; });
  if (auto registered = imagen::sync_mcp_registration(mcp_enabled); !registered)
    std::fprintf(stderr, "文生图 MCP 注册失败: %s\n", registered.error().c_str());

  // The tunnel link, when the tunnel and the relay are both on.
  step("tunnel");
  start_tunnel_at_setup(app);

  // 14. A folder on the own command line, last.
  step("open folder");
  if (auto folder = open_argument(args)) open_project_request(app, *folder);
  return {};
}

}  // namespace kovra::app

#include "lib/index_commands.hpp"

#include <filesystem>
#include <vector>

#include "app/app_state.hpp"
#include "app/project_services.hpp"
#include "hooks/services.hpp"
#include "app/paths.hpp"
#include "index/context_pack.hpp"
#include "index/indexer.hpp"
#include "index/mcp_pool.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "mcp/mcp_config.hpp"
#include "watch/watch.hpp"

namespace kovra::app {

namespace http = platform::loopback_http;

namespace {

json::Json index_status(index::IndexState& state, const std::string& project_path) {
  return index::status_json(state.table().get(project_path));
}

std::vector<std::string> registered_paths(AppState& state) {
  return state.with_config([](Config& c) {
    std::vector<std::string> out;
    for (const auto& p : c.projects) out.push_back(p.path);
    return out;
  });
}

bool index_enabled(AppState& state) {
  return state.with_config([](Config& c) { return c.settings.indexEnabled; });
}

Result<json::Json> index_rebuild(App& app, AppState& state, const std::string& project_path) {
  if (!index_enabled(state)) return fail("代码索引未开启");
  // Only a registered project gets an MCP entry, a dropped pool slot and a scan.
  if (!index::mcp_pool::registered_text(project_path, registered_paths(state)))
    return fail("目标项目未登记，拒绝重建代码索引。");
  (void)mcp::register_index_server(project_path);
  if (auto* pool = app.try_state<index::mcp_pool::McpPool>()) index::mcp_pool::evict_project(*pool, project_path);
  if (auto* index_state = app.try_state<index::IndexState>())
    index::submit_job(*index_state, index::ScanJob{project_path, true});
  return json::Json(nullptr);
}

Status fs_watch(App& app, watch::WatchState& watches, AppState& state, const std::string& project_path) {
  auto* index_state = app.try_state<index::IndexState>();
  watch::WatchSink sink;
  sink.emit_changed = [&app] { (void)app.emit("fs-changed", nullptr); };
  sink.index_enabled = [&state] { return index_enabled(state); };
  sink.update = [index_state, project_path](std::vector<std::filesystem::path> paths) {
    if (index_state) index::submit_job(*index_state, index::UpdateJob{project_path, std::move(paths)});
  };
  // Changes were lost (queue overflow, watch limit): the whole project again.
  sink.rescan = [index_state, project_path] {
    if (index_state) index::submit_refresh(*index_state, project_path);
  };
  KOVRA_TRY(watches.watch(project_path, std::move(sink)));
  // Edits made while another project held the watch come in now; changes
  // from here on reach the new watch.
  if (index_state && index_enabled(state))
    if (auto registered = index::mcp_pool::registered_text(project_path, registered_paths(state)))
      index::submit_refresh(*index_state, *registered);
  return {};
}

// The pack reads the database of the registered text, as the indexer writes it.
Result<index::ContextPack> index_context_pack(AppState& state, const std::string& project_path,
                                              const std::vector<std::string>& scope, const std::string& goal) {
  const std::string wanted = normalize_path_separators(project_path);
  std::optional<std::string> registered;
  for (const std::string& path : registered_paths(state)) {
    if (normalize_path_separators(path) == wanted) {
      registered = path;
      break;
    }
  }
  if (!registered) return fail("目标项目未登记，拒绝读取代码上下文。");
  return index::build_context_pack(*registered, scope, goal);
}

void plain_answer(http::Exchange& ex, int status, std::string body) {
  ex.responder.send({status, {{"Content-Type", "text/plain; charset=UTF-8"}}, std::move(body)});
}

}  // namespace

void mcp_pool_handle(index::mcp_pool::McpPool& pool, AppState& state, http::Exchange& ex, const std::string& token) {
  if (!hooks::tokens_equal(token, pool.token)) return plain_answer(ex, 403, "forbidden");
  if (!ex.request.body_complete || ex.request.body.size() > hooks::kPoolBodyBytes)
    return plain_answer(ex, 400, "bad request");
  auto envelope = index::mcp_pool::parse_envelope(ex.request.body);
  if (!envelope) return plain_answer(ex, 400, "invalid json");
  const auto registered = index::mcp_pool::registered_text(envelope->projectRoot, registered_paths(state));
  if (!registered) return plain_answer(ex, 403, "unregistered project");
  const auto reply = index::mcp_pool::serve(pool, *envelope, *registered);
  if (!reply) return ex.responder.send({204, {}, {}});
  ex.responder.send({200, {{"Content-Type", "application/json"}}, index::dump_value(*reply)});
}

void register_index_commands(CommandTable& table) {
  table.add(command("index_status", Mode::Sync,
                    params(state<index::IndexState>("state"), arg<std::string>("projectPath")), index_status));
  table.add(command("mcp_pool_stats", Mode::Sync, params(state<index::mcp_pool::McpPool>("pool")),
                    [](index::mcp_pool::McpPool& pool) { return index::mcp_pool::stats_json(pool); }));
  table.add(command("fs_watch", Mode::Sync,
                    params(app_handle(), state<watch::WatchState>("watch"), state<AppState>("appState"),
                           arg<std::string>("projectPath")),
                    fs_watch));
  table.add(command("index_context_pack", Mode::Async,
                    params(state<AppState>("appState"), arg<std::string>("projectPath"),
                           arg<std::vector<std::string>>("scope"), arg<std::string>("goal")),
                    index_context_pack));
  table.add(command("index_rebuild", Mode::Async,
                    params(app_handle(), state<AppState>("appState"), arg<std::string>("projectPath")),
                    index_rebuild));
}

}  // namespace kovra::app

/*
 * Connects the page's calls on conversations, the vault, project memory and artifacts to the
 * modules that do the work. The params of a command stand in the same order as its handler's
 * parameters, so the two must change together. The session list and the searches copy what they
 * need out of with_config and then run outside it; rename_session saves inside it. The memory
 * commands first turn the project path into a key with memory_key, and failures travel back
 * through KOVRA_TRY.
 */
#include "lib/sessions_commands.hpp"

#include <algorithm>

#include "agent_state.hpp"
#include "app/app_state.hpp"
#include "artifacts/center.hpp"
#include "artifacts/files.hpp"
#include "artifacts/store.hpp"
#include "core/text.hpp"
#include "fsx/preview.hpp"
#include "git/roots.hpp"
#include "lib/command.hpp"
#include "lib/config_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/fs_commands.hpp"
#include "local_links.hpp"
#include "sessions/listing.hpp"
#include "sessions/manage.hpp"
#include "vault/db.hpp"
#include "vault/lesson_text.hpp"
#include "vault/memory.hpp"
#include "vault/search.hpp"
#include "vault/session_search.hpp"
#include "vault/sync.hpp"

namespace kovra::app {

namespace {

bool merge_app_sessions(AppState& state) {
  return state.with_config([](Config& c) { return c.settings.mergeAppSessions; });
}

// Sets or clears the user's own title for a session. The change, the save and the answer share one
// with_config call, so the answer shows the config that was just saved.
Result<json::Json> rename_session(AppState& state, const std::string& session_id, const std::string& title) {
  return state.with_config([&](Config& c) -> Result<json::Json> {
    const std::string_view trimmed = core::trim_unicode_space(title);
    // A blank title means no override: "  " trims to nothing and erases the entry, which is
    // harmless when there is none, while " Plan " is stored as "Plan".
    if (trimmed.empty())
      c.titleOverrides.erase(session_id);
    else
      c.titleOverrides[session_id] = std::string(trimmed);
    if (auto saved = save_config(c); !saved) return fail(saved.error());
    return respond_config(c);
  });
}

// A short pass over the projects asked for (registered ones only), then the search.
std::vector<vault::VaultHit> vault_search(AppState& state, vault::VaultState& vault,
                                          const std::optional<std::string>& project, const std::string& query) {
  // The epoch, the paths and the flag are gathered in one with_config call, the epoch first, so
  // its number is no newer than the project list beside it.
  auto snapshot = state.with_config([&](Config& c) {
    vault::ProjectSnapshot s;
    s.epoch = vault.core()->purge_epoch.load();
    // With no project asked for, the registered paths all go in; otherwise only an exact match
    // does. With /a and /b registered, asking for /c leaves the list empty, yet the search below
    // still runs for /c.
    for (const auto& p : c.projects)
      if (!project || p.path == *project) s.projects.push_back(p.path);
    s.include_app = c.settings.mergeAppSessions;
    return s;
  });
  // Runs before the search so that recent messages can be found, with 1500 ms given to the pass.
  // Its outcome is not looked at: the search answers from what the vault holds by then.
  vault::sync_project(*vault, snapshot, std::chrono::milliseconds(1500));
  return vault::search_messages(*vault, project, query, 80);
}

// Compares the path text exactly and resolves nothing, so /work/a/ does not match a registered
// /work/a.
bool is_registered_path(AppState& state, const std::string& path) {
  return state.with_config([&](Config& c) {
    return std::any_of(c.projects.begin(), c.projects.end(), [&](const auto& p) { return p.path == path; });
  });
}

// The memory key of a registered project: the plain text of its main project folder.
Result<std::string> memory_key(AppState& state, const std::string& project) {
  if (!is_registered_path(state, project)) return fail("项目未登记或已移除");
  const auto folder = KOVRA_TRY(git::canonical_work_dir(project));
  // A linked worktree is mapped to its main project, so both share one memory: a worktree /w/fix
  // of /w/app yields the key of /w/app. A path that cannot be resolved or turned into plain text
  // ends the command with that error.
  auto key = KOVRA_TRY(git::path_to_plain_string(git::main_project_of_worktree(folder)));
  // Tested again because the lookups above ran outside with_config and the project may have been
  // removed meanwhile; without this the caller would go on with the key of a project that is gone.
  if (!is_registered_path(state, project)) return fail("项目已移除");
  return key;
}

// The project memory commands run on the main thread: they wait only a moment for the vault lock.
constexpr auto kMain = vault::LockWait::Brief;

}  // namespace

void register_sessions_commands(CommandTable& table) {
  table.add(command("list_sessions", Mode::Async, params(state<AppState>("state"), arg<std::string>("projectPath")),
                    [](AppState& state, const std::string& project) {
                      return sessions::list_session_rows(project, merge_app_sessions(state));
                    }));
  table.add(command("preview_session", Mode::Async,
                    params(arg<std::string>("projectPath"), arg<std::string>("sessionId")),
                    [](const std::string&, const std::string& id) {
                      // The session id alone picks the transcript, and the read is given
                      // kMaxPreviewBytes as its limit.
                      return sessions::read_transcript_steps(id, sessions::kMaxPreviewBytes);
                    }));
  table.add(command(
      "search_sessions", Mode::Async,
      params(state<AppState>("state"), arg<std::optional<std::string>>("projectPath"), arg<std::string>("query")),
      [](AppState& state, const std::optional<std::string>& project, const std::string& query) {
        // A given project is taken as it stands, registered or not; without one the registered
        // paths are used. Paths and flag are copied into the pair, so the search does not run
        // inside with_config.
        auto [projects, merge] = state.with_config([&](Config& c) {
          std::vector<std::string> paths;
          if (project)
            paths.push_back(*project);
          else
            for (const auto& p : c.projects) paths.push_back(p.path);
          return std::pair{paths, c.settings.mergeAppSessions};
        });
        return vault::search_sessions(projects, query, merge);
      }));
  table.add(command("export_session", Mode::Async,
                    params(arg<std::string>("projectPath"), arg<std::string>("sessionId"), arg<std::string>("title"),
                           arg<std::string>("dest")),
                    [](const std::string& project, const std::string& id, const std::string& title,
                       const std::string& dest) { return sessions::export_markdown(project, id, title, dest); }));
  table.add(command("session_meta", Mode::Async, params(arg<std::string>("projectPath"), arg<std::string>("sessionId")),
                    [](const std::string&, const std::string& id) { return sessions::session_meta(id); }));
  table.add(command("delete_session", Mode::Async,
                    params(state<AppState>("state"), state<agent_state::AgentStateStore>("agentState"),
                           arg<std::string>("projectPath"), arg<std::string>("sessionId")),
                    [](AppState& state, agent_state::AgentStateStore& agents, const std::string& project,
                       const std::string& id) { return sessions::delete_session(state, agents, project, id); }));
  table.add(command("compact_sessions", Mode::Async, params(state<AppState>("state")),
                    [](AppState& state) { return sessions::compact_sessions(state); }));
  table.add(command("rename_session", Mode::Sync,
                    params(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("title")),
                    rename_session));
  // Async because the handler syncs before it searches, with up to 1500 ms for the pass, which is
  // too long a wait for the main thread.
  table.add(command("vault_search", Mode::Async,
                    params(state<AppState>("state"), state<vault::VaultState>("vault"),
                           arg<std::optional<std::string>>("projectPath"), arg<std::string>("query")),
                    vault_search));
  // On the main thread: never waits for the vault lock (a pass may hold it).
  table.add(command("vault_stats", Mode::Sync, params(state<vault::VaultState>("vault")), [](vault::VaultState& vault) {
    // The page tells the two numbers apart by position only: 12 files with 3400 messages give
    // [12,3400], so the order must stay.
    auto [files, messages] = vault::stats(*vault);
    return json::Json::array({files, messages});
  }));
  table.add(command("project_memory_list", Mode::Sync,
                    params(state<AppState>("state"), state<vault::VaultState>("vault"), arg<std::string>("projectPath"),
                           arg<std::string>("query")),
                    [](AppState& state, vault::VaultState& vault, const std::string& project,
                       const std::string& query) -> Result<std::vector<vault::MemoryEntry>> {
                      const auto key = KOVRA_TRY(memory_key(state, project));
                      return vault::list_memory(*vault, key, query, kMain);
                    }));
  table.add(command("project_memory_decide", Mode::Sync,
                    params(state<AppState>("state"), state<vault::VaultState>("vault"), arg<std::string>("projectPath"),
                           arg<std::string>("id"), arg<std::optional<std::string>>("lesson")),
                    [](AppState& state, vault::VaultState& vault, const std::string& project, const std::string& id,
                       const std::optional<std::string>& lesson) -> Result<bool> {
                      // A lesson text that is sent is checked before the key is looked up, so a
                      // refused one ends the command with nothing decided. Leaving it out skips
                      // the check and passes an empty optional on; an empty string is still
                      // checked.
                      if (lesson) KOVRA_TRY(vault::check_lesson_text(*lesson));
                      const auto key = KOVRA_TRY(memory_key(state, project));
                      return vault::decide_candidate(*vault, key, id, lesson, kMain);
                    }));
  table.add(command(
      "project_memory_delete", Mode::Sync,
      params(state<AppState>("state"), state<vault::VaultState>("vault"), arg<std::string>("projectPath"),
             arg<std::string>("lesson")),
      [](AppState& state, vault::VaultState& vault, const std::string& project, const std::string& lesson) -> Status {
        const auto key = KOVRA_TRY(memory_key(state, project));
        return vault::delete_lesson(*vault, key, lesson, kMain);
      }));
  table.add(command(
      "project_memory_mark", Mode::Sync,
      params(state<AppState>("state"), state<vault::VaultState>("vault"), arg<std::string>("projectPath"),
             arg<std::string>("text")),
      [](AppState& state, vault::VaultState& vault, const std::string& project, const std::string& text) -> Status {
        // Read before anything else, so the number given to mark_text dates from the start of the
        // command. Read after the path lookups, it would already include a change made while they
        // ran.
        const uint64_t generation = vault::memory_generation.load();
        KOVRA_TRY(vault::check_lesson_text(text));
        const auto key = KOVRA_TRY(memory_key(state, project));
        return vault::mark_text(*vault, generation, key, text, kMain);
      }));
  table.add(command("artifact_refresh", Mode::Async, params(state<AppState>("state"), arg<bool>("scratch")),
                    artifacts::artifact_refresh));
  // Takes no arguments, so it cannot name a particular refresh to stop.
  table.add(command("artifact_cancel", Mode::Sync, params(), [] { artifacts::artifact_cancel(); }));
  table.add(command(
      "artifact_search", Mode::Async, params(state<AppState>("state"), args_of<artifacts::SearchFilter>()),
      [](AppState& state, const artifacts::SearchFilter& filter) -> Result<std::vector<artifacts::ArtifactRow>> {
        // Opened for this one call; if that fails, the command ends before the session map is
        // built. The connection is a local and stays open until the search has returned.
        auto db = KOVRA_TRY(artifacts::open_db());
        return artifacts::search(db, artifacts::session_map(state), filter);
      }));
  table.add(command("artifact_open", Mode::Async,
                    params(state<AppState>("state"), arg<int64_t>("id"), arg<artifacts::Target>("target")),
                    [](AppState& state, int64_t id, const artifacts::Target& target) -> Result<json::Json> {
                      auto db = KOVRA_TRY(artifacts::open_db());
                      return artifacts::open(db, artifacts::session_map(state), id, target);
                    }));
  table.add(command(
      "artifact_favorite", Mode::Async,
      params(state<AppState>("state"), arg<int64_t>("id"), arg<artifacts::Target>("target"), arg<bool>("favorite")),
      [](AppState& state, int64_t id, const artifacts::Target& target, bool favorite) -> Status {
        auto db = KOVRA_TRY(artifacts::open_db());
        return artifacts::set_favorite(db, artifacts::session_map(state), id, target, favorite);
      }));
  table.add(command("artifact_action", Mode::Async,
                    params(app_handle(), state<AppState>("state"), arg<int64_t>("id"), arg<artifacts::Target>("target"),
                           arg<artifacts::ArtifactAction>("action"), arg<std::optional<std::string>>("path")),
                    [](App& app, AppState& state, int64_t id, const artifacts::Target& target,
                       artifacts::ArtifactAction action, const std::optional<std::string>& path) -> Result<json::Json> {
                      auto db = KOVRA_TRY(artifacts::open_db());
                      // The action gets its file manager and clipboard through these callbacks, so
                      // the artifact code needs no App of its own. The copy callback holds app by
                      // reference, so the services must not outlive it.
                      artifacts::ActionServices services;
                      services.reveal = [](const std::string& p) { return local_links::reveal_in_file_manager(p); };
                      services.copy = [&app](const std::string& p) {
                        return write_clipboard(app.desktop(), p, nullptr);
                      };
                      return artifacts::action(db, artifacts::session_map(state), id, target, action, path, services);
                    }));
  table.add(
      command("artifacts_list", Mode::Async, params(state<AppState>("state"), arg<std::string>("sessionId")),
              [](AppState& state, const std::string& id) { return artifacts::list_session_artifacts(state, id); }));
  table.add(
      command("artifacts_read", Mode::Async,
              params(state<AppState>("state"), arg<std::string>("path"), arg<std::string>("sessionId")),
              [](AppState& state, const std::string& path, const std::string& id) -> Result<fsx::FileContentPreview> {
                // The reader below is given Root::any(), so the choice of file rests on this step:
                // the page's path is resolved together with the session id, and a failure ends the
                // command before anything is read. Keep it ahead of the read.
                auto file = KOVRA_TRY(artifacts::session_artifact_path(state, id, path));
                return fsx::read_file_preview(fsx::Root::any(), core::utf8_lossy(file.native()));
              }));
}

}  // namespace kovra::app

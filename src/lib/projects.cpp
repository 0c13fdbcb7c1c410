#include "lib/projects.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/project_services.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "scheduler/events.hpp"
#include "scheduler/store.hpp"
#include "vault/purge.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

namespace {

const ProjectServices& services(App& app) {
  static const ProjectServices none;
  const auto* s = app.try_state<ProjectServices>();
  return s ? *s : none;
}

std::optional<std::string> main_project_of(App& app, const std::string& folder) {
  const auto& s = services(app);
  return s.main_project_of ? s.main_project_of(folder) : std::nullopt;
}

bool registered(const Config& config, const std::string& folder) {
  return std::any_of(config.projects.begin(), config.projects.end(),
                     [&](const ProjectEntry& p) { return p.path == folder; });
}

std::vector<std::string> project_paths(const Config& config) {
  std::vector<std::string> paths;
  for (const auto& p : config.projects) paths.push_back(p.path);
  return paths;
}

// The scheduled work of a folder, inside an immediate transaction the caller
// holds: refused while one of its runs is running, else deleted.
Status clear_scheduled_work(core::sqlite::Database& db, const std::string& folder) {
  // A run row whose data is not JSON belongs to the folder through its task.
  constexpr std::string_view kOfFolder =
      "CASE WHEN json_valid(data) THEN json_extract(data,'$.projectPath')=?1 "
      "ELSE task IN (SELECT id FROM tasks WHERE project=?1) END";
  auto running =
      KOVRA_TRY(db.prepare(fmt::format("SELECT EXISTS(SELECT 1 FROM runs WHERE status='running' AND {})", kOfFolder)));
  KOVRA_TRY(running.bind(1, folder));
  KOVRA_TRY(running.step());
  if (KOVRA_TRY(running.column_int64(0)) != 0) return fail("请先在任务中心取消运行中的任务，或等任务结束后再移除项目");
  for (const std::string& sql :
       {fmt::format("DELETE FROM runs WHERE {}", kOfFolder), std::string("DELETE FROM tasks WHERE project=?1")}) {
    auto del = KOVRA_TRY(db.prepare(sql));
    KOVRA_TRY(del.bind(1, folder));
    KOVRA_TRY(del.step());
  }
  return {};
}

// A folder rebuilt from its components: separators unified, empty and "."
// parts dropped.
std::optional<std::string> rebuilt_absolute(const std::string& folder) {
  if (!core::is_valid_utf8(folder)) return std::nullopt;
  std::string unified = folder;
  std::replace(unified.begin(), unified.end(), '\\', '/');
  if (unified.starts_with("//?/")) unified.erase(0, 4);
  if (!fs::path(unified).is_absolute()) return std::nullopt;
  std::string out;
  size_t i = 0;
  while (i <= unified.size()) {
    size_t j = unified.find('/', i);
    if (j == std::string::npos) j = unified.size();
    std::string part = unified.substr(i, j - i);
    if (!part.empty() && part != ".") out += "/" + part;
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string canonical_folder_text(std::string_view text, const fs::path& base) {
  std::string_view s = core::trim_unicode_space(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  std::string out(s);
  std::error_code ec;
  if (!out.empty() && !base.empty() && fs::path(out).is_relative()) out = (base / out).string();
  if (!out.empty()) {
    fs::path canonical = fs::canonical(fs::path(out), ec);
    if (!ec) out = canonical.string();
  }
  if (out.starts_with("\\\\?\\")) out.erase(0, 4);
  return out;
}

Result<AddedProject> add_project(App& app, std::string_view folder, bool announce) {
  // 1-3. The canonical folder, which must be a directory, and its name.
  const std::string path = canonical_folder_text(folder);
  std::error_code ec;
  if (path.empty() || !fs::is_directory(fs::path(path), ec)) return fail(fmt::format("目录不存在: {}", path));
  std::string name = fs::path(path).filename().string();
  if (name.empty()) name = path;

  // 4. git runs before any lock is taken.
  const std::optional<std::string> main_project = main_project_of(app, path);

  // 5-10. Under the configuration lock: a registered folder is not new; a
  // pending clean-up refuses it; otherwise a copy is saved, then swapped in.
  const auto& s = services(app);
  bool index_enabled = false, merge_app_sessions = false;
  uint64_t vault_removals = 0;
  auto added = app.try_state<AppState>()->with_config([&](Config& current) -> Result<AddedProject> {
    if (registered(current, path)) return AddedProject{path, name, false};
    bool pending = current.pendingCleanup.contains(path);
    if (main_project)
      for (const auto& [_, root] : current.pendingCleanup) pending = pending || root == *main_project;
    if (pending) return fail("上次移除的本地数据尚未清理完毕，请重启客户端后重试");
    Config next = current;
    if (main_project) next.memoryRoots[path] = *main_project;
    next.projects.push_back(ProjectEntry{path, name, std::nullopt, false});
    KOVRA_TRY(save_config(next));
    current = std::move(next);
    index_enabled = current.settings.indexEnabled;
    merge_app_sessions = current.settings.mergeAppSessions;
    // With the folder: a removal after this point must stop the first sync.
    if (s.vault_removals) vault_removals = s.vault_removals();
    return AddedProject{path, name, true};
  });
  if (!added || !added->isNew) return added;
  if (announce && s.phone_list_changed) s.phone_list_changed();

  // 11-12. The new project's index and a first, bounded vault sync.
  if (index_enabled) {
    if (s.register_index_mcp) (void)s.register_index_mcp(path);
    if (s.submit_scan) s.submit_scan(path, false);
  }
  if (s.vault_sync) {
    std::thread([sync = s.vault_sync, path, merge_app_sessions, vault_removals] {
      sync({path}, merge_app_sessions, vault_removals, std::chrono::milliseconds(5000));
    }).detach();
  }
  return added;
}

std::optional<std::string> memory_root_of(App& app, const std::string& folder, const Config& snapshot) {
  if (auto main = main_project_of(app, folder)) return main;
  if (auto it = snapshot.memoryRoots.find(folder); it != snapshot.memoryRoots.end()) return it->second;
  return rebuilt_absolute(folder);
}

Result<Config> remove_project(App& app, const std::string& folder) {
  auto* state = app.try_state<AppState>();
  // 1-2. The snapshot.
  const Config snapshot = state->config_copy();
  if (!registered(snapshot, folder)) return fail("该项目已移除");

  // 3. The memory root, none when another project shares it (git, no lock).
  std::optional<std::string> root = memory_root_of(app, folder, snapshot);
  if (root) {
    for (const auto& other : snapshot.projects) {
      if (other.path == folder) continue;
      if (memory_root_of(app, other.path, snapshot) == root) {
        root.reset();
        break;
      }
    }
  }

  // 4-11. The scheduler transaction around the save.
  Status removed = [&]() -> Status {
    auto db = KOVRA_TRY(scheduler::scheduler_store_open());
    KOVRA_TRY(db.exec("BEGIN IMMEDIATE"));
    auto work = [&]() -> Status {
      KOVRA_TRY(clear_scheduled_work(db, folder));
      KOVRA_TRY(state->with_config([&](Config& current) -> Status {
        if (project_paths(current) != project_paths(snapshot) || current.memoryRoots != snapshot.memoryRoots)
          return fail("项目列表已变化，请重新确认移除");
        Config next = current;
        std::erase_if(next.projects, [&](const ProjectEntry& p) { return p.path == folder; });
        next.memoryRoots.erase(folder);
        next.pendingCleanup[folder] = root;
        KOVRA_TRY(save_config(next));
        current = std::move(next);
        return {};
      }));
      return db.exec("COMMIT");
    }();
    if (!work) (void)db.exec("ROLLBACK");
    return work;
  }();

  // 12. A failure before the save ends the removal; one after it (the commit)
  // leaves the clean-up for the next start.
  bool purge = true;
  if (!removed) {
    const bool saved = state->with_config([&](Config& c) { return c.pendingCleanup.contains(folder); });
    if (!saved) return fail(removed.error());
    purge = false;
  } else {
    // The folder's tasks and runs are gone: the views that list them reload.
    scheduler::emit_changed(app);
  }
  const auto& s = services(app);
  if (s.phone_list_changed) s.phone_list_changed();

  // 13. The stored data; a failure keeps the entry for the retry at start-up.
  if (purge && !vault::purge_project(app, folder))
    std::fputs("已保留项目清理记录，客户端下次启动时重试\n", stderr);

  // 14-16. Index entry, pool and indexer; failures ignored.
  (void)remove_index_mcp_entry(app, folder);
  if (s.evict_mcp_pool) s.evict_mcp_pool(folder);
  if (s.submit_remove) s.submit_remove(folder);

  // 17.
  return state->config_copy();
}

Status remove_index_mcp_entry(App& app, const std::string& folder) {
  std::error_code ec;
  if (!fs::exists(fs::path(folder) / ".agents" / "mcp_config.json", ec)) return {};
  const auto& s = services(app);
  return s.remove_index_mcp ? s.remove_index_mcp(folder) : Status{};
}

void start_project_pass(App& app) {
  auto* state = app.try_state<AppState>();
  // 1. The folders without a memory root.
  std::vector<std::string> missing = state->with_config([](Config& c) {
    std::vector<std::string> out;
    for (const auto& p : c.projects)
      if (!c.memoryRoots.contains(p.path)) out.push_back(p.path);
    return out;
  });
  if (missing.empty()) return;

  // 2. git, without a lock.
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& folder : missing)
    if (auto main = main_project_of(app, folder)) found.emplace_back(folder, *main);

  // 3-4. Only entries still missing; saved only when something changed.
  state->with_config([&](Config& current) {
    Config next = current;
    for (const auto& [folder, main] : found)
      if (registered(next, folder) && !next.memoryRoots.contains(folder)) next.memoryRoots[folder] = main;
    if (next.memoryRoots != current.memoryRoots && save_config(next)) current = std::move(next);
  });
}

void retry_pending_cleanups(App& app) {
  auto* state = app.try_state<AppState>();
  std::vector<std::string> folders = state->with_config([](Config& c) {
    std::vector<std::string> out;
    for (const auto& [folder, _] : c.pendingCleanup) out.push_back(folder);
    return out;
  });
  for (const auto& folder : folders) {
    Status done = [&]() -> Status {
      auto db = KOVRA_TRY(scheduler::scheduler_store_open());
      KOVRA_TRY(db.exec("BEGIN IMMEDIATE"));
      Status cleared = clear_scheduled_work(db, folder);
      if (cleared) cleared = db.exec("COMMIT");
      if (!cleared) {
        (void)db.exec("ROLLBACK");
        return cleared;
      }
      return vault::purge_project(app, folder);
    }();
    if (!done) std::fputs("项目清理尚未完成，保留记录供下次启动重试\n", stderr);
  }
}

}  // namespace kovra::app

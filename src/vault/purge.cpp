/*
 * Clears what is stored for a removed folder in an order that lets a failed clean-up be repeated.
 * purge_project works inside with_config: it looks up the pending entry, has purge_stores do the
 * deleting and takes the entry out last. purge_vault works under core.mu: the engineering memory
 * goes in one transaction, then the folder gets a new number in core.removed, then its rows are
 * deleted.
 */
#include "vault/purge.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/project_services.hpp"

namespace kovra::vault {

Status purge_project(app::App& app, const std::string& folder) {
  auto* state = app.try_state<app::AppState>();
  const auto* services = app.try_state<app::ProjectServices>();
  return state->with_config([&](app::Config& current) -> Status {
    auto entry = current.pendingCleanup.find(folder);
    // No entry means nothing is left to clean, so a repeated call succeeds without touching the
    // stores.
    if (entry == current.pendingCleanup.end()) return {};
    const auto& projects = current.projects;
    if (std::any_of(projects.begin(), projects.end(), [&](const auto& p) { return p.path == folder; }))
      return fail("项目仍在使用");

    // The engineering memory goes only when no registered project still uses its root.
    std::optional<std::string> memory_key = entry->second;
    if (memory_key) {
      for (const auto& [_, root] : current.memoryRoots)
        if (root == *memory_key) memory_key.reset();
    }
    if (services && services->purge_stores) KOVRA_TRY(services->purge_stores(folder, memory_key));

    // The copy is saved before it replaces `current`, so a failed save leaves the entry there.
    app::Config next = current;
    next.pendingCleanup.erase(folder);
    KOVRA_TRY(app::save_config(next));
    current = std::move(next);
    return {};
  });
}

Status purge_vault(VaultCore& core, const std::string& folder, const std::optional<std::string>& memory_key) {
  std::lock_guard lock(core.mu);
  if (memory_key) {
    if (!core.db) return fail("会话库不可用");
    auto& db = *core.db;
    auto tx = KOVRA_TRY(core::sqlite::Transaction::begin(db));
    const uint64_t generation = ++memory_generation;
    for (const char* sql : {"INSERT OR REPLACE INTO memory_removals(project,generation) VALUES(?1,?2)",
                            "DELETE FROM engineering_candidates WHERE project=?1",
                            "DELETE FROM engineering_lessons WHERE project=?1"}) {
      auto st = KOVRA_TRY(db.prepare(sql));
      KOVRA_TRY(st.bind(1, std::string_view(*memory_key)));
      // Only the first statement has ?2; SQLite refuses to bind a parameter number that a
      // statement lacks.
      if (st.handle() && std::string_view(sql).find("?2") != std::string_view::npos)
        KOVRA_TRY(st.bind(2, static_cast<int64_t>(generation)));
      KOVRA_TRY(st.step());
    }
    KOVRA_TRY(tx.commit());
  }
  // sync_project skips a folder whose number is above its snapshot's epoch: with 5 stored here, a
  // snapshot of epoch 4 passes it over and one of epoch 5 does not.
  core.removed[folder] = ++core.purge_epoch;
  if (!core.db) return {};
  for (const char* sql : {"DELETE FROM vault_fts WHERE project = ?1", "DELETE FROM vault_sessions WHERE project = ?1",
                          "DELETE FROM vault_files WHERE project = ?1"}) {
    if (auto st = core.db->prepare(sql)) {
      (void)st->bind(1, std::string_view(folder));
      (void)st->step();
    }
  }
  refresh_counts(core);
  return {};
}

}  // namespace kovra::vault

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

    app::Config next = current;
    next.pendingCleanup.erase(folder);
    KOVRA_TRY(app::save_config(next));
    current = std::move(next);
    return {};
  });
}

}  // namespace kovra::vault

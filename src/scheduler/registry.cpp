/*
 * Looks the path up in the app's state; without that state the project counts as removed.
 */
#include "scheduler/registry.hpp"

#include "app/app_state.hpp"
#include "summary.hpp"

namespace kovra::scheduler {

Status require_registered_project(app::App& app, std::string_view project_path) {
  auto* state = app.try_state<app::AppState>();
  if (!state || !summary::project_registered(*state, project_path)) return fail("项目已移除");
  return {};
}

}  // namespace kovra::scheduler

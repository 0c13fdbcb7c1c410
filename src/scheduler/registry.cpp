#include "scheduler/registry.hpp"

#include "app/app_state.hpp"

namespace kovra::scheduler {

Status require_registered_project(app::App& app, std::string_view project_path) {
  auto* state = app.try_state<app::AppState>();
  const bool found = state && state->with_config([&](app::Config& c) {
    for (const auto& p : c.projects)
      if (p.path == project_path) return true;
    return false;
  });
  if (!found) return fail("项目已移除");
  return {};
}

}  // namespace kovra::scheduler

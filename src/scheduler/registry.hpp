// Whether a scheduled task's project is still registered.
#pragma once

#include <string_view>

#include "app/app.hpp"
#include "core/result.hpp"

namespace kovra::scheduler {

// "项目已移除" unless a registered project has exactly this path (bytes compared).
Status require_registered_project(app::App& app, std::string_view project_path);

}  // namespace kovra::scheduler

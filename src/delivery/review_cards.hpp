// The review inbox's cards of a project, each rejected delivery card with the
// revision task it started.
#pragma once

#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "core/result.hpp"
#include "review/store.hpp"

namespace kovra::delivery {

// The project's cards, newest first; a rejected delivery card carries the
// revision task dispatched for it, if any.
Result<std::vector<review::ReviewCard>> review_list(app::AppState& state, std::string_view project_path);

}  // namespace kovra::delivery

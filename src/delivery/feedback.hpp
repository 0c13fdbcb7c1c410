// The feedback a finished delivery leaves with its review episode: the
// failure's own words, so that repeated failures cluster on what failed.
#pragma once

#include <string>

#include "delivery/record.hpp"

namespace kovra::delivery {

// For a paused task its detail without the run's lead lines (blocking
// findings as their titles, one a line), guarded. Empty for any other stage
// and for a text the guard refuses or replaces, so that unrelated stops never
// share one cluster.
std::string episode_feedback(const Task& task);

}  // namespace kovra::delivery

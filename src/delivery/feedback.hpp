// The feedback a finished delivery leaves with its review episode: the
// failure's own words, so that repeated failures cluster on what failed.
#pragma once

#include <string>

#include "delivery/record.hpp"

namespace kovra::delivery {

// For a paused task its detail without the run's lead lines (blocking
// findings as their titles, one a line), guarded line by line: a line that
// looks sensitive is left out, and the text ends after the last whole line
// within the guard's 2000 characters. Empty for any other stage and when the
// first line does not pass the guard as it is, so that unrelated stops never
// share one cluster.
std::string episode_feedback(const Task& task);

}  // namespace kovra::delivery

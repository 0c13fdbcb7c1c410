// The lessons an engineering batch supports, derived from its approval and
// its two results, for saving straight into the project memory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engineering/state.hpp"
#include "vault/memory_tools.hpp"

namespace kovra::engineering::memory {

// The derived list of a tab's batch (empty without one), numbered from 0.
std::vector<vault::CandidateLesson> batch_lessons(const EngineeringTab& tab);

}  // namespace kovra::engineering::memory

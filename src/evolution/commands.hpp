// The user's decisions in the evolution loop: apply or dismiss a rule
// proposal, roll an asset back to a stored version, promote an evaluated
// candidate.
#pragma once

#include <string_view>

#include "app/app_state.hpp"
#include "core/result.hpp"
#include "evolution/evaluate.hpp"
#include "evolution/store.hpp"

namespace kovra::evolution {

Result<AssetVersion> apply_proposal(app::AppState& state, std::string_view project_path, std::string_view id);

Status dismiss_proposal(app::AppState& state, std::string_view project_path, std::string_view id);

Result<AssetVersion> rollback_version(app::AppState& state, std::string_view project_path,
                                      std::string_view version_id);

// Writes a candidate only when this very text passed the gate for this
// project and asset in this process.
Result<AssetVersion> promote_l2_candidate(app::AppState& state, const PassedCandidates& passed,
                                          std::string_view project_path, std::string_view target,
                                          std::string_view content, std::string_view note);

}  // namespace kovra::evolution

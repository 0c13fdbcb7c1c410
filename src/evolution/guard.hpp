// The evolution overview of one project and its degradation guard: pass
// rates before and after the newest applied change, with a rollback target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace kovra::evolution {

struct EpisodeOutcome {
  std::string stage;
  std::optional<std::string> human_verdict;
  std::int64_t created_at = 0;
};

// Every episode of the project, oldest first; unreadable rows left out.
Result<std::vector<EpisodeOutcome>> read_episode_outcomes(core::sqlite::Database& db, std::string_view key);

// The percentage of a fraction with one decimal (halves away from zero).
double percent(double fraction);

// Approved among the decided (a verdict, or a failed run without one).
std::optional<double> pass_rate(const std::vector<EpisodeOutcome>& episodes);

// The newest run of rejected or failed episodes.
std::uint32_t consecutive_bad(const std::vector<EpisodeOutcome>& episodes);

// `evolution_overview`.
Result<json::Json> guard_overview(app::AppState& state, std::string_view project_path);

}  // namespace kovra::evolution

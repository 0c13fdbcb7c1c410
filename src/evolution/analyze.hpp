// Rule proposals from repeated failures: the project's newest review
// episodes grouped by a normalised text key, and every group that recurs
// often enough proposed as a new section of the project rule file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace kovra::evolution {

// The project rule file every rule proposal targets.
inline constexpr std::string_view kLearnedRules = ".kovra/rules/rsi-learned.md";

struct EpisodeTrace {
  std::string id;
  std::string stage;
  std::string feedback;
  std::optional<std::string> human_verdict;
  std::optional<std::string> reason;
};

// review.sqlite of the data folder when it is there and opens; never created.
std::optional<core::sqlite::Database> open_episode_store();

// The project's newest 300 episodes, newest first.
Result<std::vector<EpisodeTrace>> read_recent_episodes(core::sqlite::Database& db, std::string_view key);

// The first non-blank line, trimmed, its white space runs made one blank,
// cut to 48 characters; empty when there is no such line.
std::string derive_cluster_key(std::string_view text);

// A "paused", "failed" or "interrupted" run.
bool failed_stage(std::string_view stage);

// `evolution_analyze`: the number of proposals inserted.
Result<int> evolution_analyze(app::AppState& state, std::string_view project_path);

}  // namespace kovra::evolution

// The review inbox: a project's cards with their verdicts, a decision on one
// card, feedback on a session, and a gateway summary of one card.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "review/store.hpp"

namespace kovra::review {

// Every card of the project, the most recently inserted episode first; a
// decided card with a reason gets the line "审核意见 · {reason}".
Result<std::vector<ReviewCard>> list_cards(core::sqlite::Database& store, std::string_view project_key);

// The cards of a registered project (list_cards of its key).
Result<std::vector<ReviewCard>> project_cards(app::AppState& state, std::string_view project_path);

// Approves or rejects an undecided card of the project.
Status review_decide(app::AppState& state, std::string_view project_path, std::string_view id,
                     std::string_view verdict, const std::optional<std::string>& reason);

// Stores the user's feedback on a session of the project as an episode.
Status review_feedback(app::AppState& state, std::string_view project_path, std::string_view session_id,
                       std::string_view text);

// The lines sent to the gateway for a card, joined by line feeds: title,
// summary and evidence without the task-id and commit lines, each guarded.
Result<std::string> summary_material(const ReviewCard& card);

// The gateway's summary of one card (blocks up to 12 s).
Result<std::string> review_summarize(app::App& app, std::string_view project_path, std::string_view id);

}  // namespace kovra::review

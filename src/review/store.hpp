// review.sqlite in the data folder: the episodes that finished work leaves
// and one review card per episode, and the guards every review operation
// applies before touching it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace kovra::review {

struct ReviewCard {
  std::string id;
  std::string title;
  std::string summary;
  std::string status = "pending";
  std::vector<std::string> evidence{};
  std::optional<std::string> sessionId{};
  std::optional<std::string> revisionTask{};

  static constexpr std::string_view json_name = "struct ReviewCard";
  static constexpr auto json_fields() {
    using json::field;
    using json::required;
    return std::tuple{required("id", &ReviewCard::id),
                      required("title", &ReviewCard::title),
                      required("summary", &ReviewCard::summary),
                      required("status", &ReviewCard::status),
                      required("evidence", &ReviewCard::evidence),
                      field("sessionId", &ReviewCard::sessionId).unless_empty(),
                      field("revisionTask", &ReviewCard::revisionTask).unless_empty()};
  }
};

// Given by the auto-delivery finish: the episode is a delivery. `feedback` is
// the guarded failure text of a run that stopped, else empty.
struct EpisodeOrigin {
  std::string taskId;
  std::string stage;
  std::string feedback{};
};

// What the guard puts in place of a text that looks sensitive.
inline constexpr std::string_view kRedacted = "[已脱敏]";

// The SHA-256 of the canonical folder of a registered project.
Result<std::string> resolve_project_key(app::AppState& state, std::string_view project_path);

// The longest text the guard passes, in characters.
inline constexpr std::size_t kMaxGuardedChars = 2000;

// The trimmed text, or kRedacted; fails only for more than 2000 characters.
Result<std::string> check_sensitive_text(std::string_view text);

// How guard_lines treats a line that looks sensitive or does not fit.
struct LineGuard {
  // Left out instead of becoming kRedacted.
  bool leave_out_sensitive = false;
  // The text ends after the last whole line that keeps it within
  // kMaxGuardedChars, instead of failing on a line over that.
  bool cut_at_limit = false;
};

// Each line through check_sensitive_text, joined by line feeds. A label
// that a credential word and ":" or "=" end ("password:") takes the next
// non-empty line with it: that line counts as sensitive too.
Result<std::string> guard_lines(std::span<const std::string_view> lines, LineGuard guard);

// The id is a well-formed session id and a top-level conversation of the project.
bool session_id_known(std::string_view project_path, std::string_view session_id);

// A connection to review.sqlite (foreign keys on, tables created).
Result<core::sqlite::Database> open_store();

// The episode and its card, in one transaction.
Status insert_episode(core::sqlite::Database& store, std::string_view project_key, const ReviewCard& card,
                      const std::optional<EpisodeOrigin>& origin);

}  // namespace kovra::review

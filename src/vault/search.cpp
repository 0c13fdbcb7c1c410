/*
 * Answers message searches from the vault database under core.mu. A trimmed query of three
 * characters or more goes to ranked_hits first and to the ranked statement only if that gives no
 * answer; a shorter one runs the LIKE scan. Rows of either statement become hits through hit_of,
 * and one batch lookup then sets their `resumable`.
 */
#include "vault/search.hpp"

#include <algorithm>

#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "sessions/data.hpp"
#include "vault/phrase_search.hpp"

namespace kovra::vault {

namespace {

// A match at character 100 gives an excerpt from character 60; where LIKE matches only in another
// letter case, instr gives 0 and the excerpt starts at character 1. ?1 is not used, but SQLite
// numbers parameters up to the highest one, so the bind shared with the ranked statement still
// succeeds.
constexpr const char* kLike =
    "SELECT f.project, f.session_id, f.ts_ms, f.role, "
    "substr(f.text, max(1, instr(f.text, ?4) - 40), 120) AS snip, "
    "s.title, s.mtime_ms, f.rowid AS rank "
    "FROM vault_fts f "
    "LEFT JOIN vault_sessions s ON s.project = f.project AND s.session_id = f.session_id "
    "WHERE f.text LIKE ?5 ESCAPE '\\' "
    "AND (?2 IS NULL OR f.project = ?2) "
    "ORDER BY f.ts_ms DESC "
    "LIMIT ?3";

}  // namespace

std::string like_pattern(std::string_view trimmed) {
  return "%" + core::sqlite::escape_like(trimmed) + "%";
}

std::vector<VaultHit> search_messages(VaultCore& core, const std::optional<std::string>& project,
                                      std::string_view query, int64_t limit) {
  std::vector<VaultHit> hits;
  std::lock_guard lock(core.mu);
  if (!core.db) return hits;
  auto& db = *core.db;
  const std::string_view trimmed = core::trim_unicode_space(query);
  if (trimmed.empty()) return hits;
  const bool ranked = core::char_count(trimmed) >= 3;
  const std::string phrase = core::sqlite::double_quoted(trimmed), pattern = like_pattern(trimmed);
  std::optional<std::vector<VaultHit>> found;
  if (ranked) found = ranked_hits(core, project, trimmed, limit);
  // An empty vector is an answer too and is returned as it is; ranked_hits has already set
  // `resumable`.
  if (found) return std::move(*found);
  auto st = db.prepare(ranked ? kRankedStatement : kLike);
  if (!st) return hits;
  bool bound = static_cast<bool>(st->bind(1, std::string_view(phrase))) &&
               static_cast<bool>(project ? st->bind(2, std::string_view(*project)) : st->bind(2, nullptr)) &&
               static_cast<bool>(st->bind(3, limit));
  if (!ranked) bound = bound && st->bind(4, std::string_view(trimmed)) && st->bind(5, std::string_view(pattern));
  if (!bound) return hits;
  for (;;) {
    auto step = st->step();
    if (!step || *step == core::sqlite::Statement::Step::done) break;
    if (auto h = hit_of(*st)) hits.push_back(std::move(*h));
  }
  mark_resumable(hits);
  return hits;
}

void mark_resumable(std::span<VaultHit> hits) {
  mark_resumable(hits, sessions::ConversationFiles());
}

void mark_resumable(std::span<VaultHit> hits, const sessions::ConversationFiles& files) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.sessionId);
  std::sort(ids.begin(), ids.end());
  // Each id is looked up once: hits of sessions b, a, b leave the ids a, b, and the third hit
  // reads flag 1.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::vector<bool> held = files.exist(ids);
  for (auto& h : hits)
    h.resumable = held[static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), h.sessionId) - ids.begin())];
}

json::Json hits_to_json(const std::vector<VaultHit>& hits) {
  return json::write(hits, json::Context{}).value_or(json::Json::array());
}

std::pair<int64_t, int64_t> stats(VaultCore& core) {
  // sync_project holds this lock for a whole pass; rather than wait for it, the counters are then
  // read as they stand.
  std::unique_lock lock(core.mu, std::try_to_lock);
  if (lock.owns_lock()) refresh_counts(core);
  if (!core.db) return {0, 0};
  return {core.files.load(), core.messages.load()};
}

}  // namespace kovra::vault

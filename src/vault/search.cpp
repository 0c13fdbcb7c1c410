#include "vault/search.hpp"

#include "core/text.hpp"
#include "sessions/data.hpp"

namespace kovra::vault {

namespace {

constexpr const char* kRanked =
    "SELECT f.project, f.session_id, f.ts_ms, f.role, "
    "snippet(vault_fts, 4, '<b>', '</b>', '…', 28) AS snip, "
    "s.title, s.mtime_ms, bm25(vault_fts) AS rank "
    "FROM vault_fts f "
    "LEFT JOIN vault_sessions s ON s.project = f.project AND s.session_id = f.session_id "
    "WHERE vault_fts MATCH ?1 "
    "AND (?2 IS NULL OR f.project = ?2) "
    "ORDER BY rank "
    "LIMIT ?3";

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

std::string fts_phrase(std::string_view trimmed) {
  std::string out = "\"";
  for (char c : trimmed) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string like_pattern(std::string_view trimmed) {
  std::string out = "%";
  for (char c : trimmed) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

std::vector<VaultHit> search_messages(VaultCore& core, const std::optional<std::string>& project,
                                      std::string_view query, int64_t limit) {
  std::vector<VaultHit> hits;
  std::lock_guard lock(core.mu);
  if (!core.db) return hits;
  const std::string_view trimmed = core::trim_unicode_space(query);
  if (trimmed.empty()) return hits;
  const bool ranked = core::char_count(trimmed) >= 3;
  auto st = core.db->prepare(ranked ? kRanked : kLike);
  if (!st) return hits;
  const std::string phrase = fts_phrase(trimmed), pattern = like_pattern(trimmed);
  bool bound = static_cast<bool>(st->bind(1, std::string_view(phrase))) &&
               static_cast<bool>(project ? st->bind(2, std::string_view(*project)) : st->bind(2, nullptr)) &&
               static_cast<bool>(st->bind(3, limit));
  if (!ranked) bound = bound && st->bind(4, std::string_view(trimmed)) && st->bind(5, std::string_view(pattern));
  if (!bound) return hits;
  for (;;) {
    auto step = st->step();
    if (!step || *step == core::sqlite::Statement::Step::done) break;
    auto p = st->column_text(0), s = st->column_text(1), r = st->column_text(3), snip = st->column_text(4);
    auto ts = st->column_int64(2);
    if (!p || !s || !r || !snip || !ts) continue;
    VaultHit h;
    h.projectPath = std::move(*p);
    h.sessionId = std::move(*s);
    h.tsMs = *ts;
    h.role = std::move(*r);
    h.snippet = std::move(*snip);
    h.title = st->column_is_null(5) ? "（未知会话）" : st->column_text(5).value_or("（未知会话）");
    h.mtime = st->column_is_null(6) ? 0 : st->column_int64(6).value_or(0);
    hits.push_back(std::move(h));
  }
  for (auto& h : hits) h.resumable = sessions::conversation_file_exists(h.sessionId);
  return hits;
}

json::Json hits_to_json(const std::vector<VaultHit>& hits) {
  return json::write(hits, json::Context{}).value_or(json::Json::array());
}

std::pair<int64_t, int64_t> stats(VaultCore& core) {
  std::unique_lock lock(core.mu, std::try_to_lock);
  if (lock.owns_lock()) refresh_counts(core);
  if (!core.db) return {0, 0};
  return {core.files.load(), core.messages.load()};
}

}  // namespace kovra::vault

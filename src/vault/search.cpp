#include "vault/search.hpp"

#include <map>

#include "core/text.hpp"
#include "sessions/data.hpp"
#include "vault/phrase_search.hpp"

namespace kovra::vault {

namespace {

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

// The ranked form's rows found by ranked_rowids: their columns and snippets
// come from a temporary FTS5 table holding only those rows (a snippet depends
// on nothing but the row and the phrase's instances in it).
constexpr const char* kHitsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.vault_hits USING fts5(project UNINDEXED, session_id UNINDEXED, "
    "ts_ms UNINDEXED, role UNINDEXED, text, tokenize='vault_hits')";

// One statement for all rows: FTS5 writes out what it holds at every
// statement's savepoint.
constexpr const char* kCopyHits =
    "INSERT INTO temp.vault_hits (rowid, project, session_id, ts_ms, role, text) "
    "SELECT rowid, project, session_id, ts_ms, role, text FROM main.vault_fts "
    "WHERE rowid IN (SELECT value FROM json_each(?1))";

constexpr const char* kHitRows =
    "SELECT f.project, f.session_id, f.ts_ms, f.role, "
    "snippet(vault_hits, 4, '<b>', '</b>', '…', 28) AS snip, "
    "s.title, s.mtime_ms, f.rowid "
    "FROM temp.vault_hits f "
    "LEFT JOIN main.vault_sessions s ON s.project = f.project AND s.session_id = f.session_id "
    "WHERE vault_hits MATCH ?1";

// One read snapshot for the whole search; what it wrote to temp tables goes.
struct ReadScope {
  core::sqlite::Database& db;
  bool open;
  explicit ReadScope(core::sqlite::Database& d) : db(d), open(static_cast<bool>(d.exec("SAVEPOINT vault_search"))) {}
  ~ReadScope() {
    if (open) (void)db.exec("ROLLBACK TO vault_search; RELEASE vault_search");
  }
};

// Columns 0 to 6 of either form; none when the row cannot be mapped.
std::optional<VaultHit> hit_of(const core::sqlite::Statement& st) {
  auto p = st.column_text(0), s = st.column_text(1), r = st.column_text(3), snip = st.column_text(4);
  auto ts = st.column_int64(2);
  if (!p || !s || !r || !snip || !ts) return std::nullopt;
  VaultHit h;
  h.projectPath = std::move(*p);
  h.sessionId = std::move(*s);
  h.tsMs = *ts;
  h.role = std::move(*r);
  h.snippet = std::move(*snip);
  h.title = st.column_is_null(5) ? "（未知会话）" : st.column_text(5).value_or("（未知会话）");
  h.mtime = st.column_is_null(6) ? 0 : st.column_int64(6).value_or(0);
  return h;
}

// Outside any transaction, so that the table outlives the search.
bool hits_table_ready(core::sqlite::Database& db) {
  return hits_tokenizer_ready(db) && (db.prepare(kCopyHits) || (db.exec(kHitsTable) && db.prepare(kCopyHits)));
}

std::optional<std::vector<VaultHit>> hits_of_rows(core::sqlite::Database& db, const std::vector<int64_t>& rows,
                                                  std::string_view trimmed, const std::string& phrase) {
  std::vector<VaultHit> out;
  if (rows.empty()) return out;
  auto copy = db.prepare(kCopyHits);
  if (!copy || !set_hits_query(db, trimmed)) return std::nullopt;
  std::string list = "[";
  for (int64_t rowid : rows) list += (list.size() > 1 ? "," : "") + std::to_string(rowid);
  list += "]";
  if (!copy->bind(1, std::string_view(list)) || !copy->step()) return std::nullopt;
  auto st = db.prepare(kHitRows);
  if (!st || !st->bind(1, std::string_view(phrase))) return std::nullopt;
  std::map<int64_t, VaultHit> by_row;
  for (;;) {
    auto step = st->step();
    if (!step) return std::nullopt;
    if (*step == core::sqlite::Statement::Step::done) break;
    if (auto h = hit_of(*st)) by_row.emplace(st->column_int64(7).value_or(0), std::move(*h));
  }
  for (int64_t rowid : rows)
    if (auto it = by_row.find(rowid); it != by_row.end()) out.push_back(std::move(it->second));
  return out;
}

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
  auto& db = *core.db;
  const std::string_view trimmed = core::trim_unicode_space(query);
  if (trimmed.empty()) return hits;
  const bool ranked = core::char_count(trimmed) >= 3;
  const std::string phrase = fts_phrase(trimmed), pattern = like_pattern(trimmed);
  bool answered = false;
  if (ranked && hits_table_ready(db)) {
    ReadScope scope(db);
    if (scope.open)
      if (auto rows = ranked_rowids(db, project, trimmed, limit))
        if (auto found = hits_of_rows(db, *rows, trimmed, phrase)) {
          hits = std::move(*found);
          answered = true;
        }
  }
  if (!answered) {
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
  }
  std::map<std::string, bool, std::less<>> resumable;
  for (auto& h : hits) {
    auto it = resumable.find(h.sessionId);
    if (it == resumable.end())
      it = resumable.emplace(h.sessionId, sessions::conversation_file_exists(h.sessionId)).first;
    h.resumable = it->second;
  }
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

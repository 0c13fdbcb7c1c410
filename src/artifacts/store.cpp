/*
 * Keeps artifacts.db in step with the brain folders and checks that a row named by the front end
 * still matches a real file. A refresh walks each session's folder, compares stamps, and writes
 * changed files in batches, with a snapshot of the text when it differs from the last one.
 * REFRESH_GENERATION is the shared stop signal: artifact_refresh and artifact_cancel advance it,
 * and a running refresh gives up once it no longer holds the current value. Commands on a row go
 * through check_target, which matches the row first and then resolves the path through the session
 * map.
 */
#include "artifacts/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <system_error>

#include "app/paths.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "platform/file_ops.hpp"

namespace kovra::artifacts {

namespace fs = std::filesystem;
using core::sqlite::Statement;

namespace {

constexpr const char* kSchema =
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT NOT NULL, "
    "session TEXT NOT NULL, source TEXT NOT NULL, rel TEXT NOT NULL, kind TEXT NOT NULL, updated INTEGER NOT NULL, "
    "size INTEGER NOT NULL, summary TEXT NOT NULL, stamp TEXT NOT NULL, body TEXT, favorite INTEGER NOT NULL DEFAULT "
    "0, "
    "UNIQUE(project,session,source,rel));"
    "CREATE TABLE IF NOT EXISTS versions(id INTEGER PRIMARY KEY, file INTEGER NOT NULL REFERENCES files(id) ON DELETE "
    "CASCADE, captured INTEGER NOT NULL, body TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS versions_file ON versions(file,id);";

constexpr uint64_t kBodyLimit = 262'144;
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpoch = 116'444'736'000'000'000;

bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives text worth storing, or nothing for images, files over 262,144 bytes, invalid UTF-8 and
// text with a NUL byte. The limit is applied again on reading, as the file may have grown since
// its size was taken.
std::optional<std::string> body_of(const fs::path& file, const std::string& kind, uint64_t size) {
  if (kind == "image" || size > kBodyLimit) return std::nullopt;
  // Never waits on a FIFO or device that has taken the file's place.
  auto read = platform::read_regular_file(file, kBodyLimit);
  if (!read || read->truncated) return std::nullopt;
  std::string& text = read->bytes;
  if (!core::is_valid_utf8(text) || text.find('\0') != std::string::npos) return std::nullopt;
  return std::move(text);
}

// Rolls back when a transaction is still open.
void rollback(core::sqlite::Database& db) {
  // Autocommit is off only inside a transaction. SQLite can end one by itself after some errors,
  // and a ROLLBACK would then fail.
  if (db.handle() && !sqlite3_get_autocommit(db.handle())) (void)db.exec("ROLLBACK");
}

}  // namespace

Result<core::sqlite::Database> open_db_in(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  auto db = KOVRA_TRY(core::sqlite::Database::open((folder / "artifacts.db").string()));
  KOVRA_TRY(db.exec(kSchema));
  return db;
}

Result<core::sqlite::Database> open_db() {
  return open_db_in(app::data_dir());
}

// Takes the name two levels up: /h/.gemini/antigravity/brain/ID gives antigravity. A path that is
// too short gives an empty string.
std::string source_label(const fs::path& brain) {
  const fs::path root = brain.parent_path().parent_path();
  if (brain.parent_path().empty() || root.empty() || !root.has_filename()) return {};
  return core::utf8_lossy(root.filename().native());
}

// Gives the real path, Missing when the file or a folder on the way is gone, or an error. Missing
// is kept apart from a refusal, so a caller can tell a deleted file from one replaced by a link.
Result<ResolvedTarget> resolve_target(const SessionMap& map, const Target& target) {
  auto it = map.find(target.session);
  if (it == map.end()) return fail("会话已不属于已登记项目");
  const SessionLocation& at = it->second;
  if (at.project != target.project || source_label(at.brain) != target.source) return fail("产物归属已变化");
  const std::string_view rel = target.rel;
  const std::string_view name = rel.size() >= 8 && rel.starts_with("scratch/") ? rel.substr(8) : rel;
  if (!is_safe_name(name)) return fail("产物路径不安全");
  auto found = resolve_safe_path(at.brain, target.rel);
  if (found) return ResolvedTarget(*found);
  if (at.brain.parent_path().empty() || !at.brain.has_filename()) return fail("来源目录无效");
  // Walks down from the folder that holds the brain folders. For scratch/a.md it tests the brain
  // folder, scratch and a.md in turn; each parent must be a real directory before its child is
  // looked up, and only ENOENT counts as missing.
  fs::path current = at.brain.parent_path();
  std::vector<fs::path> items{at.brain.filename()};
  for (const auto& c : fs::path(target.rel)) items.push_back(c);
  for (const auto& item : items) {
    if (!is_real_folder(current)) return fail(found.error());
    current /= item;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 && errno == ENOENT) return ResolvedTarget(Missing{});
  }
  return fail(found.error());
}

// The id alone is not enough: the row must also carry the same project, session, source and rel. A
// database error here counts as no match.
Result<ResolvedTarget> check_target(core::sqlite::Database& db, const SessionMap& map, int64_t id,
                                    const Target& target) {
  auto st = db.prepare("SELECT 1 FROM files WHERE id=? AND project=? AND session=? AND source=? AND rel=?");
  bool found = false;
  if (st && st->bind(1, id) && st->bind(2, std::string_view(target.project)) &&
      st->bind(3, std::string_view(target.session)) && st->bind(4, std::string_view(target.source)) &&
      st->bind(5, std::string_view(target.rel))) {
    auto step = st->step();
    found = step && *step == Statement::Step::row;
  }
  if (!found) return fail("产物来源已变化，请刷新");
  return resolve_target(map, target);
}

std::string file_stamp(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  // A file of 42 bytes modified one second after 1970 gets 116444736010000000:42. Changing this
  // format makes every stored stamp differ, so the next refresh reads all files again.
  const int64_t ticks =
      kFileTimeEpoch + static_cast<int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100;
  return std::to_string(ticks) + ":" + std::to_string(st.st_size);
}

// Adds and updates rows but removes none, so files that have gone keep their row, favourite mark
// and snapshots. Batches committed before a stop stay in place.
Result<bool> refresh(core::sqlite::Database& db, const SessionMap& map, bool scratch, uint64_t generation,
                     const std::function<void()>& before_entry) {
  const auto current = [&] { return REFRESH_GENERATION.load() == generation; };
  for (const auto& [session, at] : map) {
    if (!current()) return false;
    if (!is_real_dir(at.brain)) continue;
    std::vector<ArtifactFile> entries;
    walk_tree(at.brain, false, scratch, entries, generation);
    const std::string source = source_label(at.brain);
    // Seventy entries make transactions of 32, 32 and 6. Other connections can write between
    // batches, and a stop or an error loses one batch at most.
    for (size_t batch = 0; batch < entries.size(); batch += 32) {
      KOVRA_TRY(db.exec("BEGIN IMMEDIATE"));
      auto failed = [&](std::string error) -> Result<bool> {
        rollback(db);
        return fail(std::move(error));
      };
      for (size_t i = batch; i < std::min(entries.size(), batch + 32); ++i) {
        if (before_entry) before_entry();
        if (!current()) {
          rollback(db);
          return false;
        }
        const ArtifactFile& e = entries[i];
        auto file = resolve_safe_path(at.brain, e.relPath);
        // A file that vanished or became unsafe since the walk is passed over without failing the
        // refresh.
        if (!file) continue;
        struct stat st {};
        if (::stat(file->c_str(), &st) != 0) continue;
        // Taken before the body is read. If the file is written in between, the stored stamp is
        // the older one and the next refresh reads the file again.
        const std::string stamp = file_stamp(*file);
        auto lookup =
            db.prepare("SELECT id,stamp,summary FROM files WHERE project=? AND session=? AND source=? AND rel=?");
        if (!lookup) return failed(lookup.error());
        (void)lookup->bind(1, std::string_view(at.project));
        (void)lookup->bind(2, std::string_view(session));
        (void)lookup->bind(3, std::string_view(source));
        (void)lookup->bind(4, std::string_view(e.relPath));
        auto step = lookup->step();
        if (!step) return failed(step.error());
        if (*step == Statement::Step::row && lookup->column_text(1).value_or("") == stamp) {
          // The summary comes from the sidecar, which can change while the file and its stamp do
          // not.
          if (lookup->column_text(2).value_or("") != e.summary) {
            auto up = db.prepare("UPDATE files SET summary=? WHERE id=?");
            if (!up) return failed(up.error());
            (void)up->bind(1, std::string_view(e.summary));
            (void)up->bind(2, lookup->column_int64(0).value_or(-1));
            if (auto done = up->step(); !done) return failed(done.error());
          }
          continue;
        }
        const auto body = body_of(*file, e.kind, static_cast<uint64_t>(st.st_size));
        const int64_t updated =
            st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        // On conflict the id, kind and favourite mark stay as they are, so the mark and the
        // snapshots survive an edit. RETURNING gives the id for a new row and an existing one
        // alike.
        auto upsert = db.prepare(
            "INSERT INTO files(project,session,source,rel,kind,updated,size,summary,stamp,body) "
            "VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(project,session,source,rel) DO UPDATE SET "
            "updated=excluded.updated,size=excluded.size,summary=excluded.summary,stamp=excluded.stamp,"
            "body=excluded.body RETURNING id");
        if (!upsert) return failed(upsert.error());
        (void)upsert->bind(1, std::string_view(at.project));
        (void)upsert->bind(2, std::string_view(session));
        (void)upsert->bind(3, std::string_view(source));
        (void)upsert->bind(4, std::string_view(e.relPath));
        (void)upsert->bind(5, std::string_view(e.kind));
        (void)upsert->bind(6, updated);
        (void)upsert->bind(7, static_cast<int64_t>(st.st_size));
        (void)upsert->bind(8, std::string_view(e.summary));
        (void)upsert->bind(9, std::string_view(stamp));
        if (body)
          (void)upsert->bind(10, std::string_view(*body));
        else
          (void)upsert->bind(10, nullptr);
        auto row = upsert->step();
        if (!row) return failed(row.error());
        const int64_t id = upsert->column_int64(0).value_or(-1);
        // The statement has stopped at its RETURNING row; the reset ends it before the versions
        // are written.
        upsert->reset();
        // Without text the row's body becomes NULL, and earlier snapshots are kept.
        if (!body) continue;
        // Adds a snapshot only when the text differs from the newest one. IS NOT treats NULL as a
        // value, so a file without snapshots gets its first. Texts A, B, A give three snapshots;
        // A, A gives one.
        auto snap = db.prepare(
            "INSERT INTO versions(file,captured,body) SELECT ?1,?2,?3 WHERE (SELECT body FROM versions WHERE file=?1 "
            "ORDER BY id DESC LIMIT 1) IS NOT ?3");
        if (!snap) return failed(snap.error());
        (void)snap->bind(1, id);
        (void)snap->bind(2, static_cast<int64_t>(core::now_ms()));
        (void)snap->bind(3, std::string_view(*body));
        if (auto done = snap->step(); !done) return failed(done.error());
        // Keeps the five highest ids, the current text among them; a sixth snapshot pushes out the
        // oldest.
        auto trim = db.prepare(
            "DELETE FROM versions WHERE file=?1 AND id NOT IN (SELECT id FROM versions WHERE file=?1 ORDER BY id DESC "
            "LIMIT 5)");
        if (!trim) return failed(trim.error());
        (void)trim->bind(1, id);
        if (auto done = trim->step(); !done) return failed(done.error());
      }
      if (auto done = db.exec("COMMIT"); !done) return failed(done.error());
    }
  }
  // The walk may have been cut short in the last session, so the generation decides the result
  // once more.
  return current();
}

// If one call takes generation 5 and the next takes 6, the first finds 6 at its next check and
// returns false.
Result<bool> artifact_refresh(app::AppState& state, bool scratch) {
  // From here on any refresh still running stops at its next check.
  const uint64_t generation = ++REFRESH_GENERATION;
  auto db = KOVRA_TRY(open_db());
  return refresh(db, session_map(state), scratch, generation);
}

// Affects only refreshes already running, since a later one takes a new value of its own.
void artifact_cancel() {
  ++REFRESH_GENERATION;
}

// Succeeds for a project without rows too. The snapshots go only if the connection has foreign
// keys on, as open_db_in sets them.
Status purge_project_rows(core::sqlite::Database& db, const std::string& project) {
  auto st = KOVRA_TRY(db.prepare("DELETE FROM files WHERE project=?"));
  KOVRA_TRY(st.bind(1, std::string_view(project)));
  KOVRA_TRY(st.step());
  return {};
}

}  // namespace kovra::artifacts

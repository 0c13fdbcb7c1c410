#include "vault/db.hpp"

#include <sqlite3.h>

#include <system_error>

#include "app/paths.hpp"

namespace kovra::vault {

namespace fs = std::filesystem;

std::atomic<uint64_t> memory_generation{0};

namespace {

// vault_fts rowids are the file row's id times 2^32 plus the line's number,
// so the messages of one file are one rowid range. Only `text` is indexed: a
// search must not find messages by the digits of their time or their ids.
constexpr const char* kVaultTables =
    "CREATE TABLE IF NOT EXISTS vault_files (id INTEGER PRIMARY KEY, path TEXT NOT NULL, project TEXT NOT NULL, "
    "session_id TEXT NOT NULL, mtime_ms INTEGER NOT NULL, size INTEGER NOT NULL, indexed_bytes INTEGER NOT NULL, "
    "next_row INTEGER NOT NULL DEFAULT 0, UNIQUE (path, project));"
    "CREATE TABLE IF NOT EXISTS vault_sessions (session_id TEXT NOT NULL, project TEXT NOT NULL, title TEXT NOT NULL, "
    "mtime_ms INTEGER NOT NULL, PRIMARY KEY (project, session_id));"
    "CREATE VIRTUAL TABLE IF NOT EXISTS vault_fts USING fts5(project UNINDEXED, session_id UNINDEXED, "
    "ts_ms UNINDEXED, role UNINDEXED, text, tokenize='trigram');";

constexpr const char* kMemoryTables =
    "CREATE TABLE IF NOT EXISTS engineering_lessons (project TEXT NOT NULL, lesson TEXT NOT NULL, "
    "saved_ms INTEGER NOT NULL, PRIMARY KEY (project, lesson));"
    "CREATE TABLE IF NOT EXISTS engineering_candidates (project TEXT NOT NULL, id TEXT NOT NULL, source TEXT NOT NULL, "
    "lesson TEXT NOT NULL, state TEXT NOT NULL, created_ms INTEGER NOT NULL, PRIMARY KEY (project, id));"
    "CREATE INDEX IF NOT EXISTS engineering_candidate_lookup ON engineering_candidates (project, state, lesson);"
    "CREATE TEMP TABLE IF NOT EXISTS memory_removals (project TEXT PRIMARY KEY, generation INTEGER NOT NULL);";

// Searches read long doclists: mapped pages instead of a read call each,
// and a page cache that holds the common ones between searches.
constexpr const char* kReadSettings = "PRAGMA mmap_size=1073741824; PRAGMA cache_size=-32768";

constexpr const char* kRowCountFunction = "vault_row_count";

// The table's row count as FTS5 keeps it for ranking: count(*) without a scan.
void row_count(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_int64 rows = 0;
  if (const int rc = api->xRowCount(fts, &rows); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_int64(ctx, rows);
}

int64_t count_of(core::sqlite::Database& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st || !st->step()) return 0;
  return st->column_int64(0).value_or(0);
}

Result<core::sqlite::Database> open_migrated(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  auto db = KOVRA_TRY(core::sqlite::Database::open(
      path.string(),
      {.mode = core::sqlite::OpenMode::create, .no_mutex = true, .busy_timeout = std::chrono::milliseconds(5000)}));
  KOVRA_TRY(db.exec("PRAGMA journal_mode=WAL"));
  KOVRA_TRY(db.exec("PRAGMA synchronous=NORMAL"));
  KOVRA_TRY(db.set_busy_timeout(std::chrono::milliseconds(5000)));
  KOVRA_TRY(db.exec(kReadSettings));
  std::optional<int64_t> version;
  if (auto st = db.prepare("PRAGMA user_version"); st && st->step() && !st->column_is_null(0)) {
    if (auto v = st->column_int64(0)) version = *v;
  }
  if (version != kVaultVersion) {
    KOVRA_TRY(
        db.exec("DROP TABLE IF EXISTS vault_fts; DROP TABLE IF EXISTS vault_files; "
                "DROP TABLE IF EXISTS vault_sessions;"));
    KOVRA_TRY(db.exec("PRAGMA user_version=" + std::to_string(kVaultVersion)));
  }
  KOVRA_TRY(db.exec(kVaultTables));
  KOVRA_TRY(db.exec(kMemoryTables));
  if (fts5_api* fts5 = fts5_of(db)) (void)fts5->xCreateFunction(fts5, kRowCountFunction, nullptr, row_count, nullptr);
  return db;
}

}  // namespace

std::shared_ptr<VaultCore> open_core(const fs::path& path) {
  auto core = std::make_shared<VaultCore>();
  if (auto db = open_migrated(path)) {
    core->db.emplace(std::move(*db));
    refresh_counts(*core);
  }
  return core;
}

std::unique_ptr<VaultState> open_db() {
  return std::make_unique<VaultState>(open_core(app::data_dir() / "vault.db"));
}

void refresh_counts(VaultCore& core) {
  if (!core.db) return;
  auto& db = *core.db;
  core.files = count_of(db, "SELECT count(*) FROM vault_files");
  // An empty table has no row to ask; without the function, the full count.
  if (auto st = db.prepare("SELECT vault_row_count(vault_fts) FROM vault_fts LIMIT 1")) {
    auto step = st->step();
    if (step) {
      core.messages = *step == core::sqlite::Statement::Step::row ? st->column_int64(0).value_or(0) : 0;
      return;
    }
  }
  core.messages = count_of(db, "SELECT count(*) FROM vault_fts");
}

fts5_api* fts5_of(core::sqlite::Database& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

}  // namespace kovra::vault

#include "index/db.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/paths.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"

namespace kovra::index {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::Statement;

namespace {

// The log kept before a checkpoint (SQLite's default of 1000 pages of 4 KiB).
constexpr std::int64_t kCheckpointBytes = 1000 * 4096;

constexpr std::string_view kDropBatch =
    "DROP TABLE IF EXISTS symbols;"
    "DROP TABLE IF EXISTS imports;"
    "DROP TABLE IF EXISTS inherits;"
    "DROP TABLE IF EXISTS fts;"
    "DROP TABLE IF EXISTS parse_issues;"
    "DROP TABLE IF EXISTS meta;"
    "DROP TABLE IF EXISTS files;"
    "DROP TABLE IF EXISTS def_name_grams;"
    "DROP TABLE IF EXISTS def_names;"
    "DROP TABLE IF EXISTS def_name_kinds;";

constexpr std::string_view kTableBatch =
    "CREATE TABLE IF NOT EXISTS files ("
    "id INTEGER PRIMARY KEY, rel_path TEXT NOT NULL UNIQUE, mtime_ms INTEGER NOT NULL, lang TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS symbols ("
    "id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE, name TEXT NOT NULL, "
    "kind TEXT NOT NULL, is_def INTEGER NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, "
    "signature TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS imports ("
    "id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE, module TEXT NOT NULL, "
    "resolved_file_id INTEGER REFERENCES files(id) ON DELETE SET NULL);"
    "CREATE INDEX IF NOT EXISTS idx_symbols_name ON symbols(name);"
    "CREATE INDEX IF NOT EXISTS idx_symbols_file ON symbols(file_id);"
    "CREATE INDEX IF NOT EXISTS idx_symbols_def ON symbols(is_def);"
    "CREATE INDEX IF NOT EXISTS idx_imports_file ON imports(file_id);"
    "CREATE INDEX IF NOT EXISTS idx_imports_resolved ON imports(resolved_file_id);"
    "CREATE TABLE IF NOT EXISTS inherits ("
    "id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE, child TEXT NOT NULL, "
    "parent TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_inherits_child ON inherits(child);"
    "CREATE INDEX IF NOT EXISTS idx_inherits_parent ON inherits(parent);"
    "CREATE TABLE IF NOT EXISTS parse_issues (rel_path TEXT PRIMARY KEY, lang TEXT NOT NULL, reason TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

constexpr std::string_view kFtsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(content, file UNINDEXED, line UNINDEXED, tokenize='trigram');";

// The distinct definition names with their number of definitions, a
// trigram index over them, and the distinct pairs of kind and name with
// theirs. Triggers on `symbols` keep all three exact for every writer: a
// name or pair row lives while at least one definition carries it.
constexpr std::string_view kNameBatch =
    "CREATE TABLE IF NOT EXISTS def_names (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, defs INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_def_names_length ON def_names(length(name), name);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS def_name_grams USING fts5(name, content='def_names', content_rowid='id', "
    "tokenize='trigram');"
    "CREATE TABLE IF NOT EXISTS def_name_kinds (kind TEXT NOT NULL, name TEXT NOT NULL, defs INTEGER NOT NULL, "
    "PRIMARY KEY (kind, name)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS idx_def_name_kinds_length ON def_name_kinds(kind, length(name), name);"
    "CREATE TRIGGER IF NOT EXISTS def_names_insert AFTER INSERT ON def_names BEGIN "
    "INSERT INTO def_name_grams (rowid, name) VALUES (new.id, new.name); END;"
    "CREATE TRIGGER IF NOT EXISTS def_names_delete AFTER DELETE ON def_names BEGIN "
    "INSERT INTO def_name_grams (def_name_grams, rowid, name) VALUES ('delete', old.id, old.name); END;"
    "CREATE TRIGGER IF NOT EXISTS symbols_def_insert AFTER INSERT ON symbols WHEN new.is_def = 1 BEGIN "
    "INSERT INTO def_names (name, defs) VALUES (new.name, 1) ON CONFLICT (name) DO UPDATE SET defs = defs + 1; "
    "INSERT INTO def_name_kinds (kind, name, defs) VALUES (new.kind, new.name, 1) "
    "ON CONFLICT (kind, name) DO UPDATE SET defs = defs + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS symbols_def_delete AFTER DELETE ON symbols WHEN old.is_def = 1 BEGIN "
    "UPDATE def_names SET defs = defs - 1 WHERE name = old.name; "
    "DELETE FROM def_names WHERE name = old.name AND defs <= 0; "
    "UPDATE def_name_kinds SET defs = defs - 1 WHERE kind = old.kind AND name = old.name; "
    "DELETE FROM def_name_kinds WHERE kind = old.kind AND name = old.name AND defs <= 0; END;"
    "CREATE TRIGGER IF NOT EXISTS symbols_def_update AFTER UPDATE OF name, kind, is_def ON symbols BEGIN "
    "UPDATE def_names SET defs = defs - 1 WHERE old.is_def = 1 AND name = old.name; "
    "DELETE FROM def_names WHERE old.is_def = 1 AND name = old.name AND defs <= 0; "
    "INSERT INTO def_names (name, defs) SELECT new.name, 1 WHERE new.is_def = 1 "
    "ON CONFLICT (name) DO UPDATE SET defs = defs + 1; "
    "UPDATE def_name_kinds SET defs = defs - 1 WHERE old.is_def = 1 AND kind = old.kind AND name = old.name; "
    "DELETE FROM def_name_kinds WHERE old.is_def = 1 AND kind = old.kind AND name = old.name AND defs <= 0; "
    "INSERT INTO def_name_kinds (kind, name, defs) SELECT new.kind, new.name, 1 WHERE new.is_def = 1 "
    "ON CONFLICT (kind, name) DO UPDATE SET defs = defs + 1; END;";

// The name tables emptied, without the triggers that would fill their
// trigram index row by row; the index's own (`main`), whatever is attached.
constexpr std::string_view kClearNames =
    "DROP TRIGGER IF EXISTS main.def_names_insert; DROP TRIGGER IF EXISTS main.def_names_delete; "
    "DELETE FROM main.def_names; DELETE FROM main.def_name_kinds;";

// The upkeep triggers on `symbols`, dropped while a scan writes and before
// an older store gets the current ones.
constexpr std::string_view kDropUpkeep =
    "DROP TRIGGER IF EXISTS symbols_def_insert; DROP TRIGGER IF EXISTS symbols_def_delete; "
    "DROP TRIGGER IF EXISTS symbols_def_update;";

// Filled from the definitions already there when a table is new.
constexpr std::string_view kNameFill =
    "INSERT INTO def_names (name, defs) SELECT name, COUNT(*) FROM symbols WHERE is_def = 1 GROUP BY name;";
constexpr std::string_view kKindFill =
    "INSERT INTO def_name_kinds (kind, name, defs) SELECT kind, name, COUNT(*) FROM symbols WHERE is_def = 1 "
    "GROUP BY kind, name;";

constexpr std::array<std::string_view, static_cast<std::size_t>(Cached::count_)> kCachedSql = {
    "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "INSERT INTO imports (file_id, module) VALUES (?1, ?2)",
    "INSERT INTO inherits (file_id, child, parent) VALUES (?1, ?2, ?3)",
    "INSERT INTO fts (rowid, content, file, line) VALUES (?1, ?2, ?3, ?4)",
    "INSERT INTO files (rel_path, mtime_ms, lang) VALUES (?1, ?2, ?3)",
    "SELECT id FROM files WHERE rel_path = ?1",
    "SELECT mtime_ms FROM files WHERE rel_path = ?1",
    "DELETE FROM files WHERE rel_path = ?1",
    "DELETE FROM fts WHERE rowid >= ?1 AND rowid < ?2",
    "INSERT OR REPLACE INTO parse_issues (rel_path, lang, reason) VALUES (?1, ?2, ?3)",
    "DELETE FROM parse_issues WHERE rel_path = ?1",
};

Result<std::int64_t> count(Database& db, std::string_view sql) {
  auto stmt = KOVRA_TRY(db.prepare(sql));
  if (KOVRA_TRY(stmt.step()) != core::sqlite::Statement::Step::row) return 0;
  return KOVRA_TRY(stmt.column_int64(0));
}

Result<bool> table_present(Database& db, std::string_view name) {
  auto st = KOVRA_TRY(db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1"));
  KOVRA_TRY(st.bind(1, name));
  KOVRA_TRY(st.step());
  return KOVRA_TRY(st.column_int64(0)) > 0;
}

// The name tables and the trigram index; each is filled from the
// definitions already there when it is new. A store made before the kind
// table had triggers that do not keep it: they are replaced.
Status create_name_index(Database& db) {
  const bool names = KOVRA_TRY(table_present(db, "def_names"));
  const bool kinds = KOVRA_TRY(table_present(db, "def_name_kinds"));
  KOVRA_TRY(db.exec("SAVEPOINT def_names"));
  auto made = [&]() -> Status {
    if (!names || !kinds) KOVRA_TRY(db.exec(kDropUpkeep));
    KOVRA_TRY(db.exec(kNameBatch));
    if (!names) KOVRA_TRY(db.exec(kNameFill));
    if (!names || !kinds) KOVRA_TRY(db.exec(fmt::format("DELETE FROM def_name_kinds; {}", kKindFill)));
    return {};
  }();
  if (!made) (void)db.exec("ROLLBACK TO def_names");
  (void)db.exec("RELEASE def_names");
  return made;
}

}  // namespace

Result<core::sqlite::Statement*> IndexDb::statement(Cached which) {
  auto& slot = cache[static_cast<std::size_t>(which)];
  if (!slot) slot.emplace(KOVRA_TRY(db.prepare(kCachedSql[static_cast<std::size_t>(which)])));
  slot->reset();
  return &*slot;
}

fs::path index_dir() {
  return app::data_dir() / "index";
}

fs::path db_path(std::string_view project_path) {
  return index_dir() / fmt::format("{:016x}.db", core::fnv1a64(project_path));
}

Status create_fts_table(Database& db) {
  if (auto fts = db.exec(kFtsTable); !fts)
    return fail(fmt::format("创建 FTS5 表失败（SQLite 未启用 FTS5？）: {}", fts.error()));
  return {};
}

Status suspend_name_upkeep(Database& db) {
  return db.exec(kDropUpkeep);
}

namespace {

void count_in(NameCounts::Counts& counts, std::string_view key) {
  if (auto it = counts.find(key); it != counts.end())
    ++it->second;
  else
    counts.emplace(std::string(key), 1);
}

// Rows of the statements of insert_rows at most.
constexpr std::size_t kRowsPerInsert = 64;

// Inserts `count` rows of `width` values through `head` ("INSERT INTO t (a,
// b)"), many to a statement: one step of SQLite's runs them all. `bind` binds
// row `row` from parameter `first` on; text it binds unowned stays where it
// lies until the rows are in.
Status insert_rows(Database& db, std::string_view head, int width, std::size_t count,
                   const std::function<Status(Statement&, std::size_t row, int first)>& bind) {
  std::string one = "(?";
  for (int c = 1; c < width; ++c) one += ", ?";
  one += ')';
  std::optional<Statement> many, single;
  for (std::size_t at = 0; at < count;) {
    const std::size_t n = count - at >= kRowsPerInsert ? kRowsPerInsert : 1;
    std::optional<Statement>& st = n > 1 ? many : single;
    if (!st) {
      std::string sql = fmt::format("{} VALUES {}", head, one);
      for (std::size_t r = 1; r < n; ++r) sql += ", " + one;
      st.emplace(KOVRA_TRY(db.prepare(sql)));
    }
    for (std::size_t r = 0; r < n; ++r) KOVRA_TRY(bind(*st, at + r, static_cast<int>(r) * width + 1));
    KOVRA_TRY(st->run_unbinding());
    at += n;
  }
  return {};
}

// By key, in byte order.
std::vector<const NameCounts::Counts::value_type*> in_order(const NameCounts::Counts& counts) {
  std::vector<const NameCounts::Counts::value_type*> out;
  out.reserve(counts.size());
  for (const auto& entry : counts) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

void NameCounts::add(std::string_view kind, std::string_view name) {
  count_in(names, name);
  auto it = kinds.find(kind);
  if (it == kinds.end()) it = kinds.emplace(std::string(kind), Counts{}).first;
  count_in(it->second, name);
}

void NameCounts::add_all(NameCounts&& other) {
  const auto take = [](Counts& into, Counts& from) {
    if (into.empty()) {
      into.swap(from);
      return;
    }
    while (!from.empty()) {
      auto node = from.extract(from.begin());
      if (auto it = into.find(node.key()); it != into.end())
        it->second += node.mapped();
      else
        into.insert(std::move(node));
    }
  };
  take(names, other.names);
  for (auto& [kind, counts] : other.kinds) take(kinds[kind], counts);
  other = {};
}

Status rebuild_name_index(Database& db, const NameCounts* counted) {
  KOVRA_TRY(db.exec(kClearNames));
  if (counted) {
    // In name order, as the grouping statements give them (byte order both).
    const auto names = in_order(counted->names);
    KOVRA_TRY(insert_rows(db, "INSERT INTO def_names (name, defs)", 2, names.size(),
                          [&](Statement& st, std::size_t row, int first) -> Status {
                            KOVRA_TRY(st.bind_unowned(first, names[row]->first));
                            return st.bind(first + 1, names[row]->second);
                          }));
    std::vector<const std::string*> kinds;
    for (const auto& entry : counted->kinds) kinds.push_back(&entry.first);
    std::sort(kinds.begin(), kinds.end(), [](auto* a, auto* b) { return *a < *b; });
    std::vector<std::pair<const std::string*, const NameCounts::Counts::value_type*>> pairs;
    for (const std::string* k : kinds)
      for (const auto* entry : in_order(counted->kinds.find(*k)->second)) pairs.emplace_back(k, entry);
    KOVRA_TRY(insert_rows(db, "INSERT INTO def_name_kinds (kind, name, defs)", 3, pairs.size(),
                          [&](Statement& st, std::size_t row, int first) -> Status {
                            KOVRA_TRY(st.bind_unowned(first, *pairs[row].first));
                            KOVRA_TRY(st.bind_unowned(first + 1, pairs[row].second->first));
                            return st.bind(first + 2, pairs[row].second->second);
                          }));
  } else {
    KOVRA_TRY(db.exec(kNameFill));
    KOVRA_TRY(db.exec(kKindFill));
  }
  // Rebuilt in many segments, merged into one at once: left to the
  // automatic merges, the updates after a scan would pay for them.
  KOVRA_TRY(db.exec(
      "INSERT INTO def_name_grams (def_name_grams) VALUES ('rebuild'); "
      "INSERT INTO def_name_grams (def_name_grams) VALUES ('optimize');"));
  return db.exec(kNameBatch);  // the triggers again
}

Status create_name_tables(Database& db) {
  return db.exec(kNameBatch);
}

Status copy_name_index(Database& db, std::string_view schema) {
  KOVRA_TRY(db.exec(kClearNames));
  KOVRA_TRY(db.exec("DROP TABLE IF EXISTS main.def_name_grams"));
  for (std::string_view table : {"def_names", "def_name_kinds"})
    KOVRA_TRY(db.exec(fmt::format("INSERT INTO main.{0} SELECT * FROM {1}.{0}", table, schema)));
  // A trigram table made afresh, which no statement has read yet, takes its
  // records as they stand: every one of them is replaced.
  KOVRA_TRY(db.exec(kNameBatch));
  for (std::string_view shadow : {"data", "idx", "docsize", "config"})
    KOVRA_TRY(
        db.exec(fmt::format("DELETE FROM main.def_name_grams_{0}; INSERT INTO main.def_name_grams_{0} SELECT * "
                            "FROM {1}.def_name_grams_{0}",
                            shadow, schema)));
  return {};
}

Status analyze(Database& db, const std::vector<std::pair<std::string, std::int64_t>>& known_rows) {
  if (known_rows.empty()) return db.exec("ANALYZE");
  std::vector<std::string> tables;
  {
    auto st = KOVRA_TRY(db.prepare(
        "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%'"));
    while (KOVRA_TRY(st.step()) == core::sqlite::Statement::Step::row) {
      std::string name = KOVRA_TRY(st.column_text(0));
      if (std::none_of(known_rows.begin(), known_rows.end(), [&](const auto& k) { return k.first == name; }))
        tables.push_back(std::move(name));
    }
  }
  KOVRA_TRY(db.exec("SAVEPOINT analyze"));
  auto done = [&]() -> Status {
    // ANALYZE starts from an empty statistics table.
    if (KOVRA_TRY(table_present(db, "sqlite_stat1"))) KOVRA_TRY(db.exec("DELETE FROM main.sqlite_stat1"));
    for (const auto& table : tables) KOVRA_TRY(db.exec("ANALYZE main." + core::sqlite::double_quoted(table)));
    // What it writes for a table without indexes: its row count as text,
    // and nothing for an empty one.
    auto row = KOVRA_TRY(db.prepare("INSERT INTO main.sqlite_stat1 (tbl, idx, stat) VALUES (?1, NULL, ?2)"));
    for (const auto& [table, rows] : known_rows) {
      if (rows <= 0) continue;
      row.reset();
      KOVRA_TRY(row.bind(1, std::string_view(table)));
      KOVRA_TRY(row.bind(2, std::to_string(rows)));
      KOVRA_TRY(row.step());
    }
    return {};
  }();
  if (!done) (void)db.exec("ROLLBACK TO analyze");
  (void)db.exec("RELEASE analyze");
  return done;
}

Status widen_fts_batches(Database& db) {
  return db.exec("INSERT INTO fts (fts, rank) VALUES ('hashsize', 8388608)");
}

Status restore_fts_batches(Database& db) {
  return db.exec("INSERT INTO fts (fts, rank) VALUES ('hashsize', 1048576)");
}

Status suspend_fts_merges(Database& db) {
  return db.exec("INSERT INTO fts (fts, rank) VALUES ('automerge', 0)");
}

Status merge_fts_once(Database& db) {
  return db.exec("INSERT INTO fts (fts) VALUES ('optimize'); INSERT INTO fts (fts, rank) VALUES ('automerge', 4)");
}

Status tune_for_scan(Database& db) {
  return db.exec("PRAGMA cache_size=-262144; PRAGMA temp_store=MEMORY;");
}

Status create_row_tables(Database& db) {
  return db.exec(kTableBatch);
}

Status create_schema(Database& db) {
  auto version = count(db, "PRAGMA user_version");
  if (!version || *version != kSchemaVersion) KOVRA_TRY(db.exec(kDropBatch));
  KOVRA_TRY(create_row_tables(db));
  KOVRA_TRY(create_fts_table(db));
  KOVRA_TRY(create_name_index(db));
  KOVRA_TRY(db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)));
  return {};
}

namespace {

// The writing connection; `building` a new file no one else opens.
Result<IndexDb> open_index(const fs::path& path, bool building) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  auto db = KOVRA_TRY(Database::open(path.string(), {.mode = core::sqlite::OpenMode::create, .no_mutex = true}));
  // Larger pages make a full scan's million-row appends and its checkpoint
  // cheaper. Only a new file takes the size (it must come before WAL); an
  // older index keeps its own.
  KOVRA_TRY(db.exec(fmt::format("PRAGMA page_size={}", kPageSize)));
  if (building) {
    // A crash leaves a build that is thrown away: nothing to journal on disk
    // or flush. The rollback journal in memory still undoes a failed
    // statement, and holds only the few pages the file had before a
    // transaction. The exclusive lock keeps WAL's index out of a -shm file
    // once the build switches to it.
    KOVRA_TRY(
        db.exec("PRAGMA main.locking_mode=EXCLUSIVE; PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA "
                "foreign_keys=ON;"));
    KOVRA_TRY(create_schema(db));
    return IndexDb{std::move(db), {}};
  }
  KOVRA_TRY(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
  KOVRA_TRY(db.set_busy_timeout(std::chrono::milliseconds(5000)));
  // Checkpoints after as many bytes of log as with SQLite's default pages,
  // so an update does not wait for a checkpoint of four times as much.
  const std::int64_t page_size = KOVRA_TRY(count(db, "PRAGMA page_size"));
  if (page_size > 0) KOVRA_TRY(db.exec(fmt::format("PRAGMA wal_autocheckpoint={}", kCheckpointBytes / page_size)));
  KOVRA_TRY(create_schema(db));
  return IndexDb{std::move(db), {}};
}

constexpr std::string_view kBuildInfix = ".building-";
constexpr std::array<std::string_view, 3> kCompanions = {"-journal", "-wal", "-shm"};

// <pid>-<n>
bool is_build_suffix(std::string_view rest) {
  const std::size_t dash = rest.find('-');
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

std::atomic<unsigned> build_counter{0};

}  // namespace

Result<IndexDb> open_db(const fs::path& path) {
  return open_index(path, false);
}

void remove_dead_builds(const fs::path& folder, std::string_view index_name) {
  std::vector<fs::path> builds;
  std::vector<std::pair<fs::path, fs::path>> companions;  // with their build
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::size_t at = name.find(kBuildInfix);
    if (at == std::string::npos || at == 0 || (!index_name.empty() && name.substr(0, at) != index_name)) continue;
    const std::string_view rest = std::string_view(name).substr(at + kBuildInfix.size());
    if (is_build_suffix(rest)) builds.push_back(it->path());
    for (std::string_view suffix : kCompanions)
      if (rest.ends_with(suffix) && is_build_suffix(rest.substr(0, rest.size() - suffix.size())))
        companions.emplace_back(it->path(), folder / name.substr(0, name.size() - suffix.size()));
  }
  for (const auto& build : builds)
    if (platform::remove_unlocked_file(build))
      for (std::string_view suffix : kCompanions) fs::remove(build.string() + std::string(suffix), ec);
  for (const auto& [companion, build] : companions)
    if (!fs::exists(build, ec) && !ec) fs::remove(companion, ec);
}

Result<IndexBuild> IndexBuild::start(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(ec.message());
  remove_dead_builds(target.parent_path(), target.filename().string());
  for (int attempt = 0;; ++attempt) {
    fs::path path = target;
    path += fmt::format("{}{}-{}", kBuildInfix, ::getpid(), build_counter++);
    auto lock = KOVRA_TRY(platform::create_locked_file(path));
    if (lock) return IndexBuild(target, std::move(path), std::move(*lock));
    if (attempt == 100) return fail(system_error_text(EEXIST));
  }
}

struct IndexBuild::Flusher {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, stop = false;
  std::jthread thread;
};

IndexBuild::IndexBuild(fs::path target, fs::path path, platform::Fd lock)
    : target_(std::move(target)), path_(std::move(path)), lock_(std::move(lock)) {}

IndexBuild::IndexBuild(IndexBuild&&) noexcept = default;

IndexBuild::~IndexBuild() {
  if (lock_) remove();
}

void IndexBuild::flush_ahead() {
  if (!lock_) return;
  if (!flusher_) {
    flusher_ = std::make_unique<Flusher>();
    flusher_->thread = std::jthread([f = flusher_.get(), fd = lock_.get()] {
      std::unique_lock lock(f->mu);
      while (true) {
        f->cv.wait(lock, [&] { return f->asked || f->stop; });
        if (f->stop) return;
        f->asked = false;
        lock.unlock();
        (void)::fdatasync(fd);
        lock.lock();
      }
    });
  }
  {
    std::lock_guard lock(flusher_->mu);
    flusher_->asked = true;
  }
  flusher_->cv.notify_one();
}

void IndexBuild::stop_flushing() {
  if (!flusher_) return;
  {
    std::lock_guard lock(flusher_->mu);
    flusher_->stop = true;
  }
  flusher_->cv.notify_one();
  flusher_.reset();  // joins the thread
}

void IndexBuild::remove() {
  stop_flushing();
  std::error_code ec;
  fs::remove(path_, ec);
  for (std::string_view suffix : kCompanions) fs::remove(path_.string() + std::string(suffix), ec);
  lock_ = {};
}

Result<IndexDb> IndexBuild::open() {
  return open_index(path_, true);
}

Result<bool> IndexBuild::publish(IndexDb db) {
  bool wal = false;
  {
    IndexDb closing = std::move(db);
    auto mode = closing.db.prepare("PRAGMA journal_mode=WAL");
    if (mode && mode->step() && mode->column_text(0).value_or("") == "wal") wal = true;
  }
  // Closed, its log went into the file; one left over holds pages the file
  // lacks.
  std::error_code ec;
  if (!wal || fs::exists(path_.string() + "-wal", ec) || ec) {
    remove();
    return false;
  }
  stop_flushing();
  KOVRA_TRY(platform::sync_file(lock_));
  if (auto moved = platform::rename_no_replace(path_, target_); !moved) {
    remove();
    if (moved.error() == EEXIST) return false;
    return fail(system_error_text(moved.error()));
  }
  platform::sync_dir(target_.parent_path());
  lock_ = {};
  return true;
}

namespace {

// The definitions, walking whichever of the two sides of `is_def` is
// smaller: both in chunks of doubling size until one ends. A count of all
// rows reads only page headers, so the references' side alone gives the
// definitions as the rest (a tree of C headers has hardly any references).
Result<std::int64_t> count_definitions(Database& db) {
  using Step = core::sqlite::Statement::Step;
  auto chunk = KOVRA_TRY(db.prepare(
      "SELECT COUNT(*), MAX(id) FROM (SELECT id FROM symbols WHERE is_def = ?1 AND id > ?2 ORDER BY id LIMIT ?3)"));
  std::int64_t counted[2] = {0, 0}, after[2] = {std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t size = 4096;; size *= 2) {
    for (int side : {0, 1}) {
      chunk.reset();
      KOVRA_TRY(chunk.bind(1, static_cast<std::int64_t>(side)));
      KOVRA_TRY(chunk.bind(2, after[side]));
      KOVRA_TRY(chunk.bind(3, size));
      if (KOVRA_TRY(chunk.step()) != Step::row) return fail("no count");
      const std::int64_t n = KOVRA_TRY(chunk.column_int64(0));
      counted[side] += n;
      if (n < size) {
        if (side == 1) return counted[1];
        return KOVRA_TRY(count(db, "SELECT COUNT(*) FROM symbols")) - counted[0];
      }
      after[side] = KOVRA_TRY(chunk.column_int64(1));
    }
  }
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> count_files_and_symbols(Database& db) {
  auto files = count(db, "SELECT COUNT(*) FROM files");
  auto defs = count_definitions(db);
  return {files ? static_cast<std::uint64_t>(*files) : 0, defs ? static_cast<std::uint64_t>(*defs) : 0};
}

void remove_db_files(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  auto wal = path;
  wal.replace_extension(".db-wal");
  fs::remove(wal, ec);
  auto shm = path;
  shm.replace_extension(".db-shm");
  fs::remove(shm, ec);
  fs::remove(shard_lock_path(path), ec);
}

fs::path shard_lock_path(const fs::path& db_file) {
  fs::path path = db_file;
  path.replace_extension(".shards.lock");
  return path;
}

}  // namespace kovra::index

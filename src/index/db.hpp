// The code index database of one project: where it lives, the writing
// connection with its schema, and the two counts reported everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "platform/file_ops.hpp"

namespace kovra::index {

inline constexpr int kSchemaVersion = 5;

// Full-text rows of a file carry rowids (file id << kFtsLineBits) | line, so
// a file's lines delete as one rowid range.
inline constexpr int kFtsLineBits = 22;

// Pages of a new index file (and of a first scan's full-text shards).
inline constexpr std::int64_t kPageSize = 16384;

// The statements run once per tag, module, pair or line, and those run once
// per file, prepared once per connection.
enum class Cached {
  symbol,
  import,
  inherit,
  fts,
  file_insert,
  file_id,
  file_mtime,
  file_delete,
  fts_range_delete,
  issue_insert,
  issue_delete,
  count_
};

// A writing connection to one index database.
struct IndexDb {
  core::sqlite::Database db;
  std::array<std::optional<core::sqlite::Statement>, static_cast<std::size_t>(Cached::count_)> cache;
  // Set while the full-text table was created afresh in the open transaction
  // and holds only rows of files inserted since: no earlier file id has rows.
  bool fts_fresh = false;

  // Reset and ready for binding; callers reset a query they leave unfinished.
  Result<core::sqlite::Statement*> statement(Cached which);
};

// data_dir()/index.
std::filesystem::path index_dir();

// index_dir()/<FNV-1a 64 of the path text, 16 hex digits>.db. Creates nothing.
std::filesystem::path db_path(std::string_view project_path);

// Opens (creating file and folder when missing) with WAL, synchronous NORMAL,
// foreign keys and a 5000 ms busy timeout, then brings the schema up to date.
Result<IndexDb> open_db(const std::filesystem::path& path);

// A new index written into a file of its own beside `target` while no index
// is there: never journaled to disk nor flushed on the way, then flushed once
// and moved to `target` unless a file took that name meanwhile, so each page
// is written once. Its name is the target's with ".building-<pid>-<n>"; the
// file is locked while this lives, and removed unless it was moved.
class IndexBuild {
 public:
  // Removes the build files of `target` left by scans that ended (removes
  // none a live one holds), then makes a new one.
  static Result<IndexBuild> start(const std::filesystem::path& target);
  IndexBuild(IndexBuild&&) noexcept;
  IndexBuild& operator=(IndexBuild&&) = delete;
  ~IndexBuild();

  const std::filesystem::path& path() const { return path_; }

  // The writing connection with the schema of open_db; one at a time.
  Result<IndexDb> open();

  // Flushes what the file holds so far on a thread of its own while the
  // scan goes on, so the flush in publish has little left to write. Asked
  // while one runs, another follows it. Its failures are the final flush's
  // to report.
  void flush_ahead();

  // Closes `db` in WAL mode (as open_db leaves an index), flushes the file
  // and moves it to the target. False when a file is at the target by then
  // or the build cannot be moved whole: the build is removed, the target
  // left as it is.
  Result<bool> publish(IndexDb db);

 private:
  struct Flusher;
  IndexBuild(std::filesystem::path target, std::filesystem::path path, platform::Fd lock);
  void stop_flushing();
  void remove();

  std::filesystem::path target_, path_;
  platform::Fd lock_;
  std::unique_ptr<Flusher> flusher_;  // once flush_ahead is asked
};

// Removes the build files in `folder` (with their companions) that no live
// scan holds: of the index named `index_name`, or of every index.
void remove_dead_builds(const std::filesystem::path& folder, std::string_view index_name = {});

// Drops everything unless user_version is current, then creates the tables.
Status create_schema(core::sqlite::Database& db);

// The plain tables and their indexes (the first step of create_schema).
Status create_row_tables(core::sqlite::Database& db);

// The full-text table (the last step of create_schema).
Status create_fts_table(core::sqlite::Database& db);

// Keeping the definition-name table in step row by row costs a scan that
// writes many files more than all its other writes: such a scan suspends the
// upkeep inside its transaction and rebuilds the table once before it ends.
Status suspend_name_upkeep(core::sqlite::Database& db);
// The definitions a scan wrote into an index that held none, counted as it
// wrote them: the name tables' rows without a pass over every symbol.
// Hashed while counted; put in order once, when written.
struct NameCounts {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Counts = std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>>;
  Counts names;
  std::unordered_map<std::string, Counts, Hash, std::equal_to<>> kinds;  // by kind, then name
  void add(std::string_view kind, std::string_view name);
  // Adds in the counts of `other`, taking its entries.
  void add_all(NameCounts&& other);
};
// From `counted` when given, else from the stored definitions.
Status rebuild_name_index(core::sqlite::Database& db, const NameCounts* counted = nullptr);
// The name tables, their trigram index and their triggers, as an index has
// them, in a scratch database with the row tables.
Status create_name_tables(core::sqlite::Database& db);
// Copies the name tables and their trigram index as rebuild_name_index left
// them in the attached `schema` into those of `db`'s own, which must hold no
// names yet, in its open transaction. Then it keeps them up to date again
// (the triggers), so the definitions must be in before.
Status copy_name_index(core::sqlite::Database& db, std::string_view schema);

// ANALYZE of every table of `db`, except that the tables in `known_rows`
// (without any index, holding the given number of rows) get the statistics
// ANALYZE writes for them without its pass over every row.
Status analyze(core::sqlite::Database& db, const std::vector<std::pair<std::string, std::int64_t>>& known_rows);

// FTS5 writes a segment each time its pending rows reach 1 MiB, and the
// trigram table's many small segments then cost a scan most of its time in
// merges. A scan that writes many files gathers 8 MiB at a time inside its
// transaction and sets the default back before it commits.
Status widen_fts_batches(core::sqlite::Database& db);
Status restore_fts_batches(core::sqlite::Database& db);
// A scan that fills a fresh full-text table merges none of its segments as
// it writes them, then all of them once (merging as it goes, the default,
// again after that): the updates after it find no merge work left over.
Status suspend_fts_merges(core::sqlite::Database& db);
Status merge_fts_once(core::sqlite::Database& db);

// Connection settings for a scan's one large transaction: a bigger page
// cache and temporary data in memory. Nothing of them is stored.
Status tune_for_scan(core::sqlite::Database& db);

// Indexed files and definitions; a failing count reads 0.
std::pair<std::uint64_t, std::uint64_t> count_files_and_symbols(core::sqlite::Database& db);

// Removes the database and its -wal and -shm companions and its scan's lock
// file; missing or stuck files are passed over.
void remove_db_files(const std::filesystem::path& path);

// The file a fresh scan of the database at `db_file` locks while its
// full-text shards are in use.
std::filesystem::path shard_lock_path(const std::filesystem::path& db_file);

}  // namespace kovra::index

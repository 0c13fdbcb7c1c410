// The full scan of a project and the per-file steps the incremental update
// shares with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "index/db.hpp"
#include "index/parse.hpp"
#include "index/walk.hpp"

namespace kovra::index {

inline constexpr std::uint64_t kMaxFileBytes = 2097152;

// One parser cache per parsing thread; kept by its owner across scans and
// used by one scan at a time. The first cache also serves single files.
class ParserPool {
 public:
  // `threads` 0: one per core, twelve at most.
  explicit ParserPool(unsigned threads = 0);
  std::size_t size() const { return caches_.size(); }
  parse::ParserCache& at(std::size_t i) { return *caches_[i]; }

 private:
  std::vector<std::unique_ptr<parse::ParserCache>> caches_;
};

// True when a component of `path` is exactly out, .git, dist, target or
// node_modules. Callers pass the path relative to the project.
bool is_ignored_path(const std::filesystem::path& path);

// `file` relative to `project` ("/"-separated, invalid UTF-8 replaced); the
// whole path when it lies outside.
std::string rel_path(const std::filesystem::path& project, const std::filesystem::path& file);

// The lower-cased extension, or "" (no dot, only a leading dot, nothing after
// it, or not UTF-8).
std::string file_extension(const std::filesystem::path& path);

// Whole milliseconds since 1970 of a file time; 0 before.
std::int64_t mtime_ms(std::filesystem::file_time_type time);

// Replaces every row of one file: those of the files table (write_file_row,
// giving its new id), its symbols, imports and inheritance pairs
// (write_definition_rows; both: write_file_meta_rows), then its full-text
// rows.
Result<std::int64_t> write_file_row(IndexDb& db, std::string_view rel, std::int64_t mtime, std::string_view lang);
Status write_definition_rows(IndexDb& db, std::int64_t file_id, const parse::ParseResult& parsed);
Result<std::int64_t> write_file_meta_rows(IndexDb& db, std::string_view rel, std::int64_t mtime,
                                          const parse::ParseResult& parsed);
Status write_file_rows(IndexDb& db, std::string_view rel, std::int64_t mtime, const parse::ParseResult& parsed,
                       std::string_view text);

Status record_parse_issue(IndexDb& db, std::string_view rel, std::string_view ext, std::string_view reason);

// The issue of a file that was not read: "too_large", else "read_failed".
Status record_refused_file(IndexDb& db, const std::filesystem::path& project, const walk::RefusedFile& file);

// Deletes the rows of `rel` and, with `subtree`, of every path below `rel/`
// (compared byte for byte).
Status delete_file_rows(IndexDb& db, std::string_view rel, bool subtree);

// Below this much source a fresh full-text table is filled by the writer
// alone: the shards' files and threads cost more than they save.
inline constexpr std::uint64_t kShardMinBytes = 8ull << 20;

// Walks, re-parses changed files (all with `force`), forgets vanished ones,
// resolves imports; returns the indexed files and definitions. A scan that
// fills the full-text table afresh from `shard_min_bytes` of source on
// does so on several threads (FtsShards).
Result<std::pair<std::uint64_t, std::uint64_t>> index_full_scan(ParserPool& pool, std::string_view project_path,
                                                                bool force,
                                                                std::uint64_t shard_min_bytes = kShardMinBytes);

// What the walk of a full scan met, with each file's metadata as it was then.
struct ScanListing {
  struct File {
    std::filesystem::path path;
    std::string rel, ext;
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
  };
  struct Issue {
    std::string rel, ext, reason;
  };
  std::vector<File> files;                 // to parse unless current
  std::vector<Issue> issues;               // "metadata_failed", "too_large"
  std::vector<walk::RefusedFile> refused;  // steering files not read
  std::unordered_set<std::string> seen;    // every listed file with a language
  std::uint64_t bytes = 0;                 // of `files`
};

// The two halves of index_full_scan: the walk, then the rest. The files are
// read after the walk, so any of them may be something else by then.
Result<ScanListing> list_for_scan(const std::filesystem::path& project);
Result<std::pair<std::uint64_t, std::uint64_t>> index_listing(ParserPool& pool, std::string_view project_path,
                                                              bool force, ScanListing listing,
                                                              std::uint64_t shard_min_bytes = kShardMinBytes);

}  // namespace kovra::index

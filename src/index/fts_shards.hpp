// A fresh full-text table filled on several threads. The writer puts each
// row into the table's content and size records itself; each shard, a
// scratch database beside the index, indexes the lines of every Nth group of
// files in a contentless table of the same columns and merges them into one
// segment. The shards' segments then move into the index's table in its
// transaction under new ids, with a structure record and totals written for
// them. That layout is FTS5's own, so shards are used only with the SQLite
// release it was checked on.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "platform/file_ops.hpp"

namespace kovra::index {

// The full-text rows of `text`: its lines (numbered from 1, a trailing
// carriage return cut) with at least three characters besides white space.
Status for_each_fts_line(std::string_view text, const std::function<Status(std::int64_t, std::string_view)>& row);

// One of those rows: its line, where it lies in the text, and its tokens
// for the trigram tokenizer.
struct FtsLine {
  std::int64_t line = 0;
  std::uint32_t offset = 0, length = 0;
  std::uint64_t tokens = 0;
};
std::vector<FtsLine> fts_lines(std::string_view text);

class FtsShards {
 public:
  // Shards at most.
  static constexpr unsigned kMaxShards = 16;

  // Scratch files for `count` shards of the index at `db_file`, whose
  // segments go into `main`; their threads wait for files. Leftovers of an
  // earlier run are removed first. None while another scan of that index,
  // in this process or another, holds its shards.
  static Result<std::unique_ptr<FtsShards>> start(core::sqlite::Database& main, const std::filesystem::path& db_file,
                                                  unsigned count);
  FtsShards(const FtsShards&) = delete;
  FtsShards& operator=(const FtsShards&) = delete;
  // Stops the threads and removes the scratch files.
  ~FtsShards();

  // Writes a file's full-text rows into the content of `main`'s table and
  // hands its text to its shard for the index; waits while that shard has
  // much text waiting. Fails once a shard has failed.
  Status add(std::int64_t file_id, std::string_view rel, std::string text);
  // The same with the rows fts_lines gave for `text`.
  Status add(std::int64_t file_id, std::string_view rel, std::string text, const std::vector<FtsLine>& lines);

  // No more files: the shards merge what they hold on their threads.
  void close_input();

  // Closes the input and moves the shards' segments into the `fts` table of
  // `main`, each shard's once it is done, which must be new in the open
  // transaction with nothing written to it yet.
  Status finish();

  // After finish: the rows it left in the table's records that have no
  // index besides their row id (fts_data, fts_content, fts_docsize), by
  // table; none when FTS5 indexed the rows itself.
  std::vector<std::pair<std::string, std::int64_t>> unindexed_rows() const;

  // Stops the threads as the destructor does, then removes the scratch files
  // on a thread of its own (removing large files takes a while), which holds
  // the shards' lock until they are gone. The caller joins it; nothing for
  // no shards.
  static std::jthread stop_and_remove(std::unique_ptr<FtsShards> shards);

  // Shard files of `db_file`, as named on disk: the full-text shards', and
  // the two of the definition rows and their names (RowShard) under the
  // same lock.
  static std::filesystem::path shard_path(const std::filesystem::path& db_file, unsigned shard);
  static std::filesystem::path rows_path(const std::filesystem::path& db_file);
  static std::filesystem::path names_path(const std::filesystem::path& db_file);

  const std::filesystem::path& db_file() const { return db_file_; }

  // Whether `file` is a shard file that a running scan holds.
  static bool in_use(const std::filesystem::path& file);

 private:
  struct File {
    std::int64_t id;
    std::string text;
  };
  struct Shard {
    std::filesystem::path path;
    std::optional<core::sqlite::Database> db;  // its thread's, until it is done
    std::mutex mu;
    std::condition_variable cv;
    std::deque<File> queue;
    std::uint64_t queued_bytes = 0;
    bool closed = false;
    Status status;
    std::jthread thread;
  };

  FtsShards(core::sqlite::Database& main, std::filesystem::path db_file) : main_(main), db_file_(std::move(db_file)) {}
  void run(Shard& shard);
  Status merge_into_main();
  void stop();

  core::sqlite::Database& main_;
  std::filesystem::path db_file_;
  platform::Fd lock_;  // held until the shard files are gone
  std::vector<std::unique_ptr<Shard>> shards_;
  // The writer's statements on main: of many rows, of one row.
  std::optional<core::sqlite::Statement> content_, sizes_, single_content_, single_sizes_;
  std::array<std::uint64_t, 4> totals_{};  // rows, then each column's tokens
  std::atomic<bool> abandoned_{false};     // the scan failed: no shard merges
  std::optional<std::int64_t> data_rows_;  // of main's fts_data once merged
  bool files_removed_elsewhere_ = false;
};

}  // namespace kovra::index

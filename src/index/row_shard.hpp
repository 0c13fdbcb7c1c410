// The symbol, import and inheritance rows of a scan into an empty index,
// written on a thread of their own into a scratch database beside the index
// while the writer goes on with the files and their full-text rows, then
// copied into the index's tables at the end. Once it has them all, the
// thread builds the name tables of their definitions in a second scratch
// database, while the index's connection copies the rows. The scratch
// tables are the index's own, indexes and all, so SQLite copies each table
// with its indexes record by record in order instead of inserting its rows
// one by one; that needs the index's connection without foreign keys
// checked (the rows refer to files the writer wrote under the same ids).
// The scratch files are among the full-text shards' files, under their lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "index/db.hpp"
#include "index/fts_shards.hpp"
#include "index/parse.hpp"

namespace kovra::index {

class RowShard {
 public:
  // The scratch files of the scan that holds `shards`, attached to `main`,
  // which must be outside a transaction; its thread waits for files.
  static Result<std::unique_ptr<RowShard>> start(core::sqlite::Database& main, const FtsShards& shards);
  RowShard(const RowShard&) = delete;
  RowShard& operator=(const RowShard&) = delete;
  // Stops the thread, detaches and removes the scratch files; `main` must be
  // outside a transaction again by then.
  ~RowShard();

  // Hands the rows of the file under `file_id` to the thread; waits while
  // many files wait. Fails once the thread has failed, with its failure.
  Status add(std::int64_t file_id, parse::ParseResult parsed);

  // No more files: the thread writes the last rows, then the name tables of
  // their definitions from `names`, counted as the files were parsed.
  void close_input(NameCounts names);

  // Waits for the thread's last rows and copies them into `main`'s tables,
  // which must be empty, in its open transaction; the thread meanwhile
  // builds the name tables.
  Status copy_rows();

  // The rows as copy_rows, unless they are copied already; then waits for
  // the thread and copies the name tables, once it made them.
  Status finish();

 private:
  struct File {
    std::int64_t id;
    parse::ParseResult parsed;
  };

  RowShard(core::sqlite::Database& main, std::filesystem::path path, std::filesystem::path names_path)
      : main_(main), path_(std::move(path)), names_path_(std::move(names_path)) {}
  // The thread's body: the rows of each file received, in one transaction,
  // told to `rows_written`; then the names, when given.
  Status run(core::sqlite::Database rows, core::sqlite::Database names, core::Receiver<File>& files);
  // Closes the channel and waits for the thread.
  void stop();

  core::sqlite::Database& main_;
  std::filesystem::path path_, names_path_;
  int attached_ = 0;
  core::Sender<File> files_;
  std::optional<NameCounts> names_;  // given to the thread as its input closes
  std::promise<Status> rows_written_;
  std::future<Status> rows_ready_;  // taken once the rows are copied
  bool names_built_ = false;  // the thread's, once joined
  Status status_;             // the thread's, once joined
  std::jthread thread_;
};

}  // namespace kovra::index

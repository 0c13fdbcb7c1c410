// The symbol, import and inheritance rows of a scan into an empty index,
// written on a thread of their own into a scratch database beside the index
// while the writer goes on with the files and their full-text rows, then
// copied into the index's tables at the end. The scratch tables are the
// index's own, indexes and all, so SQLite copies each table with its indexes
// record by record in order instead of inserting its rows one by one; that
// needs the index's connection without foreign keys checked (the rows refer
// to files the writer wrote under the same ids). The scratch file is one of
// the full-text shards' files, under their lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "index/fts_shards.hpp"
#include "index/parse.hpp"

namespace kovra::index {

class RowShard {
 public:
  // The scratch file of the scan that holds `shards`, attached to `main`,
  // which must be outside a transaction; its thread waits for files.
  static Result<std::unique_ptr<RowShard>> start(core::sqlite::Database& main, const FtsShards& shards);
  RowShard(const RowShard&) = delete;
  RowShard& operator=(const RowShard&) = delete;
  // Stops the thread, detaches and removes the scratch file; `main` must be
  // outside a transaction again by then.
  ~RowShard();

  // Hands the rows of the file under `file_id` to the thread; waits while
  // many rows wait. Fails once the thread has failed.
  Status add(std::int64_t file_id, parse::ParseResult parsed);

  // Waits for the thread's last rows and copies them into `main`'s tables,
  // which must be empty, in its open transaction.
  Status finish();

 private:
  struct File {
    std::int64_t id;
    parse::ParseResult parsed;
  };

  RowShard(core::sqlite::Database& main, std::filesystem::path path) : main_(main), path_(std::move(path)) {}
  void run(core::sqlite::Database db);
  void stop();

  core::sqlite::Database& main_;
  std::filesystem::path path_;
  bool attached_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<File> queue_;
  std::size_t queued_rows_ = 0;
  bool closed_ = false;
  Status status_;
  std::jthread thread_;
};

}  // namespace kovra::index

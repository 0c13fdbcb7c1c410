#include "index/row_shard.hpp"

#include <fmt/format.h>

#include "index/db.hpp"
#include "index/scan.hpp"

namespace kovra::index {

using core::sqlite::Database;

namespace {

// The attached name.
constexpr std::string_view kSchema = "scan_rows";
// Rows waiting for the thread at most before the writer waits (a file with
// more waits for an empty queue).
constexpr std::size_t kMaxQueuedRows = 1 << 18;

std::size_t rows_of(const parse::ParseResult& parsed) {
  return parsed.tags.size() + parsed.imports.size() + parsed.inherits.size();
}

}  // namespace

Result<std::unique_ptr<RowShard>> RowShard::start(Database& main, const FtsShards& shards) {
  std::unique_ptr<RowShard> self(new RowShard(main, FtsShards::rows_path(shards.db_file())));
  remove_db_files(self->path_);
  // The tables are there before `main` attaches the file: a schema changed
  // after it would have `main` read every attached schema again, the busy
  // shards' too, and wait for them.
  Database db =
      KOVRA_TRY(Database::open(self->path_.string(), {.mode = core::sqlite::OpenMode::create, .no_mutex = true}));
  // Scratch, as the full-text shards: nothing to journal or flush. The rows
  // refer to files that only the index holds.
  KOVRA_TRY(db.exec(fmt::format("PRAGMA page_size={}", kPageSize)));
  KOVRA_TRY(
      db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA foreign_keys=OFF; PRAGMA temp_store=MEMORY;"));
  KOVRA_TRY(tune_for_scan(db));
  KOVRA_TRY(create_row_tables(db));
  auto attach = KOVRA_TRY(main.prepare(fmt::format("ATTACH DATABASE ?1 AS {}", kSchema)));
  KOVRA_TRY(attach.bind(1, self->path_.string()));
  KOVRA_TRY(attach.step());
  self->attached_ = true;
  self->thread_ = std::jthread([s = self.get(), db = std::move(db)]() mutable { s->run(std::move(db)); });
  return self;
}

void RowShard::run(Database db) {
  auto body = [&]() -> Status {
    IndexDb scratch{std::move(db), {}};
    KOVRA_TRY(scratch.db.exec("BEGIN"));
    while (true) {
      File file;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) break;
        file = std::move(queue_.front());
        queue_.pop_front();
        queued_rows_ -= rows_of(file.parsed);
      }
      cv_.notify_all();
      KOVRA_TRY(write_definition_rows(scratch, file.id, file.parsed));
    }
    return scratch.db.exec("COMMIT");
  };
  Status status = body();
  std::lock_guard lock(mu_);
  status_ = std::move(status);
  closed_ = true;  // a failed thread takes no more files
  queue_.clear();
  queued_rows_ = 0;
  cv_.notify_all();
}

Status RowShard::add(std::int64_t file_id, parse::ParseResult parsed) {
  const std::size_t rows = rows_of(parsed);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || queue_.empty() || queued_rows_ + rows <= kMaxQueuedRows; });
  if (closed_) return status_ ? fail("definition rows closed") : fail(status_.error());
  queued_rows_ += rows;
  queue_.push_back({file_id, std::move(parsed)});
  lock.unlock();
  cv_.notify_all();
  return {};
}

void RowShard::stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status RowShard::finish() {
  stop();
  if (!status_) return fail(status_.error());
  for (std::string_view table : {"symbols", "imports", "inherits"})
    KOVRA_TRY(main_.exec(fmt::format("INSERT INTO main.{0} SELECT * FROM {1}.{0}", table, kSchema)));
  return {};
}

RowShard::~RowShard() {
  stop();
  if (attached_) (void)main_.exec(fmt::format("DETACH DATABASE {}", kSchema));
  remove_db_files(path_);
}

}  // namespace kovra::index

#include "index/row_shard.hpp"

#include <fmt/format.h>

#include "index/db.hpp"
#include "index/scan.hpp"

namespace kovra::index {

using core::sqlite::Database;

namespace {

// The attached name.
constexpr std::string_view kSchema = "scan_rows";
// Files waiting for the thread at most before the writer waits. The thread
// writes a file's rows faster than a file is parsed (a dense 2 MiB file:
// about 0.7 s against 2.5 s), so only ordinary files ever wait.
constexpr std::size_t kMaxQueuedFiles = 1024;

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
  auto [files, received] = core::make_channel<File>(kMaxQueuedFiles);
  self->files_ = std::move(files);
  self->thread_ = std::jthread([s = self.get(), db = std::move(db), received = std::move(received)]() mutable {
    s->status_ = s->run(std::move(db), received);
  });
  return self;
}

Status RowShard::run(Database db, core::Receiver<File>& files) {
  IndexDb scratch{std::move(db), {}};
  KOVRA_TRY(scratch.db.exec("BEGIN"));
  while (auto file = files.recv()) KOVRA_TRY(write_definition_rows(scratch, file->id, file->parsed));
  return scratch.db.exec("COMMIT");
}

Status RowShard::add(std::int64_t file_id, parse::ParseResult parsed) {
  if (files_.send({file_id, std::move(parsed)})) return {};
  // The thread has stopped: its failure is the scan's.
  stop();
  return status_ ? fail("definition rows closed") : fail(status_.error());
}

void RowShard::stop() {
  files_.reset();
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

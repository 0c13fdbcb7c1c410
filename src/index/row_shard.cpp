#include "index/row_shard.hpp"

#include <fmt/format.h>

#include "index/scan.hpp"

namespace kovra::index {

using core::sqlite::Database;

namespace {

// The attached names.
constexpr std::string_view kSchema = "scan_rows";
constexpr std::string_view kNamesSchema = "scan_names";
// Files waiting for the thread at most before the writer waits. The thread
// writes a file's rows faster than a file is parsed (a dense 2 MiB file:
// about 0.7 s against 2.5 s), so only ordinary files ever wait.
constexpr std::size_t kMaxQueuedFiles = 1024;

// A scratch file with nothing to journal or flush (the rows refer to files
// that only the index holds), with the tables that `create` makes.
Result<Database> open_scratch(const std::filesystem::path& path, Status (*create)(Database&)) {
  remove_db_files(path);
  Database db = KOVRA_TRY(Database::open(path.string(), {.mode = core::sqlite::OpenMode::create, .no_mutex = true}));
  KOVRA_TRY(db.exec(fmt::format("PRAGMA page_size={}", kPageSize)));
  KOVRA_TRY(
      db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA foreign_keys=OFF; PRAGMA temp_store=MEMORY;"));
  KOVRA_TRY(tune_for_scan(db));
  KOVRA_TRY(create(db));
  return db;
}

}  // namespace

Result<std::unique_ptr<RowShard>> RowShard::start(Database& main, const FtsShards& shards) {
  std::unique_ptr<RowShard> self(
      new RowShard(main, FtsShards::rows_path(shards.db_file()), FtsShards::names_path(shards.db_file())));
  // The tables are there before `main` attaches the files: a schema changed
  // after it would have `main` read every attached schema again, the busy
  // shards' too, and wait for them.
  Database rows = KOVRA_TRY(open_scratch(self->path_, create_row_tables));
  Database names = KOVRA_TRY(open_scratch(self->names_path_, [](Database& db) -> Status {
    KOVRA_TRY(create_row_tables(db));  // the triggers' table
    return create_name_tables(db);
  }));
  for (const auto& [path, schema] : {std::pair{&self->path_, kSchema}, std::pair{&self->names_path_, kNamesSchema}}) {
    auto attach = KOVRA_TRY(main.prepare(fmt::format("ATTACH DATABASE ?1 AS {}", schema)));
    KOVRA_TRY(attach.bind(1, path->string()));
    KOVRA_TRY(attach.step());
    ++self->attached_;
  }
  auto [files, received] = core::make_channel<File>(kMaxQueuedFiles);
  self->files_ = std::move(files);
  self->rows_ready_ = self->rows_written_.get_future();
  self->thread_ = std::jthread(
      [s = self.get(), rows = std::move(rows), names = std::move(names), received = std::move(received)]() mutable {
        s->status_ = s->run(std::move(rows), std::move(names), received);
      });
  return self;
}

Status RowShard::run(Database rows, Database names, core::Receiver<File>& files) {
  Status written = [&]() -> Status {
    IndexDb scratch{std::move(rows), {}};
    KOVRA_TRY(scratch.db.exec("BEGIN"));
    while (auto file = files.recv()) KOVRA_TRY(write_definition_rows(scratch, file->id, file->parsed));
    return scratch.db.exec("COMMIT");
  }();
  rows_written_.set_value(written);
  KOVRA_TRY(std::move(written));
  if (!names_) return {};
  KOVRA_TRY(names.exec("BEGIN"));
  KOVRA_TRY(rebuild_name_index(names, &*names_));
  KOVRA_TRY(names.exec("COMMIT"));
  names_.reset();
  names_built_ = true;
  return {};
}

Status RowShard::add(std::int64_t file_id, parse::ParseResult parsed) {
  if (files_.send({file_id, std::move(parsed)})) return {};
  // The thread has stopped: its failure is the scan's.
  stop();
  return status_ ? fail("definition rows closed") : fail(status_.error());
}

void RowShard::close_input(NameCounts names) {
  names_ = std::move(names);
  files_.reset();
}

void RowShard::stop() {
  files_.reset();
  if (thread_.joinable()) thread_.join();
}

Status RowShard::copy_rows() {
  files_.reset();
  if (!rows_ready_.valid()) return fail("definition rows copied already");
  KOVRA_TRY(rows_ready_.get());
  for (std::string_view table : {"symbols", "imports", "inherits"})
    KOVRA_TRY(main_.exec(fmt::format("INSERT INTO main.{0} SELECT * FROM {1}.{0}", table, kSchema)));
  return {};
}

Status RowShard::finish() {
  if (rows_ready_.valid()) KOVRA_TRY(copy_rows());
  stop();
  if (!status_) return fail(status_.error());
  if (names_built_) KOVRA_TRY(copy_name_index(main_, kNamesSchema));
  return {};
}

RowShard::~RowShard() {
  stop();
  if (attached_ > 0) (void)main_.exec(fmt::format("DETACH DATABASE {}", kSchema));
  if (attached_ > 1) (void)main_.exec(fmt::format("DETACH DATABASE {}", kNamesSchema));
  remove_db_files(path_);
  remove_db_files(names_path_);
}

}  // namespace kovra::index

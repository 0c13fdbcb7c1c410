/*
 * Carries out the jobs that build, update or delete a project's index database, on one detached
 * thread. Callers put a job into a channel through IndexState; the thread takes it out and run_job
 * turns it into a full scan, an update of some paths or a removal. Counts and errors reach other
 * threads through the shared status table, whose mutex is held for short reads and writes and not
 * while files are parsed. A scan or update that fails leaves its message in the project's
 * lastError, since the submitter gets no answer.
 */
#include "index/indexer.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>
#include <thread>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "index/resolve.hpp"
#include "index/walk.hpp"
#include "platform/thread_name.hpp"

namespace kovra::index {

namespace fs = std::filesystem;

namespace {

// Runs f on the project's entry under the table lock; a project not seen before gets a default
// entry first. f must not lock the same table again, because the mutex is not recursive.
template <class F>
void with_entry(StatusTable& table, const std::string& project, F&& f) {
  std::lock_guard lock(table.mu);
  f(table.entries[project]);
}

void run_scan(ParserPool& pool, StatusTable& table, const ScanJob& job) {
  with_entry(table, job.projectPath, [](IndexStatus& s) { s.indexing = true; });
  // The lock is free while the scan runs, so readers can see `indexing` set meanwhile.
  auto result = index_full_scan(pool, job.projectPath, job.force);
  // A failed scan keeps the counts of the one before it.
  if (result) with_entry(table, job.projectPath, [&](IndexStatus& s) { std::tie(s.files, s.symbols) = *result; });
  with_entry(table, job.projectPath, [&](IndexStatus& s) {
    s.indexing = false;
    s.updatedAt = core::now_ms();
    if (result)
      s.lastError.reset();
    else
      s.lastError = result.error();
  });
}

// Re-indexes or forgets one path of an update; skipped paths keep their rows.
Status update_path(parse::ParserCache& cache, IndexDb& db, const fs::path& project, const std::string& project_text,
                   const fs::path& path) {
  const std::string rel = rel_path(project_text, path);
  if (is_ignored_path(rel)) return {};
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!ec && fs::is_regular_file(status)) {
    if (walk::path_ignored(project, rel, false)) return {};
    const std::string ext = file_extension(path);
    if (!parse::language_for_extension(ext)) return {};
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxFileBytes) return {};
    // Taken before the read: if the file changes in between, the stored time is the older one and
    // a later scan still sees a difference.
    const auto time = fs::last_write_time(path, ec);
    if (ec) return {};
    // Never through a link (a file or folder swapped for one since the change
    // was seen), never blocking on a FIFO.
    const auto read = platform::read_project_file_nofollow(project, path.lexically_relative(project), kMaxFileBytes);
    if (!read) return {};
    const std::string& bytes = *read;
    auto parsed = parse::parse_source(cache, ext, bytes);
    if (!parsed) return {};
    return write_file_rows(db, rel, mtime_ms(time), *parsed, core::utf8_lossy(bytes));
  }
  // Something that is still there but is no regular file, such as a folder or a dangling link,
  // keeps its rows. So does a path that cannot be examined, whose type is then `none`.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return {};
  return delete_file_rows(db, rel, true);
}

void run_update(ParserPool& pool, StatusTable& table, const UpdateJob& job) {
  const fs::path file = db_path(job.projectPath);
  std::error_code ec;
  // An update only amends a database that exists; without one it ends here and touches no status.
  if (!fs::exists(file, ec)) return;
  const fs::path project{job.projectPath};
  // KOVRA_TRY leaves the innermost lambda only. That brings a failure in `steps` back to the
  // ROLLBACK below, and a failure in `body` back to the line that records lastError.
  auto body = [&]() -> Status {
    IndexDb db = KOVRA_TRY(open_db(file));
    KOVRA_TRY(db.db.exec("BEGIN DEFERRED"));
    std::vector<walk::RefusedFile> refused;
    const walk::RefusedSink refuse = [&](const walk::RefusedFile& file) { refused.push_back(file); };
    // While the indexed paths stay the same (every path an indexed file
    // before and after, no alias rules among them, no file gone), only the
    // imports of the files written and those that named them can change:
    // they are resolved again in the same transaction. Otherwise every
    // import is, after it.
    bool same_paths = true;
    // The three statements live inside this lambda, so they are gone before COMMIT or ROLLBACK
    // runs.
    auto steps = [&]() -> Status {
      auto id_of = KOVRA_TRY(db.db.prepare("SELECT id FROM files WHERE rel_path = ?1"));
      auto naming = KOVRA_TRY(db.db.prepare("SELECT id FROM imports WHERE resolved_file_id = ?1"));
      auto count = KOVRA_TRY(db.db.prepare("SELECT count(*) FROM files"));
      const auto file_of = [&](const std::string& rel) -> Result<std::optional<std::int64_t>> {
        id_of.reset();
        KOVRA_TRY(id_of.bind(1, std::string_view(rel)));
        if (KOVRA_TRY(id_of.step()) != core::sqlite::Statement::Step::row) return std::nullopt;
        return KOVRA_TRY(id_of.column_int64(0));
      };
      const auto files = [&]() -> Result<std::int64_t> {
        count.reset();
        KOVRA_TRY(count.step());
        return KOVRA_TRY(count.column_int64(0));
      };
      const std::int64_t files_before = KOVRA_TRY(files());
      std::vector<std::int64_t> written, named;
      for (const auto& path : job.paths) {
        const std::string rel = rel_path(job.projectPath, path);
        if (rel == "tsconfig.json" || rel == "jsconfig.json") same_paths = false;
        // Looked up before update_path changes any rows, so that the imports pointing at the
        // file's present id can still be found.
        const auto before = KOVRA_TRY(file_of(rel));
        if (before) {
          naming.reset();
          KOVRA_TRY(naming.bind(1, *before));
          while (KOVRA_TRY(naming.step()) == core::sqlite::Statement::Step::row)
            named.push_back(KOVRA_TRY(naming.column_int64(0)));
        }
        KOVRA_TRY(update_path(pool.at(0), db, project, job.projectPath, path));
        const auto after = KOVRA_TRY(file_of(rel));
        // A path without a row on either side counts as a change too, for instance an ignored file
        // that was never indexed.
        if (!before || !after) same_paths = false;
        if (after) written.push_back(*after);
      }
      // Catches rows that came or went without being one of the job's own paths.
      if (same_paths && KOVRA_TRY(files()) != files_before) same_paths = false;
      if (same_paths) KOVRA_TRY(resolve_imports_of(db.db, project, written, named, &refuse));
      return {};
    }();
    if (steps) steps = db.db.exec("COMMIT");
    if (!steps) {
      (void)db.db.exec("ROLLBACK");
      return steps;
    }
    // Runs after the commit: if it fails, the error is reported but the file rows written above
    // stay.
    if (!same_paths) KOVRA_TRY(index_resolve_imports(db.db, project, &refuse));
    for (const auto& file : refused) KOVRA_TRY(record_refused_file(db, project, file));
    const auto counts = count_files_and_symbols(db.db);
    with_entry(table, job.projectPath, [&](IndexStatus& s) { std::tie(s.files, s.symbols) = counts; });
    // The few pages an update wrote stay in the log for a later commit's
    // checkpoint instead of costing each update a checkpoint of its own.
    sqlite3_db_config(db.db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return {};
  }();
  if (!body) with_entry(table, job.projectPath, [&](IndexStatus& s) { s.lastError = body.error(); });
}

void run_remove(StatusTable& table, const RemoveJob& job) {
  // Jobs run one after another on this thread, so none of its scans or updates has the database
  // open here.
  remove_db_files(db_path(job.projectPath));
  std::lock_guard lock(table.mu);
  table.entries.erase(job.projectPath);
}

}  // namespace

json::Json status_json(const IndexStatus& s) {
  json::Json out = json::Json::object();
  out["indexing"] = s.indexing;
  out["files"] = s.files;
  out["symbols"] = s.symbols;
  out["lastError"] = s.lastError ? json::Json(*s.lastError) : json::Json(nullptr);
  out["updatedAt"] = s.updatedAt;
  return out;
}

IndexStatus StatusTable::get(const std::string& project) {
  // The entry is copied out under the lock, and an unknown project reads as a default status
  // without being added to the table.
  std::lock_guard lock(mu);
  auto it = entries.find(project);
  return it == entries.end() ? IndexStatus{} : it->second;
}

void IndexState::submit(IndexJob job) {
  std::lock_guard lock(sender_mu_);
  (void)sender_.send(std::move(job));
}

// The last branch takes whatever is neither a scan nor an update, so a new job type needs a branch
// of its own or std::get throws.
void run_job(ParserPool& pool, StatusTable& table, const IndexJob& job) {
  if (const auto* scan = std::get_if<ScanJob>(&job))
    run_scan(pool, table, *scan);
  else if (const auto* update = std::get_if<UpdateJob>(&job))
    run_update(pool, table, *update);
  else
    run_remove(table, std::get<RemoveJob>(job));
}

void run_indexer(core::Receiver<IndexJob> receiver, std::shared_ptr<StatusTable> table) {
  // Lives as long as the loop, so what the parsers have compiled serves later jobs as well.
  ParserPool pool;
  while (auto job = receiver.recv()) run_job(pool, *table, *job);
}

Result<std::unique_ptr<IndexState>> start_indexer() {
  auto [sender, receiver] = core::make_channel<IndexJob>(0);
  auto table = std::make_shared<StatusTable>();
  try {
    // The thread holds its own share of the table, which therefore outlives the IndexState if that
    // is destroyed first.
    std::thread([receiver = std::move(receiver), table]() mutable {
      platform::set_current_thread_name("kovra-indexer");
      run_indexer(std::move(receiver), std::move(table));
    }).detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("启动索引线程失败: {}", e.what()));
  }
  return std::make_unique<IndexState>(std::move(sender), std::move(table));
}

}  // namespace kovra::index

#include "index/scan.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/fts5_records.hpp"
#include "core/text.hpp"
#include "index/fts_shards.hpp"
#include "index/resolve.hpp"
#include "index/row_shard.hpp"
#include "index/walk.hpp"

namespace kovra::index {

namespace fs = std::filesystem;
using core::sqlite::Statement;
using Step = Statement::Step;

namespace {

bool is_fixed_ignored_name(std::string_view name) {
  return name == "out" || name == ".git" || name == "dist" || name == "target" || name == "node_modules";
}

// A file the walk listed below the project folder `root_fd`: never through
// a link (a file or folder swapped for one since), never blocking on a FIFO.
std::optional<std::string> read_file(int root_fd, const fs::path& project, const fs::path& path) {
  auto read = platform::read_project_file_nofollow(root_fd, path.lexically_relative(project), kMaxFileBytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Status run(IndexDb& db, std::string_view sql, std::string_view rel) {
  auto stmt = KOVRA_TRY(db.db.prepare(sql));
  KOVRA_TRY(stmt.bind(1, rel));
  KOVRA_TRY(stmt.step());
  return {};
}

// Issue rows of files that steer the scan (ignore files, tsconfig.json, ...)
// rather than being indexed: they have no language, and every full scan
// records them afresh.
Status clear_steering_issues(IndexDb& db) {
  std::vector<std::string> langs;
  {
    auto stmt = KOVRA_TRY(db.db.prepare("SELECT DISTINCT lang FROM parse_issues"));
    while (KOVRA_TRY(stmt.step()) == Step::row) {
      auto lang = KOVRA_TRY(stmt.column_text(0));
      if (!parse::language_for_extension(lang)) langs.push_back(std::move(lang));
    }
  }
  for (const auto& lang : langs) KOVRA_TRY(run(db, "DELETE FROM parse_issues WHERE lang = ?1", lang));
  return {};
}

Status run_cached(IndexDb& db, Cached which, std::string_view rel) {
  Statement* s = KOVRA_TRY(db.statement(which));
  KOVRA_TRY(s->bind(1, rel));
  KOVRA_TRY(s->step());
  return {};
}

Status delete_fts_of(IndexDb& db, std::int64_t file_id) {
  Statement* s = KOVRA_TRY(db.statement(Cached::fts_range_delete));
  KOVRA_TRY(s->bind(1, file_id << kFtsLineBits));
  KOVRA_TRY(s->bind(2, (file_id + 1) << kFtsLineBits));
  KOVRA_TRY(s->step());
  return {};
}

// The stored modification time of `rel`, if it has a files row.
std::optional<std::int64_t> stored_mtime(IndexDb& db, std::string_view rel) {
  auto s = db.statement(Cached::file_mtime);
  if (!s || !(*s)->bind(1, rel)) return std::nullopt;
  std::optional<std::int64_t> out;
  if (auto step = (*s)->step(); step && *step == Step::row)
    if (auto v = (*s)->column_int64(0)) out = *v;
  (*s)->reset();
  return out;
}

// The id of the files row of `rel`, if any.
Result<std::optional<std::int64_t>> file_id_of(IndexDb& db, std::string_view rel) {
  Statement* s = KOVRA_TRY(db.statement(Cached::file_id));
  KOVRA_TRY(s->bind(1, rel));
  auto step = s->step();
  Result<std::optional<std::int64_t>> out = std::nullopt;
  if (!step)
    out = fail(step.error());
  else if (*step == Step::row)
    out = s->column_int64(0);
  s->reset();
  return out;
}

// A file picked for parsing, and what its parse gave.
struct Job {
  fs::path path;
  std::string rel, ext;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;  // from the walk's metadata
  bool read_failed = false;
  std::optional<std::string> bytes;  // as read; decoded once parsed
  std::optional<parse::ParseResult> parsed;
  std::vector<FtsLine> lines;  // of the decoded text, for the shards
};

// What parsing `text` may hold at its peak, its syntax tree above all:
// 120 to 200 bytes per token in every grammar, whether the tokens are dense
// (a 2 MiB minified file about 400 MB) or spread out (a header of the same
// size with a sixth of the tokens). A token here begins at each run of
// letters, digits and underscores and at each other mark besides white
// space.
std::uint64_t parse_cost(std::string_view text) {
  static constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> c{};  // 0 space, 1 word, 2 mark
    for (int b = 0; b < 256; ++b) {
      const bool word =
          (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' || b >= 0x80;
      const bool space = b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\v' || b == '\f';
      c[b] = word ? 1 : space ? 0 : 2;
    }
    return c;
  }();
  std::uint64_t tokens = 0;
  std::uint8_t prev = 0;
  for (const char ch : text) {
    const std::uint8_t k = kClass[static_cast<unsigned char>(ch)];
    tokens += k == 2 || (k == 1 && prev != 1);
    prev = k;
  }
  return std::max<std::uint64_t>(tokens, 256) * 256;
}

// The memory a parsed file holds until it is written: its text and tags.
std::uint64_t held_bytes(const Job& job) {
  std::uint64_t n = job.bytes ? job.bytes->capacity() : 0;
  n += job.lines.capacity() * sizeof(FtsLine);
  if (job.parsed) {
    for (const auto& t : job.parsed->tags)
      n += sizeof t + t.name.capacity() + t.kind.capacity() + t.signature.capacity();
    for (const auto& m : job.parsed->imports) n += sizeof m + m.capacity();
    for (const auto& p : job.parsed->inherits) n += sizeof p + p.child.capacity() + p.parent.capacity();
  }
  return n;
}

// Parses the jobs on the pool's threads, hands each parsed one to
// `after_parse` on its worker (with the worker's number), tells `worker_done`
// of each worker that has no file left to take, and hands all of them to
// `write` on this thread, in order. The workers run ahead of the writer by a bounded number
// of files and of bytes held (the source until parsed, then the text and
// tags): far enough that one slow file at the head is parsed long before the
// writer reaches it. The largest files (a bundle, a generated header) take
// longer to parse than any such lead: they are handed out first, biggest
// first, within a budget of their own, and wait parsed for their turn.
// Besides, the trees being built at once stay within a memory budget, known
// once a file is read, so several huge files are not parsed together: a read
// file whose tree does not fit waits for a parse to end, and the thread that
// ran it takes the file on.
Status parse_and_write(ParserPool& pool, const fs::path& project, std::vector<Job>& jobs,
                       const std::function<void(Job&, std::size_t)>& after_parse,
                       const std::function<void(std::size_t)>& worker_done, const std::function<Status(Job&)>& write) {
  constexpr std::size_t kMaxAhead = 2048;
  constexpr std::uint64_t kMaxAheadBytes = 128ull << 20;
  constexpr std::uint64_t kMaxEarlyBytes = 64ull << 20;
  constexpr std::uint64_t kMaxParseCost = 768ull << 20;
  // A parse this large gives the heap of its tree back after.
  constexpr std::uint64_t kLargeCost = 64ull << 20;
  // Files parsed ahead of their turn, so that the writer does not wait for
  // them once it gets there; by half of the threads at most, while the rest
  // keep the files in order coming.
  constexpr std::uint64_t kEarlyBytes = 128ull << 10;
  const std::size_t max_early_parses = std::max<std::size_t>(1, pool.size() / 2);
  // An unopenable folder fails each read.
  const platform::Fd root = platform::open_folder(project).value_or(platform::Fd());
  // The files parsed early, largest first (ties in order).
  std::vector<std::size_t> early;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].size >= kEarlyBytes) early.push_back(i);
  std::stable_sort(early.begin(), early.end(),
                   [&](std::size_t a, std::size_t b) { return jobs[a].size > jobs[b].size; });
  std::mutex mu;
  std::condition_variable room, ready;  // for the workers, for the writer
  std::vector<char> done(jobs.size(), 0), taken(jobs.size(), 0), taken_early(jobs.size(), 0);
  std::vector<std::uint64_t> held(jobs.size(), 0);
  std::vector<std::uint64_t> cost(jobs.size(), 0);  // of each parse, once its file is read
  std::deque<std::size_t> waiting;                  // read files whose parse did not fit yet
  std::size_t next = 0, next_early = 0, written = 0;
  std::uint64_t ahead_bytes = 0;  // held by the files taken in order and not yet written
  std::uint64_t early_bytes = 0;  // the same of the files taken early
  std::uint64_t parsing = 0;      // the cost of the parses under way
  std::size_t parsing_early = 0;  // how many of them are of files taken early
  bool parse_full = false;        // a worker waits for a parse to end
  bool stop = false;
  // The trees being built and what the files taken and not yet written hold
  // (a dense file's tags can outweigh its tree) stay within one budget; the
  // writer's next file is parsed whenever no other parse runs.
  const auto parse_fits = [&](std::size_t i, std::uint64_t needed) {
    if ((parsing == 0 && i == written) || parsing + ahead_bytes + early_bytes + needed <= kMaxParseCost) return true;
    parse_full = true;
    return false;
  };
  const auto skip_taken = [&] {
    while (next < jobs.size() && taken[next]) ++next;
    while (next_early < early.size() && taken[early[next_early]]) ++next_early;
  };
  const auto early_room = [&] {
    if (next_early >= early.size()) return false;
    const std::size_t i = early[next_early];
    return i == written || (early_bytes + jobs[i].size <= kMaxEarlyBytes && parsing_early < max_early_parses);
  };
  const auto has_room = [&] {
    if (next >= jobs.size()) return false;
    if (next == written) return true;
    return next < written + kMaxAhead && ahead_bytes + jobs[next].size <= kMaxAheadBytes;
  };
  const auto worker = [&](parse::ParserCache& cache, std::size_t number) {
    // A read file whose parse did not fit, passed on by the parse that ended:
    // the thread whose heap has just held a tree builds the next one.
    std::optional<std::size_t> handed;
    const auto take_waiting = [&]() -> std::optional<std::size_t> {
      if (stop || waiting.empty()) return std::nullopt;
      // The writer's next file first: nothing after it is written before it.
      auto at = std::find(waiting.begin(), waiting.end(), written);
      if (at == waiting.end()) at = waiting.begin();
      const std::size_t i = *at;
      if (!parse_fits(i, cost[i])) return std::nullopt;
      waiting.erase(at);
      parsing += cost[i];
      return i;
    };
    while (true) {
      std::size_t i;
      bool read = true;
      if (handed) {
        i = *std::exchange(handed, std::nullopt);
        read = false;
      } else {
        std::unique_lock lock(mu);
        bool from_early = false;
        std::optional<std::size_t> waited;
        room.wait(lock, [&] {
          if (stop || (waited = take_waiting())) return true;
          skip_taken();
          if (next >= jobs.size()) return waiting.empty();
          from_early = early_room();
          return from_early || has_room();
        });
        if (stop) break;
        if (waited) {
          i = *waited;
          read = false;
        } else {
          if (next >= jobs.size()) break;
          i = from_early ? early[next_early] : next;
          taken[i] = 1;
          taken_early[i] = from_early;
          held[i] = jobs[i].size;
          (from_early ? early_bytes : ahead_bytes) += held[i];
          if (from_early) ++parsing_early;
        }
      }
      Job& job = jobs[i];
      if (read) {
        job.bytes = read_file(root.get(), project, job.path);
        // The parse waits until its tree fits beside those being built.
        if (job.bytes) {
          cost[i] = parse_cost(*job.bytes);
          std::lock_guard lock(mu);
          if (stop) break;
          if (!parse_fits(i, cost[i])) {
            waiting.push_back(i);
            continue;
          }
          parsing += cost[i];
        }
      }
      if (!job.bytes)
        job.read_failed = true;
      else if ((job.parsed = parse::parse_source(cache, job.ext, *job.bytes))) {
        // The full-text rows' text: most files are valid UTF-8 and stay as read.
        if (!core::is_valid_utf8(*job.bytes)) job.bytes = core::utf8_lossy(*job.bytes);
        after_parse(job, number);
      }
      // A huge tree leaves this thread's arena large; give it back.
      if (cost[i] >= kLargeCost) malloc_trim(0);
      const std::uint64_t now_held = held_bytes(job);
      bool wake = false, unblock = false;
      {
        std::lock_guard lock(mu);
        done[i] = 1;
        wake = i == written;
        parsing -= cost[i];
        if (taken_early[i]) --parsing_early;
        std::uint64_t& bytes = taken_early[i] ? early_bytes : ahead_bytes;
        bytes = bytes - held[i] + now_held;
        held[i] = now_held;
        handed = take_waiting();
        // Another file may be taken early now.
        unblock = std::exchange(parse_full, false) || taken_early[i];
      }
      if (wake) ready.notify_one();
      if (unblock) room.notify_all();
    }
    worker_done(number);
  };
  const std::size_t threads = std::min<std::size_t>(pool.size(), std::max<std::size_t>(jobs.size(), 1));
  std::vector<std::jthread> workers;
  for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(worker, std::ref(pool.at(t)), t);
  Status status;
  for (std::size_t i = 0; i < jobs.size() && status; ++i) {
    {
      std::unique_lock lock(mu);
      // A head no worker has taken yet is always theirs to take.
      if (!taken[i]) room.notify_all();
      ready.wait(lock, [&] { return done[i] != 0; });
    }
    status = write(jobs[i]);
    jobs[i].bytes.reset();
    jobs[i].parsed.reset();
    jobs[i].lines = {};
    std::uint64_t freed = 0;
    bool was_early = false;
    {
      std::lock_guard lock(mu);
      written = i + 1;
      freed = held[i];
      was_early = taken_early[i];
      (was_early ? early_bytes : ahead_bytes) -= freed;
      if (!status) stop = true;
    }
    if (!status || was_early || (i + 1) % 64 == 0 || freed >= (1u << 20)) room.notify_all();
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  room.notify_all();
  return status;
}

}  // namespace

ParserPool::ParserPool(unsigned threads) {
  // Parsing threads allocate and free trees and file buffers all the time;
  // keeping freed heap instead of handing it back spares every thread the
  // TLB shootdowns of each trim.
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // One per core up to twelve; beyond that a first scan's full-text shards
  // and its writer leave little to gain.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 12u);
  for (unsigned i = 0; i < threads; ++i) caches_.push_back(std::make_unique<parse::ParserCache>());
}

bool is_ignored_path(const fs::path& path) {
  for (const auto& part : path) {
    const std::string s = part.string();
    if (is_fixed_ignored_name(s)) return true;
  }
  return false;
}

std::string rel_path(const fs::path& project, const fs::path& file) {
  const std::string p = project.string(), f = file.string();
  std::string rel;
  if (f.starts_with(p) && !p.empty()) {
    rel = f.substr(p.size());
    while (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) rel.erase(0, 1);
    if (!(p.back() == '/' || p.back() == '\\' || f.size() == p.size() || f[p.size()] == '/' || f[p.size()] == '\\'))
      rel = f;
  } else {
    rel = f;
  }
  rel = core::utf8_lossy(rel);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

std::string file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return "";
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::int64_t mtime_ms(fs::file_time_type time) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

Result<std::int64_t> write_file_row(IndexDb& db, std::string_view rel, std::int64_t mtime, std::string_view lang) {
  KOVRA_TRY(delete_file_rows(db, rel, false));
  Statement* s = KOVRA_TRY(db.statement(Cached::file_insert));
  KOVRA_TRY(s->bind(1, rel));
  KOVRA_TRY(s->bind(2, mtime));
  KOVRA_TRY(s->bind(3, lang));
  KOVRA_TRY(s->step());
  return db.db.last_insert_rowid();
}

Status write_definition_rows(IndexDb& db, std::int64_t file_id, const parse::ParseResult& parsed) {
  for (const auto& tag : parsed.tags) {
    Statement* s = KOVRA_TRY(db.statement(Cached::symbol));
    KOVRA_TRY(s->bind(1, file_id));
    KOVRA_TRY(s->bind_unowned(2, tag.name));
    KOVRA_TRY(s->bind_unowned(3, tag.kind));
    KOVRA_TRY(s->bind(4, tag.is_def ? 1 : 0));
    KOVRA_TRY(s->bind(5, static_cast<std::int64_t>(tag.start_line)));
    KOVRA_TRY(s->bind(6, static_cast<std::int64_t>(tag.end_line)));
    KOVRA_TRY(s->bind_unowned(7, tag.signature));
    KOVRA_TRY(s->run_unbinding());
  }
  for (const auto& module : parsed.imports) {
    Statement* s = KOVRA_TRY(db.statement(Cached::import));
    KOVRA_TRY(s->bind(1, file_id));
    KOVRA_TRY(s->bind_unowned(2, module));
    KOVRA_TRY(s->run_unbinding());
  }
  for (const auto& pair : parsed.inherits) {
    Statement* s = KOVRA_TRY(db.statement(Cached::inherit));
    KOVRA_TRY(s->bind(1, file_id));
    KOVRA_TRY(s->bind(2, std::string_view(pair.child)));
    KOVRA_TRY(s->bind(3, std::string_view(pair.parent)));
    KOVRA_TRY(s->step());
  }
  return {};
}

Result<std::int64_t> write_file_meta_rows(IndexDb& db, std::string_view rel, std::int64_t mtime,
                                          const parse::ParseResult& parsed) {
  const std::int64_t file_id = KOVRA_TRY(write_file_row(db, rel, mtime, parsed.lang));
  KOVRA_TRY(write_definition_rows(db, file_id, parsed));
  return file_id;
}

Status write_file_rows(IndexDb& db, std::string_view rel, std::int64_t mtime, const parse::ParseResult& parsed,
                       std::string_view text) {
  const std::int64_t file_id = KOVRA_TRY(write_file_meta_rows(db, rel, mtime, parsed));
  return for_each_fts_line(text, [&](std::int64_t line, std::string_view content) -> Status {
    Statement* s = KOVRA_TRY(db.statement(Cached::fts));
    KOVRA_TRY(s->bind(1, (file_id << kFtsLineBits) | line));
    KOVRA_TRY(s->bind(2, content));
    KOVRA_TRY(s->bind(3, rel));
    KOVRA_TRY(s->bind(4, line));
    KOVRA_TRY(s->step());
    return {};
  });
}

Status record_parse_issue(IndexDb& db, std::string_view rel, std::string_view ext, std::string_view reason) {
  Statement* s = KOVRA_TRY(db.statement(Cached::issue_insert));
  KOVRA_TRY(s->bind(1, rel));
  KOVRA_TRY(s->bind(2, ext));
  KOVRA_TRY(s->bind(3, reason));
  KOVRA_TRY(s->step());
  return {};
}

Status record_refused_file(IndexDb& db, const fs::path& project, const walk::RefusedFile& file) {
  const bool too_large = file.why == platform::ProjectFileRefusal::kTooLarge;
  return record_parse_issue(db, rel_path(project, file.path), file_extension(file.path),
                            too_large ? "too_large" : "read_failed");
}

Status delete_file_rows(IndexDb& db, std::string_view rel, bool subtree) {
  if (!subtree) {
    if (auto id = KOVRA_TRY(file_id_of(db, rel)); id && !db.fts_fresh) KOVRA_TRY(delete_fts_of(db, *id));
    KOVRA_TRY(run_cached(db, Cached::file_delete, rel));
    KOVRA_TRY(run_cached(db, Cached::issue_delete, rel));
    return {};
  }
  // Below `rel/`: byte-wise from "rel/" up to "rel0" ('0' follows '/').
  const std::string where = "rel_path = ?1 OR (rel_path >= ?1 || '/' AND rel_path < ?1 || '0')";
  std::vector<std::int64_t> ids;
  {
    auto stmt = KOVRA_TRY(db.db.prepare("SELECT id FROM files WHERE " + where));
    KOVRA_TRY(stmt.bind(1, rel));
    while (KOVRA_TRY(stmt.step()) == Step::row) ids.push_back(KOVRA_TRY(stmt.column_int64(0)));
  }
  if (!db.fts_fresh)
    for (auto id : ids) KOVRA_TRY(delete_fts_of(db, id));
  KOVRA_TRY(run(db, "DELETE FROM files WHERE " + where, rel));
  KOVRA_TRY(run(db, "DELETE FROM parse_issues WHERE " + where, rel));
  return {};
}

Result<ScanListing> list_for_scan(const fs::path& project) {
  // Files with a language, below folders without a fixed ignored name. A
  // project folder that cannot be listed fails before any database exists.
  ScanListing out;
  const walk::RefusedSink refuse = [&](const walk::RefusedFile& file) { out.refused.push_back(file); };
  auto entries = KOVRA_TRY(walk::list_files(
      project, [](std::string_view name) { return !is_fixed_ignored_name(name); },
      [](std::string_view name) { return parse::language_for_extension(file_extension(name)).has_value(); }, refuse));

  // Each file's metadata, or why it has none to parse.
  for (auto& entry : entries) {
    if (is_ignored_path(entry.rel)) continue;
    ScanListing::File file;
    file.ext = file_extension(entry.path);
    file.rel = core::utf8_lossy(entry.rel);
    out.seen.insert(file.rel);
    std::error_code ec;
    const auto status = fs::status(entry.path, ec);
    const auto size = ec ? 0 : fs::file_size(entry.path, ec);
    const auto time = ec ? fs::file_time_type{} : fs::last_write_time(entry.path, ec);
    if (ec || !fs::is_regular_file(status)) {
      out.issues.push_back({file.rel, file.ext, "metadata_failed"});
      continue;
    }
    if (size > kMaxFileBytes) {
      out.issues.push_back({file.rel, file.ext, "too_large"});
      continue;
    }
    file.mtime = mtime_ms(time);
    file.size = size;
    file.path = std::move(entry.path);
    out.bytes += size;
    out.files.push_back(std::move(file));
  }
  return out;
}

Result<std::pair<std::uint64_t, std::uint64_t>> index_full_scan(ParserPool& pool, std::string_view project_path,
                                                                bool force, std::uint64_t shard_min_bytes) {
  ScanListing listing = KOVRA_TRY(list_for_scan(fs::path{std::string(project_path)}));
  return index_listing(pool, project_path, force, std::move(listing), shard_min_bytes);
}

namespace {

// A first scan flushes its file after every so many files written.
constexpr std::size_t kFilesPerFlush = 1024;

// The scan of `listing` into the open index `db` of the index file
// `db_file`, whose shards' scratch files `shard_removal` removes after it.
// `flush_ahead`, when given, starts flushing the file written so far;
// `building`: a new file no one else opens.
Result<std::pair<std::uint64_t, std::uint64_t>> scan_into(IndexDb& db, const fs::path& db_file, ParserPool& pool,
                                                          const fs::path& project, bool force,
                                                          const ScanListing& listing, std::uint64_t shard_min_bytes,
                                                          std::jthread& shard_removal, bool building = false,
                                                          const std::function<void()>& flush_ahead = {}) {
  std::vector<walk::RefusedFile> refused = listing.refused;
  const walk::RefusedSink refuse = [&](const walk::RefusedFile& file) { refused.push_back(file); };
  const std::unordered_set<std::string>& seen = listing.seen;
  const std::vector<ScanListing::Issue>& unlisted = listing.issues;
  const std::uint64_t candidate_bytes = listing.bytes;
  std::vector<Job> candidates;
  candidates.reserve(listing.files.size());
  for (const auto& file : listing.files) {
    Job job;
    job.path = file.path;
    job.rel = file.rel;
    job.ext = file.ext;
    job.mtime = file.mtime;
    job.size = file.size;
    candidates.push_back(std::move(job));
  }

  KOVRA_TRY(tune_for_scan(db.db));
  const auto index_empty = [&]() -> Result<bool> {
    auto any = KOVRA_TRY(db.db.prepare("SELECT 1 FROM files LIMIT 1"));
    return KOVRA_TRY(any.step()) == Step::done;
  };
  // A fresh full-text table for much text is filled on several threads,
  // readied here and used below only when the table is still to be filled
  // from nothing.
  std::unique_ptr<FtsShards> shards;
  if (pool.size() > 1 && candidate_bytes >= shard_min_bytes && core::fts5::layout_known() &&
      (force || KOVRA_TRY(index_empty())))
    shards = KOVRA_TRY(FtsShards::start(db.db, db_file, static_cast<unsigned>(pool.size())));
  // Into a new file with nothing in it yet, the definitions go to a thread
  // of their own too. Their copy at the end wants foreign keys unchecked,
  // which SQLite switches only outside a transaction: nothing is deleted in
  // an empty index, and the rows refer to the files written here.
  std::unique_ptr<RowShard> rows;
  const bool keys_unchecked = shards && building && KOVRA_TRY(index_empty());
  if (keys_unchecked) {
    rows = KOVRA_TRY(RowShard::start(db.db, *shards));
    KOVRA_TRY(db.db.exec("PRAGMA foreign_keys=OFF"));
  }
  const auto check_keys_again = [&] {
    if (keys_unchecked) (void)db.db.exec("PRAGMA foreign_keys=ON");
  };

  bool changed = false;
  // Known once the shards filled the full-text table, for its statistics.
  std::vector<std::pair<std::string, std::int64_t>> unindexed_rows;
  KOVRA_TRY(db.db.exec("BEGIN DEFERRED"));
  auto body = [&]() -> Status {
    const bool empty = KOVRA_TRY(index_empty());
    // A forced scan rewrites nearly every file: the full-text rows go into a
    // fresh table instead of being deleted one by one (which re-tokenises
    // each line). The rows of files not written again are copied back below.
    if (force) {
      KOVRA_TRY(db.db.exec("DROP TABLE IF EXISTS main.fts_prev; ALTER TABLE main.fts RENAME TO fts_prev;"));
      KOVRA_TRY(create_fts_table(db.db));
      db.fts_fresh = true;
    }
    KOVRA_TRY(clear_steering_issues(db));
    for (const auto& file : refused) KOVRA_TRY(record_refused_file(db, project, file));
    for (const auto& file : unlisted) KOVRA_TRY(record_parse_issue(db, file.rel, file.ext, file.reason));
    std::unordered_set<std::string> written;
    std::vector<Job> jobs;
    for (auto& job : candidates)
      if (force || stored_mtime(db, job.rel) != job.mtime) jobs.push_back(std::move(job));

    changed = !jobs.empty();
    if (changed) KOVRA_TRY(suspend_name_upkeep(db.db));
    const bool fresh = changed && (force || empty);
    const bool sharded = fresh && shards;
    const bool rows_apart = sharded && empty && rows;
    if (sharded) {
      // The shards' segments go into a table that no statement has read yet.
      if (!force) KOVRA_TRY(db.db.exec("DROP TABLE main.fts"));
      if (!force) KOVRA_TRY(create_fts_table(db.db));
      db.fts_fresh = true;
    }
    // Only speed hangs on the wider batches: a library without the setting
    // scans as before.
    const bool widened = changed && !sharded && widen_fts_batches(db.db);
    if (fresh && !sharded) KOVRA_TRY(suspend_fts_merges(db.db));

    // Into an index without definitions, the scan's own are all there are.
    std::optional<NameCounts> counted;
    if (changed && empty) counted.emplace();
    // Counted on the workers, each into its own, added up by each worker
    // once it has no file left to take (while the writer catches up).
    std::vector<NameCounts> worker_counts(counted ? pool.size() : 0);
    std::mutex counts_mu;
    std::size_t files_written = 0;
    // The definitions are counted and the full-text rows' bounds found on
    // the workers, off this thread.
    const auto after_parse = [&](Job& job, std::size_t worker) {
      if (counted)
        for (const auto& tag : job.parsed->tags)
          if (tag.is_def) worker_counts[worker].add(tag.kind, tag.name);
      if (sharded) job.lines = fts_lines(*job.bytes);
    };
    const auto worker_done = [&](std::size_t worker) {
      if (!counted) return;
      std::lock_guard lock(counts_mu);
      counted->add_all(std::move(worker_counts[worker]));
    };
    KOVRA_TRY(parse_and_write(pool, project, jobs, after_parse, worker_done, [&](Job& job) -> Status {
      if (flush_ahead && ++files_written % kFilesPerFlush == 0) flush_ahead();
      if (job.read_failed) return record_parse_issue(db, job.rel, job.ext, "read_failed");
      if (!job.parsed) return record_parse_issue(db, job.rel, job.ext, "parse_failed_or_lang_unsupported");
      if (force) written.insert(job.rel);
      if (!sharded) return write_file_rows(db, job.rel, job.mtime, *job.parsed, *job.bytes);
      std::int64_t file_id = 0;
      if (rows_apart) {
        file_id = KOVRA_TRY(write_file_row(db, job.rel, job.mtime, job.parsed->lang));
        KOVRA_TRY(rows->add(file_id, std::move(*job.parsed)));
      } else {
        file_id = KOVRA_TRY(write_file_meta_rows(db, job.rel, job.mtime, *job.parsed));
      }
      return shards->add(file_id, job.rel, std::move(*job.bytes), job.lines);
    }));
    // The shards merge their last files while this thread goes on with the
    // rows that do not touch the full-text table.
    if (sharded) shards->close_input();
    // The definitions' thread builds the name tables from the counts too.
    const bool names_apart = rows_apart && counted;
    if (names_apart) rows->close_input(*std::exchange(counted, std::nullopt));
    // While the shards merge their last rows.
    if (rows_apart) KOVRA_TRY(rows->copy_rows());
    if (flush_ahead) flush_ahead();

    std::vector<std::string> vanished;
    {
      auto stmt = KOVRA_TRY(db.db.prepare("SELECT rel_path FROM files"));
      while (KOVRA_TRY(stmt.step()) == Step::row) {
        auto rel = KOVRA_TRY(stmt.column_text(0));
        if (!seen.contains(rel)) vanished.push_back(std::move(rel));
      }
    }
    for (const auto& rel : vanished) KOVRA_TRY(delete_file_rows(db, rel, false));
    if (sharded) {
      if (!names_apart) KOVRA_TRY(rebuild_name_index(db.db, counted ? &*counted : nullptr));
      KOVRA_TRY(shards->finish());
      unindexed_rows = shards->unindexed_rows();
      if (flush_ahead) flush_ahead();
    }
    if (rows_apart) KOVRA_TRY(rows->finish());

    if (force) {
      // Files kept with their earlier rows (too large, unreadable, ...).
      std::vector<std::int64_t> kept;
      {
        auto stmt = KOVRA_TRY(db.db.prepare("SELECT id, rel_path FROM files"));
        while (KOVRA_TRY(stmt.step()) == Step::row)
          if (!written.contains(KOVRA_TRY(stmt.column_text(1)))) kept.push_back(KOVRA_TRY(stmt.column_int64(0)));
      }
      if (!kept.empty()) {
        unindexed_rows.clear();  // FTS5 writes these rows itself
        auto copy = KOVRA_TRY(db.db.prepare(
            "INSERT INTO fts (rowid, content, file, line) "
            "SELECT rowid, content, file, line FROM main.fts_prev WHERE rowid >= ?1 AND rowid < ?2"));
        for (auto id : kept) {
          copy.reset();
          KOVRA_TRY(copy.bind(1, id << kFtsLineBits));
          KOVRA_TRY(copy.bind(2, (id + 1) << kFtsLineBits));
          KOVRA_TRY(copy.step());
        }
      }
      KOVRA_TRY(db.db.exec("DROP TABLE main.fts_prev"));
    }
    db.fts_fresh = false;
    // The shards' segments are laid out merged already.
    if (fresh && !sharded) KOVRA_TRY(merge_fts_once(db.db));

    if (changed && !sharded) KOVRA_TRY(rebuild_name_index(db.db, counted ? &*counted : nullptr));
    if (widened) KOVRA_TRY(restore_fts_batches(db.db));

    auto meta = KOVRA_TRY(db.db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
    KOVRA_TRY(meta.bind(1, "last_scan_ms"));
    KOVRA_TRY(meta.bind(2, std::to_string(core::now_ms())));
    KOVRA_TRY(meta.step());
    return {};
  }();
  if (!body) {
    db.fts_fresh = false;
    (void)db.db.exec("ROLLBACK");
    check_keys_again();
    return fail(body.error());
  }
  if (auto commit = db.db.exec("COMMIT"); !commit) {
    (void)db.db.exec("ROLLBACK");
    check_keys_again();
    return fail(commit.error());
  }
  check_keys_again();
  rows.reset();
  if (flush_ahead) flush_ahead();
  // Their removal overlaps the rest.
  shard_removal = FtsShards::stop_and_remove(std::move(shards));
  refused.clear();
  KOVRA_TRY(index_resolve_imports(db.db, project, &refuse));
  for (const auto& file : refused) KOVRA_TRY(record_refused_file(db, project, file));
  // Without statistics the planner takes the two-valued is_def index over the
  // name index for "is_def = 0 AND name = ?" and walks every definition. The
  // statistics only steer plans: an index whose ANALYZE failed stays correct.
  if (changed) (void)analyze(db.db, unindexed_rows);
  return count_files_and_symbols(db.db);
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> index_listing(ParserPool& pool, std::string_view project_path,
                                                              bool force, ScanListing listing,
                                                              std::uint64_t shard_min_bytes) {
  const fs::path project{std::string(project_path)};
  const fs::path db_file = db_path(project_path);
  // Removes the full-text shards' scratch files; joined after the database
  // is closed.
  std::jthread shard_removal;
  // The first scan builds the index beside its place and moves it there
  // once complete. When another index took the place meanwhile, the scan
  // goes into that one instead.
  std::error_code ec;
  if (fs::symlink_status(db_file, ec).type() == fs::file_type::not_found) {
    IndexBuild build = KOVRA_TRY(IndexBuild::start(db_file));
    IndexDb db = KOVRA_TRY(build.open());
    const auto counts = KOVRA_TRY(scan_into(db, db_file, pool, project, force, listing, shard_min_bytes, shard_removal,
                                            true, [&] { build.flush_ahead(); }));
    if (KOVRA_TRY(build.publish(std::move(db)))) return counts;
  }
  IndexDb db = KOVRA_TRY(open_db(db_file));
  return scan_into(db, db_file, pool, project, force, listing, shard_min_bytes, shard_removal);
}

}  // namespace kovra::index

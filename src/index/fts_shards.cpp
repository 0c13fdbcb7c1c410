#include "index/fts_shards.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "core/fts5_records.hpp"
#include "core/text.hpp"
#include "index/db.hpp"

namespace kovra::index {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::Statement;
using Step = Statement::Step;
using core::fts5::decode_structure;
using core::fts5::get_varint;
using core::fts5::kAveragesId;
using core::fts5::kSegmentIdShift;
using core::fts5::kStructureId;
using core::fts5::Segment;
using core::fts5::Structure;

namespace {

// Files go to the shards in groups of this many consecutive ids, so each
// shard's rows come in long runs of rowids.
constexpr std::int64_t kFilesPerGroup = 16;
// Rows of the writer's content and size statements.
constexpr std::size_t kRowsPerInsert = 32;
// Text waiting for one shard at most before the writer waits.
constexpr std::uint64_t kMaxQueuedBytes = 8ull << 20;
// The merged segments go this many levels up, at most three to a level:
// below the four at which FTS5 merges a level, and far above the levels
// that the updates' small segments fill.
constexpr std::size_t kFirstLevel = 8;
constexpr std::size_t kSegmentsPerLevel = 3;
// The mapping a shard's file is read through when its segments move.
constexpr std::int64_t kShardMapBytes = 1ll << 30;
// Columns of the table (content, file, line).
constexpr std::size_t kColumns = 3;

// SQLite's variable-length integers, as FTS5 writes them.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  if (value >> 56) {
    std::uint8_t b[9];
    b[8] = static_cast<std::uint8_t>(value);
    value >>= 8;
    for (int i = 7; i >= 0; --i, value >>= 7) b[i] = static_cast<std::uint8_t>((value & 0x7f) | 0x80);
    out.insert(out.end(), b, b + 9);
    return;
  }
  std::uint8_t b[8];
  int n = 0;
  do {
    b[n++] = static_cast<std::uint8_t>((value & 0x7f) | 0x80);
    value >>= 7;
  } while (value);
  b[0] &= 0x7f;
  while (n > 0) out.push_back(b[--n]);
}

// The tokens of a row for the trigram tokenizer: one for each character
// followed by two more, up to the first NUL, where it stops.
std::uint64_t trigram_tokens(std::string_view text) {
  constexpr std::uint64_t kLows = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  std::uint64_t chars = 0;
  std::size_t i = 0;
  // Eight bytes at a time while none is NUL: all but the continuation bytes
  // (top bits 10) count; a 1 per such byte, summed by the multiplication.
  for (std::uint64_t w; i + 8 <= text.size(); i += 8) {
    std::memcpy(&w, text.data() + i, 8);
    if ((w - kLows) & ~w & kHighs) break;
    chars += 8 - ((((w & ~(w << 1) & kHighs) >> 7) * kLows) >> 56);
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') break;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  return chars > 2 ? chars - 2 : 0;
}

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// At least three bytes are left once white space is trimmed from both ends;
// ASCII white space is skipped here, the rest goes to the Unicode trim.
bool long_enough(std::string_view line) {
  std::size_t begin = 0, end = line.size();
  while (begin < end && is_ascii_space(line[begin])) ++begin;
  while (end > begin && is_ascii_space(line[end - 1])) --end;
  if (end - begin < 3) return false;
  const auto ascii = [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; };
  if (ascii(line[begin]) && ascii(line[end - 1])) return true;
  return core::trim_unicode_space(line.substr(begin, end - begin)).size() >= 3;
}

std::vector<std::uint8_t> encode_structure(std::uint32_t cookie, std::uint64_t writes,
                                           const std::vector<Segment>& segments) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(cookie >> 24), static_cast<std::uint8_t>(cookie >> 16),
                                static_cast<std::uint8_t>(cookie >> 8), static_cast<std::uint8_t>(cookie)};
  const std::size_t used = (segments.size() + kSegmentsPerLevel - 1) / kSegmentsPerLevel;
  put_varint(out, segments.empty() ? 0 : kFirstLevel + used);
  put_varint(out, segments.size());
  put_varint(out, writes);
  if (segments.empty()) return out;
  for (std::size_t l = 0; l < kFirstLevel; ++l) {
    put_varint(out, 0);
    put_varint(out, 0);
  }
  for (std::size_t i = 0; i < segments.size(); i += kSegmentsPerLevel) {
    const std::size_t n = std::min(kSegmentsPerLevel, segments.size() - i);
    put_varint(out, 0);
    put_varint(out, n);
    for (std::size_t j = i; j < i + n; ++j) {
      put_varint(out, segments[j].id);
      put_varint(out, segments[j].first);
      put_varint(out, segments[j].last);
    }
  }
  return out;
}

// The averages record: the row count, then each column's token count.
std::optional<std::array<std::uint64_t, kColumns + 1>> decode_totals(std::span<const std::uint8_t> in) {
  std::array<std::uint64_t, kColumns + 1> totals{};
  if (in.empty()) return totals;
  std::size_t at = 0;
  for (auto& v : totals)
    if (!get_varint(in, at, v)) return std::nullopt;
  if (at != in.size()) return std::nullopt;
  return totals;
}

// The bytes of a blob column as the statement holds them, until its next step.
std::span<const std::uint8_t> blob_at(const Statement& st, int column) {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.handle(), column));
  return {bytes, bytes ? static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), column)) : 0};
}

Result<core::sqlite::Blob> read_record(Database& db, std::int64_t id) {
  auto st = KOVRA_TRY(db.prepare("SELECT block FROM main.fts_data WHERE id = ?1"));
  KOVRA_TRY(st.bind(1, id));
  if (KOVRA_TRY(st.step()) != Step::row) return fail(fmt::format("FTS5 record {} missing", id));
  if (st.column_is_null(0)) return core::sqlite::Blob{};
  return st.column_blob(0);
}

}  // namespace

Status for_each_fts_line(std::string_view text, const std::function<Status(std::int64_t, std::string_view)>& row) {
  std::size_t start = 0;
  for (std::int64_t line = 1; start < text.size(); ++line) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view content = text.substr(start, end - start);
    if (end < text.size() && content.ends_with('\r')) content.remove_suffix(1);
    start = next;
    if (!long_enough(content)) continue;
    KOVRA_TRY(row(line, content));
  }
  return {};
}

std::vector<FtsLine> fts_lines(std::string_view text) {
  std::vector<FtsLine> out;
  (void)for_each_fts_line(text, [&](std::int64_t line, std::string_view content) -> Status {
    out.push_back({line, static_cast<std::uint32_t>(content.data() - text.data()),
                   static_cast<std::uint32_t>(content.size()), trigram_tokens(content)});
    return {};
  });
  return out;
}

fs::path FtsShards::shard_path(const fs::path& db_file, unsigned shard) {
  fs::path path = db_file;
  path.replace_filename(fmt::format("{}.shard-{}.db", db_file.stem().string(), shard));
  return path;
}

fs::path FtsShards::rows_path(const fs::path& db_file) {
  fs::path path = db_file;
  path.replace_filename(fmt::format("{}.shard-rows.db", db_file.stem().string()));
  return path;
}

fs::path FtsShards::names_path(const fs::path& db_file) {
  fs::path path = db_file;
  path.replace_filename(fmt::format("{}.shard-names.db", db_file.stem().string()));
  return path;
}

bool FtsShards::in_use(const fs::path& file) {
  // <stem>.shard-<k>.db, <stem>.shard-rows.db, <stem>.shard-names.db
  const std::string name = file.filename().string();
  const std::size_t at = name.rfind(".shard-");
  if (at == std::string::npos || at == 0 || !name.ends_with(".db")) return false;
  const std::string_view k = std::string_view(name).substr(at + 7, name.size() - at - 7 - 3);
  const bool digits = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits && k != "rows" && k != "names") return false;
  return platform::file_locked(shard_lock_path(file.parent_path() / (name.substr(0, at) + ".db")));
}

Result<std::unique_ptr<FtsShards>> FtsShards::start(Database& main, const fs::path& db_file, unsigned count) {
  auto lock = KOVRA_TRY(platform::try_lock_file(shard_lock_path(db_file)));
  if (!lock) return std::unique_ptr<FtsShards>{};
  std::unique_ptr<FtsShards> self(new FtsShards(main, db_file));
  self->lock_ = std::move(*lock);
  for (unsigned k = 0; k < kMaxShards; ++k) remove_db_files(shard_path(db_file, k));
  count = std::clamp(count, 1u, kMaxShards);
  for (unsigned k = 0; k < count; ++k) {
    auto shard = std::make_unique<Shard>();
    shard->path = shard_path(db_file, k);
    shard->db.emplace(
        KOVRA_TRY(Database::open(shard->path.string(), {.mode = core::sqlite::OpenMode::create, .no_mutex = true})));
    self->shards_.push_back(std::move(shard));
  }
  for (auto& shard : self->shards_) shard->thread = std::jthread([s = self.get(), &shard = *shard] { s->run(shard); });
  return self;
}

void FtsShards::run(Shard& shard) {
  auto body = [&]() -> Status {
    Database& db = *shard.db;
    // Scratch: a failed scan removes it, so nothing needs a journal. Pages
    // as large as the index's: the final merge and the move of its segment
    // read and write a few of FTS5's blocks to a page instead of one.
    KOVRA_TRY(db.exec(fmt::format("PRAGMA page_size={}", kPageSize)));
    KOVRA_TRY(db.exec(
        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-16384; PRAGMA temp_store=MEMORY;"));
    // The index alone: the rows themselves go straight into the index's table.
    KOVRA_TRY(
        db.exec("CREATE VIRTUAL TABLE fts USING fts5(content, file UNINDEXED, line UNINDEXED, tokenize='trigram', "
                "content='', columnsize=0)"));
    KOVRA_TRY(widen_fts_batches(db));
    KOVRA_TRY(suspend_fts_merges(db));
    KOVRA_TRY(db.exec("BEGIN"));
    auto insert = KOVRA_TRY(db.prepare("INSERT INTO fts (rowid, content) VALUES (?1, ?2)"));
    while (true) {
      File file;
      {
        std::unique_lock lock(shard.mu);
        shard.cv.wait(lock, [&] { return shard.closed || !shard.queue.empty(); });
        if (shard.queue.empty() || abandoned_) break;
        file = std::move(shard.queue.front());
        shard.queue.pop_front();
        shard.queued_bytes -= file.text.size();
      }
      shard.cv.notify_all();
      KOVRA_TRY(for_each_fts_line(file.text, [&](std::int64_t line, std::string_view content) -> Status {
        insert.reset();
        KOVRA_TRY(insert.bind(1, (file.id << kFtsLineBits) | line));
        KOVRA_TRY(insert.bind(2, content));
        KOVRA_TRY(insert.step());
        return {};
      }));
    }
    if (abandoned_) return fail("full-text shard abandoned");
    KOVRA_TRY(db.exec("INSERT INTO fts (fts) VALUES ('optimize'); COMMIT"));
    return {};
  };
  Status status = body();
  shard.db.reset();
  std::lock_guard lock(shard.mu);
  shard.status = std::move(status);
  shard.closed = true;  // a failed shard takes no more files
  shard.queue.clear();
  shard.queued_bytes = 0;
  shard.cv.notify_all();
}

Status FtsShards::add(std::int64_t file_id, std::string_view rel, std::string text) {
  const std::vector<FtsLine> lines = fts_lines(text);
  return add(file_id, rel, std::move(text), lines);
}

Status FtsShards::add(std::int64_t file_id, std::string_view rel, std::string text, const std::vector<FtsLine>& lines) {
  // The content and size rows, as FTS5 writes them for a row of the table,
  // up to kRowsPerInsert to a statement: within one statement the insert
  // goes on from where the last one ended instead of from the tree's root.
  if (!content_) {
    std::string content = "INSERT INTO main.fts_content (id, c0, c1, c2) VALUES (?, ?, ?, ?)";
    std::string sizes = "INSERT INTO main.fts_docsize (id, sz) VALUES (?, ?)";
    single_content_.emplace(KOVRA_TRY(main_.prepare(content)));
    single_sizes_.emplace(KOVRA_TRY(main_.prepare(sizes)));
    for (std::size_t i = 1; i < kRowsPerInsert; ++i) {
      content += ", (?, ?, ?, ?)";
      sizes += ", (?, ?)";
    }
    content_.emplace(KOVRA_TRY(main_.prepare(content)));
    sizes_.emplace(KOVRA_TRY(main_.prepare(sizes)));
  }
  struct Row {
    std::int64_t id = 0, line = 0;
    std::string_view text;
    std::vector<std::uint8_t> size;
  };
  std::array<Row, kRowsPerInsert> rows;
  std::size_t pending = 0;
  const auto write = [&](Statement& content, Statement& sizes, std::span<const Row> batch) -> Status {
    content.reset();
    sizes.reset();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Row& r = batch[i];
      const int c = static_cast<int>(i) * 4, d = static_cast<int>(i) * 2;
      KOVRA_TRY(content.bind(c + 1, r.id));
      KOVRA_TRY(content.bind_unowned(c + 2, r.text));
      KOVRA_TRY(content.bind_unowned(c + 3, rel));
      KOVRA_TRY(content.bind(c + 4, r.line));
      KOVRA_TRY(sizes.bind(d + 1, r.id));
      KOVRA_TRY(sizes.bind_unowned(d + 2, std::span<const std::uint8_t>(r.size)));
    }
    // The rows' bytes are bound where they lie, until the step has run.
    if (auto written = content.run_unbinding(); !written) {
      (void)sizes.clear_bindings();
      return fail(written.error());
    }
    KOVRA_TRY(sizes.run_unbinding());
    return {};
  };
  for (const FtsLine& line : lines) {
    Row& r = rows[pending++];
    r.id = (file_id << kFtsLineBits) | line.line;
    r.line = line.line;
    r.text = std::string_view(text).substr(line.offset, line.length);
    r.size.clear();
    put_varint(r.size, line.tokens);
    for (std::size_t c = 1; c < kColumns; ++c) put_varint(r.size, 0);  // the unindexed columns
    ++totals_[0];
    totals_[1] += line.tokens;
    if (pending < kRowsPerInsert) continue;
    pending = 0;
    KOVRA_TRY(write(*content_, *sizes_, rows));
  }
  for (std::size_t i = 0; i < pending; ++i)
    KOVRA_TRY(write(*single_content_, *single_sizes_, std::span<const Row>(&rows[i], 1)));

  Shard& shard = *shards_[static_cast<std::size_t>(file_id / kFilesPerGroup) % shards_.size()];
  std::unique_lock lock(shard.mu);
  shard.cv.wait(lock, [&] { return shard.closed || shard.queued_bytes < kMaxQueuedBytes; });
  if (shard.closed) return shard.status ? fail("full-text shard closed") : fail(shard.status.error());
  shard.queued_bytes += text.size();
  shard.queue.push_back({file_id, std::move(text)});
  lock.unlock();
  shard.cv.notify_all();
  return {};
}

std::vector<std::pair<std::string, std::int64_t>> FtsShards::unindexed_rows() const {
  if (!data_rows_) return {};
  const auto rows = static_cast<std::int64_t>(totals_[0]);
  return {{"fts_data", *data_rows_}, {"fts_content", rows}, {"fts_docsize", rows}};
}

void FtsShards::close_input() {
  for (auto& shard : shards_) {
    {
      std::lock_guard lock(shard->mu);
      shard->closed = true;
    }
    shard->cv.notify_all();
  }
}

void FtsShards::stop() {
  close_input();
  for (auto& shard : shards_)
    if (shard->thread.joinable()) shard->thread.join();
}

Status FtsShards::finish() {
  close_input();
  return merge_into_main();
}

Status FtsShards::merge_into_main() {
  // Each shard's segments move once it is done, in shard order, while the
  // later ones still merge theirs. Every record is checked before the
  // segments it describes move: with one not as expected, FTS5 indexes the
  // rows written again itself, over whatever moved before.
  const auto rebuild = [&]() -> Status {
    stop();
    for (auto& shard : shards_)
      if (!shard->status) return fail(shard->status.error());
    return main_.exec("INSERT INTO main.fts (fts) VALUES ('rebuild')");
  };
  const auto main_structure = decode_structure(KOVRA_TRY(read_record(main_, kStructureId)));
  const auto main_totals = decode_totals(KOVRA_TRY(read_record(main_, kAveragesId)));
  if (!main_structure || !main_structure->segments.empty() || !main_totals || (*main_totals)[0] != 0) return rebuild();

  // The records there already (the averages and the structure), and then
  // the pages copied.
  std::int64_t data_rows = 0;
  {
    auto there = KOVRA_TRY(main_.prepare("SELECT COUNT(*) FROM main.fts_data"));
    KOVRA_TRY(there.step());
    data_rows = KOVRA_TRY(there.column_int64(0));
  }
  // The segments under ids 1, 2, ...: their pages and their term index.
  std::vector<Segment> moved;
  std::uint64_t writes = 0;
  auto put_page = KOVRA_TRY(main_.prepare("INSERT INTO main.fts_data (id, block) VALUES (?1, ?2)"));
  auto put_term = KOVRA_TRY(main_.prepare("INSERT INTO main.fts_idx (segid, term, pgno) VALUES (?1, ?2, ?3)"));
  for (auto& shard : shards_) {
    if (shard->thread.joinable()) shard->thread.join();
    if (!shard->status) {
      stop();
      return fail(shard->status.error());
    }
    // Its pages are read straight from the file's mapping, through a
    // connection of its own: a scan has more shards than SQLite attaches.
    Database from =
        KOVRA_TRY(Database::open(shard->path.string(), {.mode = core::sqlite::OpenMode::read_only, .no_mutex = true}));
    KOVRA_TRY(from.exec(fmt::format("PRAGMA mmap_size={}", kShardMapBytes)));
    const auto structure = decode_structure(KOVRA_TRY(read_record(from, kStructureId)));
    if (!structure || structure->merging) return rebuild();
    writes += structure->writes;
    auto pages = KOVRA_TRY(from.prepare("SELECT id, block FROM fts_data WHERE id >= ?1 AND id < ?2"));
    auto terms = KOVRA_TRY(from.prepare("SELECT term, pgno FROM fts_idx WHERE segid = ?1"));
    for (const Segment& seg : structure->segments) {
      const std::uint64_t id = moved.size() + 1;
      const auto from_first = static_cast<std::int64_t>(seg.id << kSegmentIdShift);
      const auto to_first = static_cast<std::int64_t>(id << kSegmentIdShift);
      pages.reset();
      KOVRA_TRY(pages.bind(1, from_first));
      KOVRA_TRY(pages.bind(2, static_cast<std::int64_t>((seg.id + 1) << kSegmentIdShift)));
      while (KOVRA_TRY(pages.step()) == Step::row) {
        KOVRA_TRY(put_page.bind(1, KOVRA_TRY(pages.column_int64(0)) - from_first + to_first));
        KOVRA_TRY(put_page.bind_unowned(2, blob_at(pages, 1)));
        KOVRA_TRY(put_page.run_unbinding());
        ++data_rows;
      }
      terms.reset();
      KOVRA_TRY(terms.bind(1, static_cast<std::int64_t>(seg.id)));
      while (KOVRA_TRY(terms.step()) == Step::row) {
        KOVRA_TRY(put_term.bind(1, static_cast<std::int64_t>(id)));
        KOVRA_TRY(put_term.bind_unowned(2, blob_at(terms, 0)));
        KOVRA_TRY(put_term.bind(3, KOVRA_TRY(terms.column_int64(1))));
        KOVRA_TRY(put_term.run_unbinding());
      }
      moved.push_back({id, seg.first, seg.last});
    }
  }

  std::vector<std::uint8_t> averages;
  for (auto v : totals_) put_varint(averages, v);
  const std::vector<std::uint8_t> structure = encode_structure(main_structure->cookie, writes, moved);
  auto write = KOVRA_TRY(main_.prepare("INSERT OR REPLACE INTO main.fts_data (id, block) VALUES (?1, ?2)"));
  for (const auto& [id, block] :
       {std::pair<std::int64_t, const std::vector<std::uint8_t>*>{kAveragesId, &averages},
        std::pair<std::int64_t, const std::vector<std::uint8_t>*>{kStructureId, &structure}}) {
    write.reset();
    KOVRA_TRY(write.bind(1, id));
    KOVRA_TRY(write.bind(2, std::span<const std::uint8_t>(*block)));
    KOVRA_TRY(write.step());
  }
  data_rows_ = data_rows;  // both records replaced
  return {};
}

FtsShards::~FtsShards() {
  abandoned_ = true;  // a merge already made needs nothing more
  stop();
  content_.reset();
  sizes_.reset();
  single_content_.reset();
  single_sizes_.reset();
  if (!files_removed_elsewhere_)
    for (auto& shard : shards_) remove_db_files(shard->path);
}

std::jthread FtsShards::stop_and_remove(std::unique_ptr<FtsShards> shards) {
  if (!shards) return {};
  std::vector<fs::path> paths;
  for (auto& shard : shards->shards_) paths.push_back(shard->path);
  platform::Fd lock = std::move(shards->lock_);
  shards->files_removed_elsewhere_ = true;
  shards.reset();
  return std::jthread([paths = std::move(paths), lock = std::move(lock)] {
    for (const auto& path : paths) remove_db_files(path);
  });
}

}  // namespace kovra::index

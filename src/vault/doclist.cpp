#include "vault/doclist.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "core/fts5_records.hpp"

namespace kovra::vault {

namespace fts5 = core::fts5;

namespace {

// Terms of the main index start with this byte (prefix indexes use others).
constexpr char kMainIndex = '0';
// Where a doclist index's record ids set their flag (above the page and
// the height).
constexpr int kIndexShift = 36;

inline bool varint_at(std::span<const std::uint8_t> in, std::uint32_t& at, std::uint64_t& value) {
  // Most are one byte.
  if (at < in.size() && in[at] < 0x80) {
    value = in[at++];
    return true;
  }
  std::size_t i = at;
  if (!fts5::get_varint(in, i, value)) return false;
  at = static_cast<std::uint32_t>(i);
  return true;
}

// Bytes that always hold an entry's rowid and the size of its position
// list: two varints.
constexpr std::ptrdiff_t kEntryHead = 18;

// A varint with at least nine bytes after `p`, which moves past it.
inline std::uint64_t varint_unchecked(const std::uint8_t*& p) {
  std::uint64_t value = *p++;
  if (value < 0x80) return value;
  value &= 0x7f;
  for (int i = 1; i < 8; ++i) {
    const std::uint8_t b = *p++;
    value = (value << 7) | (b & 0x7f);
    if (b < 0x80) return value;
  }
  return (value << 8) | *p++;
}

// The positions of one column in a position list (detail=full): each value
// is the distance from the one before plus two, 1 then a column number
// starts a column.
bool positions_of(std::span<const std::uint8_t> list, int column, std::vector<int>& out) {
  std::uint32_t at = 0;
  std::uint64_t col = 0, pos = 0, v = 0;
  while (at < list.size()) {
    if (!varint_at(list, at, v)) return false;
    if (v == 1) {
      if (!varint_at(list, at, col)) return false;
      pos = 0;
      continue;
    }
    if (v == 0) return false;
    pos += v - 2;
    if (pos > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
    if (col == static_cast<std::uint64_t>(column)) out.push_back(static_cast<int>(pos));
  }
  return true;
}

}  // namespace

DoclistReader::DoclistReader(sqlite3* db, std::string table) : db_(db), table_(std::move(table)) {}

DoclistReader::~DoclistReader() {
  sqlite3_finalize(block_);
  sqlite3_finalize(at_or_before_);
  sqlite3_finalize(after_);
}

bool DoclistReader::record(std::int64_t id) {
  // Read again only within one call: another may see other rows under it.
  if (held_ == id) return true;
  release();
  if (!block_) {
    const std::string sql = "SELECT block FROM \"" + table_ + "_data\" WHERE id = ?1";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &block_, nullptr) != SQLITE_OK) return false;
  }
  sqlite3_bind_int64(block_, 1, id);
  if (sqlite3_step(block_) != SQLITE_ROW) {
    sqlite3_reset(block_);
    return false;
  }
  // Read where SQLite holds it, while the statement stays on its row.
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(block_, 0));
  page_ = {bytes, static_cast<std::size_t>(sqlite3_column_bytes(block_, 0))};
  held_ = id;
  return true;
}

void DoclistReader::release() {
  // A statement left stepped would keep the connection's snapshot (and the
  // log) after the call.
  if (block_) sqlite3_reset(block_);
  held_ = kNone;
  page_ = {};
}

// A leaf page: the offset of its first rowid and of its page index (where
// its data ends) in 4 bytes, the data, then the index of its terms' offsets.
bool DoclistReader::load(std::int64_t segment, std::uint32_t page) {
  if (!record((segment << fts5::kSegmentIdShift) + page) || page_.size() < 4 || page_.size() > 0xffff) return false;
  first_rowid_ = (std::uint32_t{page_[0]} << 8) | page_[1];
  data_end_ = (std::uint32_t{page_[2]} << 8) | page_[3];
  if (data_end_ < 4 || data_end_ > page_.size()) return false;
  first_term_ = data_end_;
  if (page_.size() > data_end_) {
    std::uint32_t at = data_end_;
    std::uint64_t first = 0;
    if (!varint_at(page_, at, first) || first < 4 || first > data_end_) return false;
    first_term_ = static_cast<std::uint32_t>(first);
  }
  return true;
}

std::optional<std::pair<std::int64_t, std::int64_t>> DoclistReader::totals() {
  const Call call{*this};
  if (!record(fts5::kAveragesId)) return std::nullopt;
  std::uint32_t at = 0;
  std::uint64_t rows = 0, tokens = 0, v = 0;
  if (!varint_at(page_, at, rows)) return std::nullopt;
  while (at < page_.size()) {
    if (!varint_at(page_, at, v)) return std::nullopt;
    tokens += v;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (rows > kMax || tokens > kMax) return std::nullopt;
  return std::pair{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(tokens)};
}

std::optional<TermPages> DoclistReader::find(std::string_view term) {
  const Call call{*this};
  return find_pages(term);
}

std::optional<TermPages> DoclistReader::find_pages(std::string_view term) {
  if (!record(fts5::kStructureId)) return std::nullopt;
  const auto structure = fts5::decode_structure(page_);
  if (!structure || structure->segments.size() != 1 || structure->merging) return std::nullopt;
  const fts5::Segment& seg = structure->segments[0];
  if (seg.first < 1 || seg.last > std::numeric_limits<std::uint32_t>::max() ||
      seg.id > (std::uint64_t{1} << (63 - fts5::kSegmentIdShift)) - 1)
    return std::nullopt;
  const auto segment = static_cast<std::int64_t>(seg.id);
  std::string key(1, kMainIndex);
  key += term;
  // The leaf where the term would be, and the next leaf holding a term:
  // its number, with a flag for a doclist index in the lowest bit.
  const auto page_of = [&](sqlite3_stmt*& st, const char* sql) -> std::optional<std::uint64_t> {
    if (!st) {
      const std::string text = std::string(sql).replace(std::string(sql).find("%s"), 2, table_ + "_idx");
      if (sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    }
    sqlite3_bind_int64(st, 1, segment);
    sqlite3_bind_blob(st, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    std::optional<std::uint64_t> out;
    if (rc == SQLITE_ROW) out = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    if (rc == SQLITE_DONE) out = 0;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return out;
  };
  const auto at_or_before =
      page_of(at_or_before_, "SELECT pgno FROM %s WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC LIMIT 1");
  if (!at_or_before) return std::nullopt;
  const std::uint64_t leaf = std::max<std::uint64_t>(*at_or_before >> 1, seg.first);
  if (leaf > seg.last || !load(segment, static_cast<std::uint32_t>(leaf))) return std::nullopt;

  // The terms of the leaf: the first whole, each later one as the bytes it
  // shares with the one before and its own.
  TermPages out;
  out.segment = segment;
  out.first = static_cast<std::uint32_t>(leaf);
  out.last = out.first - 1;
  out.indexed = (*at_or_before >> 1) == leaf && (*at_or_before & 1);
  if (page_.size() == data_end_) return out;  // no term on the leaf
  std::uint32_t index = data_end_, offset = 0;
  std::string current;
  for (bool first = true;; first = false) {
    std::uint64_t delta = 0, shared = 0, own = 0;
    if (!varint_at(page_, index, delta)) return std::nullopt;
    offset += static_cast<std::uint32_t>(delta);
    std::uint32_t at = offset;
    if (offset >= data_end_ || (!first && !varint_at(page_, at, shared)) || !varint_at(page_, at, own) ||
        shared > current.size() || own > data_end_ - at)
      return std::nullopt;
    current.resize(shared);
    current.append(reinterpret_cast<const char*>(page_.data()) + at, own);
    at += static_cast<std::uint32_t>(own);
    if (current == key) {
      out.start = at;
      out.first_end = data_end_;
      if (index < page_.size()) {
        if (!varint_at(page_, index, delta) || offset + delta > data_end_) return std::nullopt;
        out.first_end = offset + static_cast<std::uint32_t>(delta);
        out.last = out.first;
        return out;
      }
      break;
    }
    if (current > key || index >= page_.size()) return out;  // not in the segment
  }
  // The doclist goes on to the next leaf that holds a term, or the last.
  const auto after = page_of(after_, "SELECT pgno FROM %s WHERE segid = ?1 AND term > ?2 ORDER BY term LIMIT 1");
  if (!after) return std::nullopt;
  const std::uint64_t last = *after == 0 ? seg.last : *after >> 1;
  if (last < leaf || last > seg.last) return std::nullopt;
  out.last = static_cast<std::uint32_t>(last);
  return out;
}

bool DoclistReader::read(const TermPages& pages, std::uint32_t from, std::uint32_t to, int column, DoclistRows& out) {
  const Call call{*this};
  if (pages.empty() || from < pages.first || to > pages.last || from > to) return from > to || pages.empty();
  return walk(pages, from, to, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
              nullptr, column, out);
}

bool DoclistReader::read_rowids(const TermPages& pages, std::int64_t from, std::int64_t to, int column,
                                DoclistRows& out, std::optional<std::span<const std::int64_t>> only) {
  const Call call{*this};
  if (only) {
    if (only->empty()) return true;
    from = std::max(from, only->front());
    to = std::min(to, only->back());
  }
  if (pages.empty() || from > to) return true;
  // The last page whose first rowid is at most `from`, as the doclist's
  // index lists the pages, when it is as its page says; else that page or
  // one before it: a page where no rowid starts (inside a long position
  // list) counts as later, so the walk may start earlier but never after a
  // row it wants.
  std::uint32_t lo = pages.first, hi = pages.last;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> hint;
  if (from == std::numeric_limits<std::int64_t>::min() || ((hint = listed_page(pages, from)) && hint->first == lo)) {
    hi = lo;
  } else if (hint && load(pages.segment, hint->first) && first_rowid_ != 0 && first_rowid_ < first_term_) {
    std::uint32_t at = first_rowid_;
    std::uint64_t rowid = 0;
    if (varint_at(page_.first(data_end_), at, rowid) && rowid == hint->second &&
        rowid <= static_cast<std::uint64_t>(from))
      lo = hi = hint->first;
  }
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (!load(pages.segment, mid)) return false;
    std::uint32_t at = first_rowid_;
    std::uint64_t rowid = 0;
    const bool starts = first_rowid_ != 0 && first_rowid_ < first_term_;
    if (starts && !varint_at(page_.first(data_end_), at, rowid)) return false;
    if (starts && rowid <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
        static_cast<std::int64_t>(rowid) <= from)
      lo = mid;
    else
      hi = mid - 1;
  }
  return walk(pages, lo, pages.last, from, to, only ? &*only : nullptr, column, out);
}

std::optional<std::pair<std::uint32_t, std::uint64_t>> DoclistReader::listed_page(const TermPages& pages,
                                                                                  std::int64_t rowid) {
  if (!pages.indexed || pages.last <= pages.first) return std::nullopt;
  // One page of the index (flags 0: no level above it): the first page
  // after the term's and its first rowid, then for each later page the
  // distance from the rowid before, or 0 where no rowid starts.
  if (!record((pages.segment << fts5::kSegmentIdShift) + (std::int64_t{1} << kIndexShift) + pages.first) ||
      page_.size() < 2 || page_[0] != 0)
    return std::nullopt;
  std::uint32_t at = 1;
  std::uint64_t page = 0, first = 0;
  if (!varint_at(page_, at, page) || !varint_at(page_, at, first) || page != pages.first + 1ull) return std::nullopt;
  std::pair<std::uint32_t, std::uint64_t> out{pages.first, 0};
  std::uint64_t current = first;
  if (rowid < 0) return out;
  const auto wanted = static_cast<std::uint64_t>(rowid);
  for (;;) {
    if (page > pages.last) return std::nullopt;
    if (current > wanted) return out;
    out = {static_cast<std::uint32_t>(page), current};
    // The next page where a rowid starts.
    for (++page; at < page_.size() && page_[at] == 0; ++at) ++page;
    if (at >= page_.size()) return out;
    std::uint64_t delta = 0;
    if (!varint_at(page_, at, delta) || delta == 0) return std::nullopt;
    current += delta;
  }
}

std::optional<DoclistRows> DoclistReader::first_rows(std::string_view term, std::size_t rows, int column) {
  // The term's first leaf is read once, as found.
  const Call call{*this};
  auto pages = find_pages(term);
  if (!pages) return std::nullopt;
  DoclistRows out;
  if (pages->empty() || rows == 0) return out;
  if (!walk(*pages, pages->first, pages->last, std::numeric_limits<std::int64_t>::min(),
            std::numeric_limits<std::int64_t>::max(), nullptr, column, out, rows))
    return std::nullopt;
  return out;
}

bool DoclistReader::walk(const TermPages& pages, std::uint32_t from, std::uint32_t to, std::int64_t low,
                         std::int64_t high, const std::span<const std::int64_t>* only, int column, DoclistRows& out,
                         std::size_t limit) {
  std::uint32_t page = from, at = 0, end = 0;
  std::size_t wanted = 0;  // the next of `only` not yet passed
  // Each page's first rowid is written whole, as is the doclist's first;
  // the others as the distance from the one before.
  bool whole = true;
  std::uint64_t rowid = 0;
  if (!load(pages.segment, page)) return false;
  if (page == pages.first) {
    at = pages.start;
    end = pages.first_end;
  } else {
    end = first_term_;
    at = first_rowid_ == 0 || first_rowid_ >= end ? end : first_rowid_;
  }
  const auto next_page = [&] {
    if (page >= pages.last || !load(pages.segment, ++page)) return false;
    whole = true;
    end = first_term_;
    return true;
  };
  std::vector<std::uint8_t> split;  // a position list over several pages
  // Takes row `id` and its position list when it is wanted; whether the
  // walk goes on, is over, or found a list not as expected.
  enum class Next { more, over, bad };
  const auto take = [&](std::int64_t id, std::span<const std::uint8_t> list) {
    if (id > high) return Next::over;
    if (id < low) return Next::more;
    if (only) {
      while (wanted < only->size() && (*only)[wanted] < id) ++wanted;
      if (wanted == only->size()) return Next::over;
      if ((*only)[wanted] != id) return Next::more;
    }
    out.rowids.push_back(id);
    out.firsts.push_back(out.positions.size());
    if (!positions_of(list, column, out.positions)) return Next::bad;
    return --limit == 0 ? Next::over : Next::more;
  };
  for (;;) {
    // At the start of an entry, or the end of the doclist's part of a page.
    while (at >= end) {
      // A term after it on the page ends the doclist, as does the last page.
      if (end < data_end_ || page >= pages.last) return true;
      if (page >= to) return true;  // later pages are another reader's
      if (!next_page()) return false;
      // Its entries start at the page's first rowid.
      if (first_rowid_ == 0 || first_rowid_ >= end) {
        at = end;
        continue;
      }
      at = first_rowid_;
    }
    if (page > to) return true;
    if (whole && page != pages.first && at != first_rowid_) return false;
    if (!whole) {
      // The entries that lie well inside this page's part, read without a
      // check per byte; the rest as below.
      const std::uint8_t* const base = page_.data();
      const std::uint8_t* const stop = base + end;
      const std::uint8_t* p = base + at;
      while (stop - p >= kEntryHead) {
        const std::uint8_t* q = p;
        const std::uint64_t next = rowid + varint_unchecked(q);
        const std::uint64_t header = varint_unchecked(q);
        const std::uint64_t size = header >> 1;
        if ((header & 1) || size > static_cast<std::uint64_t>(stop - q) ||
            next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          break;
        rowid = next;
        p = q + size;
        if (const Next n = take(static_cast<std::int64_t>(next), std::span(q, size)); n != Next::more)
          return n == Next::over;
      }
      at = static_cast<std::uint32_t>(p - base);
      if (at >= end) continue;
    }
    std::uint64_t v = 0;
    if (!varint_at(page_.first(data_end_), at, v)) return false;
    rowid = whole ? v : rowid + v;
    whole = false;
    // The size of its position list (twice, plus one for a deletion).
    if (at >= data_end_) {
      if (!next_page()) return false;
      at = 4;
    }
    std::uint64_t header = 0;
    if (!varint_at(page_.first(data_end_), at, header) || (header & 1)) return false;
    std::uint64_t size = header >> 1;
    std::span<const std::uint8_t> list;
    if (size <= data_end_ - at) {
      list = page_.subspan(at, size);
      at += static_cast<std::uint32_t>(size);
    } else {
      split.assign(page_.begin() + at, page_.begin() + data_end_);
      size -= data_end_ - at;
      while (size > 0) {
        if (!next_page()) return false;
        const std::uint32_t here = std::min<std::uint64_t>(size, data_end_ - 4);
        split.insert(split.end(), page_.begin() + 4, page_.begin() + 4 + here);
        size -= here;
        at = 4 + here;
      }
      list = split;
    }
    if (rowid > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    if (at > end) return false;
    if (const Next n = take(static_cast<std::int64_t>(rowid), list); n != Next::more) return n == Next::over;
  }
}

}  // namespace kovra::vault

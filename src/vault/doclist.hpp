// One term's rows read straight from an FTS5 table's index, as SQLite 3.40
// lays it out, for an index of one segment; anything else is left to FTS5.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::vault {

// The leaf pages that hold a term's doclist, and where it starts on the
// first of them; no pages when no row holds the term.
struct TermPages {
  std::int64_t segment = 0;
  std::uint32_t first = 0, last = 0;
  // Where the doclist starts and ends on the first page.
  std::uint32_t start = 0, first_end = 0;
  // A doclist index lists where rowids start on its later pages.
  bool indexed = false;
  bool empty() const { return last < first; }
};

// Rows in rowid order, each with the positions of the term in one column:
// positions[firsts[i]] up to the next row's.
struct DoclistRows {
  std::vector<std::int64_t> rowids;
  std::vector<std::size_t> firsts;
  std::vector<int> positions;
};

// The reader of one connection; `table` is the FTS5 table's name. Each call
// reads within the connection's transaction and leaves no statement stepped
// after it (one would keep the connection's snapshot and the log).
class DoclistReader {
 public:
  DoclistReader(sqlite3* db, std::string table);
  ~DoclistReader();
  DoclistReader(const DoclistReader&) = delete;
  DoclistReader& operator=(const DoclistReader&) = delete;

  // The pages of `term` (as the tokenizer gives it) in the open read
  // transaction's index; none when the index has other than one segment
  // or is not laid out as expected.
  std::optional<TermPages> find(std::string_view term);
  // The rows whose entries start on pages `from` to `to` of `pages`, added
  // to `out`; false when a page is not as expected.
  bool read(const TermPages& pages, std::uint32_t from, std::uint32_t to, int column, DoclistRows& out);
  // The rows with rowids from `from` to `to`, added to `out`, only those of
  // `only` (ascending) when given; false when a page is not as expected.
  bool read_rowids(const TermPages& pages, std::int64_t from, std::int64_t to, int column, DoclistRows& out,
                   std::optional<std::span<const std::int64_t>> only = std::nullopt);
  // The first `rows` rows of `term`'s doclist; none as find gives none or
  // when a page is not as expected.
  std::optional<DoclistRows> first_rows(std::string_view term, std::size_t rows, int column);
  // The table's row count and the sum of its columns' token counts.
  std::optional<std::pair<std::int64_t, std::int64_t>> totals();

 private:
  // The rows whose entries start on pages `from` to `to` with rowids from
  // `low` to `high` (those of `only` when given), `limit` of them at most;
  // `from` is the first page or one where a rowid starts.
  bool walk(const TermPages& pages, std::uint32_t from, std::uint32_t to, std::int64_t low, std::int64_t high,
            const std::span<const std::int64_t>* only, int column, DoclistRows& out,
            std::size_t limit = std::numeric_limits<std::size_t>::max());
  // Of the pages the doclist index of `pages` lists, the last whose first
  // rowid is at most `rowid` (the first page when none is) and that rowid;
  // none without such an index or when it is not as expected.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> listed_page(const TermPages& pages, std::int64_t rowid);
  std::optional<TermPages> find_pages(std::string_view term);
  // Holds record `id` in page_, read where SQLite keeps it until release().
  bool record(std::int64_t id);
  bool load(std::int64_t segment, std::uint32_t page);
  void release();
  // Releases the record held as a call leaves.
  struct Call {
    DoclistReader& reader;
    ~Call() { reader.release(); }
  };

  sqlite3* db_;
  std::string table_;
  sqlite3_stmt* block_ = nullptr;
  sqlite3_stmt* at_or_before_ = nullptr;
  sqlite3_stmt* after_ = nullptr;
  static constexpr std::int64_t kNone = -1;
  std::span<const std::uint8_t> page_;
  std::int64_t held_ = kNone;  // the record in page_, within one call
  // The loaded page: where its data ends and its first term starts (the
  // data's end without one), and its first rowid (0: none).
  std::uint32_t data_end_ = 0, first_term_ = 0, first_rowid_ = 0;
};

}  // namespace kovra::vault

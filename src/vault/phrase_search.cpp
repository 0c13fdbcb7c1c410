#include "vault/phrase_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/fts5_records.hpp"
#include "core/text.hpp"
#include "platform/sqlite_shared_map.hpp"
#include "vault/doclist.hpp"
#include "vault/snippet.hpp"

namespace kovra::vault {

using core::sqlite::Statement;

namespace {

constexpr const char* kScanFunction = "vault_scan_row";
constexpr const char* kScanType = "kovra_vault_scan";
// The title of a hit whose conversation has no row.
constexpr const char* kUnknownTitle = "（未知会话）";
// Where FTS5 keeps the table's columns: c0 `project`, c4 `text`.
constexpr const char* kContent = "vault_fts_content";
constexpr int kTextColumn = 4;
// Rows read of a trigram's doclist to judge how common it is.
constexpr int kProbeRows = 128;
// Trigrams probed at most.
constexpr size_t kMaxProbes = 12;
// The SQLite release (3.40) whose snippet() trigram_snippet follows.
constexpr int kSnippetVersion = 3040;
// Estimates kept per connection at most.
constexpr size_t kKeptEstimates = 4096;
// Candidates (as estimated) from which a search reads on several threads,
// each through a connection of its own; threads at most.
constexpr double kSharedCandidates = 2048;
constexpr unsigned kMaxReaders = 16;
// Rowid ranges a thread reads, on average, when several read many
// candidates.
constexpr size_t kPartsPerThread = 4;
// Candidates checked best first at most before all are checked.
constexpr size_t kCheckedAtMost = 4096;
// Pages a reader keeps (KiB, beside the mapped file).
constexpr const char* kReaderSettings = "PRAGMA mmap_size=1073741824; PRAGMA cache_size=-2048";

// Tokens end to end, with the offset where each ends.
struct Tokens {
  std::string bytes;
  std::vector<size_t> ends;
  size_t size() const { return ends.size(); }
  std::string_view at(size_t i) const {
    const size_t begin = i ? ends[i - 1] : 0;
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
};

int collect_token(void* context, int flags, const char* token, int n, int, int) {
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  auto& tokens = *static_cast<Tokens*>(context);
  tokens.bytes.append(token, static_cast<size_t>(n));
  tokens.ends.push_back(tokens.bytes.size());
  return SQLITE_OK;
}

// The table's tokenizer ("trigram" without options).
class Trigram {
 public:
  explicit Trigram(fts5_api* fts5) {
    void* user = nullptr;
    if (fts5->xFindTokenizer(fts5, "trigram", &user, &api_) != SQLITE_OK ||
        api_.xCreate(user, nullptr, 0, &t_) != SQLITE_OK)
      t_ = nullptr;
  }
  ~Trigram() {
    if (t_) api_.xDelete(t_);
  }
  Trigram(const Trigram&) = delete;
  Trigram& operator=(const Trigram&) = delete;
  bool ready() const { return t_ != nullptr; }
  bool tokenize(std::string_view text, Tokens& out, int flags = FTS5_TOKENIZE_QUERY) {
    return t_ &&
           api_.xTokenize(t_, &out, flags, text.data(), static_cast<int>(text.size()), collect_token) == SQLITE_OK;
  }

 private:
  fts5_tokenizer api_{};
  Fts5Tokenizer* t_ = nullptr;
};

// The tokenizer folds each character on its own: a token is the folded
// form of three characters. Its folding, learnt one character at a time.
class Folding {
 public:
  explicit Folding(Trigram& trigram) : trigram_(trigram) {}
  std::optional<char32_t> operator()(char32_t c) {
    if (c < kPlane && plane_[c]) return plane_[c] - 1;
    if (auto it = other_.find(c); it != other_.end()) return it->second;
    // The character then two spaces: the one token starts with its folded form.
    std::string text;
    core::append_utf8(text, c);
    text += "  ";
    Tokens tokens;
    if (!trigram_.tokenize(text, tokens, FTS5_TOKENIZE_DOCUMENT) || tokens.size() != 1) return std::nullopt;
    const std::string_view token = tokens.at(0);
    if (token.empty() || !core::is_valid_utf8(token)) return std::nullopt;
    size_t i = 0;
    const char32_t folded = core::next_code_point(token, i);
    if (c < kPlane)
      plane_[c] = folded + 1;
    else
      other_.emplace(c, folded);
    return folded;
  }

  // Of the ascending character positions `at`, those where the folded
  // query starts in plain text, and the text's number of characters; false
  // for text that is not plain.
  bool matches_at(std::string_view text, const int* at, size_t n, std::u32string_view query, std::vector<int>& found,
                  size_t& chars) {
    found.clear();
    chars = 0;
    if (text.find('\0') != std::string_view::npos || !core::is_valid_utf8(text)) return false;
    // Well-formed: a character starts at every byte that does not continue one.
    for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    const bool ascii = chars == text.size();
    size_t walked = 0, offset = 0;  // a character and where it starts
    for (size_t k = 0; k < n; ++k) {
      if (at[k] < 0 || static_cast<size_t>(at[k]) + query.size() > chars) continue;
      const auto p = static_cast<size_t>(at[k]);
      if (ascii) {
        offset = p;
      } else {
        for (; walked < p; ++walked) do
            ++offset;
          while ((static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80);
      }
      size_t i = offset, m = 0;
      for (; m < query.size(); ++m) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t f = 0;
        if (byte < 0x80 && plane_[byte]) {
          f = plane_[byte] - 1;
          ++i;
        } else {
          auto folded = (*this)(core::next_code_point(text, i));
          if (!folded) return false;
          f = *folded;
        }
        if (f != query[m]) break;
      }
      if (m == query.size()) found.push_back(at[k]);
    }
    return true;
  }

  // The folded characters of plain text (well-formed UTF-8 without NUL,
  // which the tokenizer reads as it is), with the byte offset of each and
  // the size at the end when `offsets` is given; false for other text.
  bool fold_text(std::string_view text, std::u32string& out, std::vector<size_t>* offsets) {
    out.clear();
    out.reserve(text.size());
    if (offsets) offsets->clear();
    for (size_t i = 0; i < text.size();) {
      if (offsets) offsets->push_back(i);
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte != 0 && byte < 0x80 && plane_[byte]) {
        out += plane_[byte] - 1;
        ++i;
        continue;
      }
      char32_t c = 0;
      const size_t n = core::decode_utf8_at(text, i, c);
      if (n == 0 || c == 0) return false;
      auto f = (*this)(c);
      if (!f) return false;
      out += *f;
      i += n;
    }
    if (offsets) offsets->push_back(text.size());
    return true;
  }

 private:
  static constexpr char32_t kPlane = 0x10000;
  Trigram& trigram_;
  std::vector<char32_t> plane_ = std::vector<char32_t>(kPlane);  // folded + 1; 0 not yet known
  std::unordered_map<char32_t, char32_t> other_;
};

// Each stored row's size in tokens, as the table's docsize keeps it, by
// file (rowid >> 32) and line. Valid while no other connection commits
// (PRAGMA data_version) and this connection's own writes mark their files.
class RowSizes {
 public:
  static constexpr uint32_t kAbsent = std::numeric_limits<uint32_t>::max();
  RowSizes() = default;
  ~RowSizes() { sqlite3_finalize(version_st_); }
  RowSizes(const RowSizes&) = delete;
  RowSizes& operator=(const RowSizes&) = delete;

  // The size of `rowid`, kAbsent when not known.
  uint32_t find(int64_t rowid) const {
    auto it = files_.find(rowid >> 32);
    if (it == files_.end()) return kAbsent;
    const auto line = static_cast<uint32_t>(rowid & 0xffffffff);
    const File& f = it->second;
    return line >= f.first && line - f.first < f.sizes.size() ? f.sizes[line - f.first] : kAbsent;
  }
  // Called for every row this connection writes in any table.
  void written(const char* db, const char* table, int64_t rowid) {
    if (std::strcmp(table, kDocsize) == 0 && std::strcmp(db, "main") == 0) dirty_.insert(rowid >> 32);
  }
  struct File {
    uint32_t first = 0;
    std::vector<uint32_t> sizes;
  };
  using Files = std::unordered_map<int64_t, File>;

  // Brings the sizes up to date with the open read transaction of `db`:
  // false when they must be read again in full (adopt).
  bool current(sqlite3* db) {
    if (!version_st_ && sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &version_st_, nullptr) != SQLITE_OK)
      return false;
    const int64_t version = sqlite3_step(version_st_) == SQLITE_ROW ? sqlite3_column_int64(version_st_, 0) : -1;
    sqlite3_reset(version_st_);
    if (!loaded_ || version < 0 || version != version_) {
      files_.clear();
      dirty_.clear();
      loaded_ = false;
      version_ = version;
      return false;
    }
    for (const int64_t file : dirty_) {
      files_.erase(file);
      const auto from = static_cast<int64_t>(static_cast<uint64_t>(file) << 32);
      if (!load(db, from, from | 0xffffffff, files_)) {
        loaded_ = false;
        return false;
      }
    }
    dirty_.clear();
    return true;
  }
  // The rows with rowids from `from` to `to`, added to `out`; on any
  // thread, through a connection reading the same snapshot.
  static bool load(sqlite3* db, int64_t from, int64_t to, Files& out) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, sz FROM vault_fts_docsize WHERE id BETWEEN ?1 AND ?2", -1, &st, nullptr) !=
        SQLITE_OK)
      return false;
    sqlite3_bind_int64(st, 1, from);
    sqlite3_bind_int64(st, 2, to);
    File* f = nullptr;
    int64_t current = 0;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int64_t rowid = sqlite3_column_int64(st, 0);
      const auto line = static_cast<uint32_t>(rowid & 0xffffffff);
      if (!f || (rowid >> 32) != current) {
        current = rowid >> 32;
        f = &out[current];
        if (f->sizes.empty()) f->first = line;
      }
      const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
      place(*f, line, total_of(blob, sqlite3_column_bytes(st, 1)));
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
  }
  // Takes what load read of consecutive rowid ranges, in their order, for
  // the snapshot that current saw.
  void adopt(std::vector<Files>& parts) {
    files_.clear();
    for (auto& part : parts)
      for (auto& [id, file] : part) {
        auto [it, added] = files_.try_emplace(id, std::move(file));
        if (added) continue;
        // A file cut by the ranges' bounds: its later lines.
        for (size_t i = 0; i < file.sizes.size(); ++i)
          if (file.sizes[i] != kAbsent) place(it->second, file.first + static_cast<uint32_t>(i), file.sizes[i]);
      }
    for (auto& [id, file] : files_) file.sizes.shrink_to_fit();
    dirty_.clear();
    loaded_ = version_ >= 0;
  }

 private:
  static constexpr const char* kDocsize = "vault_fts_docsize";

  // Lines only grow within a file; far gaps are left unknown.
  static void place(File& f, uint32_t line, uint32_t size) {
    if (line < f.first || line - f.first > f.sizes.size() + 4096) return;
    if (line - f.first >= f.sizes.size()) f.sizes.resize(line - f.first + 1, kAbsent);
    f.sizes[line - f.first] = size;
  }

  // The sum of the varints of a docsize value, as xColumnSize(-1) sums them.
  static uint32_t total_of(const unsigned char* p, int n) {
    uint64_t total = 0;
    for (int i = 0; i < n;) {
      uint64_t v = 0;
      int k = 0;
      for (; k < 8 && i < n; ++k) {
        const unsigned char b = p[i++];
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80)) break;
        if (k == 7) {
          if (i >= n) return kAbsent;
          v = (v << 8) | p[i++];
          break;
        }
      }
      total += v;
      if (total >= kAbsent) return kAbsent;
    }
    return static_cast<uint32_t>(total);
  }

  sqlite3_stmt* version_st_ = nullptr;
  bool loaded_ = false;
  int64_t version_ = -1;
  Files files_;
  std::unordered_set<int64_t> dirty_;
};

// bm25() of FTS5 for a query of one phrase: `tf` instances in a row of `size`
// tokens, `hits` rows of `rows` holding `tokens` tokens matching the phrase.
double bm25_idf(int64_t rows, int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}
double bm25_rank_of(double tf, int64_t size, int64_t rows, int64_t tokens, double idf) {
  // As FTS5 computes it, operation for operation, so equal ranks stay equal.
  const double k1 = 1.2, b = 0.75;
  const double avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  const double D = static_cast<double>(size);
  double score = 0.0;
  score += idf * ((tf * (k1 + 1.0)) / (tf + k1 * (1 - b + b * D / avgdl)));
  return -1.0 * score;
}
double bm25_rank(double tf, int64_t size, int64_t rows, int64_t tokens, int64_t hits) {
  return bm25_rank_of(tf, size, rows, tokens, bm25_idf(rows, hits));
}

// Filled by the scan function while the candidates are read.
struct Scan {
  // Each row's size in tokens too: the phrase is the whole query.
  bool sizes = false;
  // Sizes known without asking the table.
  const RowSizes* known = nullptr;
  std::vector<int64_t> row_sizes;
  // With the sizes, each row's rank as if its instances of the phrase were
  // those of the query, under any one idf (the same for every row).
  bool bounds = false;
  std::vector<double> row_bounds;
  double idf = 0;
  bool totals = false;
  int64_t rows = 0, tokens = 0;
  std::vector<int64_t> rowids;
  // The bound of a row of `size` tokens with `tf` instances; those of one
  // instance kept by size, as most rows hold one.
  std::vector<double> single;
  double bound(size_t tf, int64_t size) {
    if (tf != 1 || size < 0 || size >= 4096) return bm25_rank_of(static_cast<double>(tf), size, rows, tokens, idf);
    const auto i = static_cast<size_t>(size);
    if (i >= single.size()) single.resize(i + 1, std::numeric_limits<double>::quiet_NaN());
    if (std::isnan(single[i])) single[i] = bm25_rank_of(1.0, size, rows, tokens, idf);
    return single[i];
  }
  void set_totals(int64_t table_rows, int64_t table_tokens) {
    rows = table_rows;
    tokens = table_tokens;
    idf = bm25_idf(rows, 0);
    totals = true;
  }
  // The next row's size (of the rows read, in order), and its bound when
  // bounds are kept.
  void add_size(int size) {
    const size_t r = row_sizes.size();
    row_sizes.push_back(size);
    if (bounds) row_bounds.push_back(bound(end_of(r) - firsts[r], size));
  }
  // Row i's instances of the phrase: starts[firsts[i]] up to end_of(i).
  std::vector<size_t> firsts;
  std::vector<int> starts;
  size_t end_of(size_t r) const { return r + 1 < firsts.size() ? firsts[r + 1] : starts.size(); }
};

// Records the current row and, once, the table's row and token counts.
void scan_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n, sqlite3_value** args) {
  auto* scan = n == 1 ? static_cast<Scan*>(sqlite3_value_pointer(args[0], kScanType)) : nullptr;
  if (!scan) return sqlite3_result_error(ctx, "vault_scan_row: no scan", -1);
  if (!scan->totals) {
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    scan->set_totals(rows, tokens);
  }
  scan->rowids.push_back(api->xRowid(fts));
  scan->firsts.push_back(scan->starts.size());
  // The query's one phrase, instance by instance.
  Fts5PhraseIter it;
  int column = 0, at = 0;
  int rc = api->xPhraseFirst(fts, 0, &it, &column, &at);
  for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &it, &column, &at))
    if (column == kTextColumn) scan->starts.push_back(at);
  if (rc == SQLITE_OK && scan->sizes) {
    const uint32_t known = scan->known ? scan->known->find(scan->rowids.back()) : RowSizes::kAbsent;
    int size = static_cast<int>(known);
    if (known == RowSizes::kAbsent) rc = api->xColumnSize(fts, -1, &size);
    scan->add_size(size);
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  const auto from = scan->starts.begin() + static_cast<std::ptrdiff_t>(scan->firsts.back());
  if (!std::is_sorted(from, scan->starts.end())) std::sort(from, scan->starts.end());
  sqlite3_result_null(ctx);
}

// One column of FTS5's content rows, read without a statement per row.
class ContentColumn {
 public:
  ContentColumn(sqlite3* db, const char* column) : db_(db), column_(column) {}
  ~ContentColumn() {
    if (blob_) sqlite3_blob_close(blob_);
  }
  ContentColumn(const ContentColumn&) = delete;
  ContentColumn& operator=(const ContentColumn&) = delete;
  // False when the row or a text value is missing.
  bool read(int64_t rowid, std::string& out) {
    const int rc =
        blob_ ? sqlite3_blob_reopen(blob_, rowid) : sqlite3_blob_open(db_, "main", kContent, column_, rowid, 0, &blob_);
    if (rc != SQLITE_OK) return false;
    out.resize(static_cast<size_t>(sqlite3_blob_bytes(blob_)));
    return sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), 0) == SQLITE_OK;
  }

 private:
  sqlite3* db_;
  const char* column_;
  sqlite3_blob* blob_ = nullptr;
};

// Ready to run again when the search leaves it.
struct Rewind {
  Statement& st;
  ~Rewind() {
    st.reset();
    (void)st.clear_bindings();
  }
};

// Runs a statement that answers no rows.
bool run(Statement& st) {
  Rewind rewind{st};
  return static_cast<bool>(st.step());
}

// One read snapshot for the whole search, between a savepoint and its
// release.
struct ReadScope {
  Statement& release;
  bool open;
  ReadScope(Statement& savepoint, Statement& release) : release(release), open(run(savepoint)) {}
  ~ReadScope() {
    if (open) (void)run(release);
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

// A kept row: its instances are found[first, first + count), its size in
// tokens, its rank.
struct Match {
  int64_t rowid;
  size_t first, count;
  int64_t size;
  double rank = 0;
  // Its columns as read for its check, when they were: an index into them.
  int64_t columns = -1;
};

// The columns of a hit's row, its text in place of the excerpt.
struct RowColumns {
  std::string project, session, role, text;
  int64_t ts = 0;
  bool complete = false;  // all of them read, not only the text
};

// Reads the columns of `rowid` through `row`, the content table's statement
// of them; false when the row is missing or its text is not text.
bool read_row(Statement& row, int64_t rowid, RowColumns& out) {
  Rewind rewind{row};
  if (!row.bind(1, rowid)) return false;
  auto step = row.step();
  if (!step || *step != Statement::Step::row) return false;
  auto text = row.column_text(4);
  if (!text) return false;
  out.text = std::move(*text);
  auto p = row.column_text(0), sid = row.column_text(1), r = row.column_text(3);
  auto ts = row.column_int64(2);
  out.complete = p && sid && r && ts;
  if (out.complete) {
    out.project = std::move(*p);
    out.session = std::move(*sid);
    out.role = std::move(*r);
    out.ts = *ts;
  }
  return true;
}

// A thread's connection and what it reads through: the scan, the columns of
// a row, the folding.
struct Worker {
  sqlite3* db;
  Statement* scan;
  Statement* row;
  Folding* fold;
  DoclistReader* doclist;
  Statement* session;
};

// A candidate's check: its row's columns and the query's instances in it;
// false when its text cannot be read or is not plain.
struct Checked {
  bool ok = false;
  RowColumns read;
  std::vector<int> here;
};
// Where the query starts in row `r` of `scan`: `lo` characters before each
// instance of its window.
void query_starts(const Scan& scan, size_t r, size_t lo, std::vector<int>& at) {
  const size_t first = scan.firsts[r], last = scan.end_of(r);
  at.clear();
  for (size_t k = first; k < last; ++k) at.push_back(scan.starts[k] - static_cast<int>(lo));
}

void check_row(Worker& w, const Scan& scan, size_t r, size_t lo, std::u32string_view folded, Checked& out) {
  std::vector<int> at;
  query_starts(scan, r, lo, at);
  size_t chars = 0;
  out.ok = read_row(*w.row, scan.rowids[r], out.read) &&
           w.fold->matches_at(out.read.text, at.data(), at.size(), folded, out.here, chars);
}

// The candidates of `scan`, whose window starts `lo` characters into the
// query, checked against the whole folded query; the rows of
// `project` (all without one) are kept, every row holding the query is
// counted in `hits`. False when a text cannot be read or is not plain.
bool check_candidates(sqlite3* db, Folding& fold, const Scan& scan, size_t lo, std::u32string_view folded,
                      const std::optional<std::string>& project, std::vector<Match>& kept, std::vector<int>& found,
                      int64_t& hits) {
  ContentColumn texts(db, "c4"), projects(db, "c0");
  std::string text, key;
  std::vector<int> at, here;
  for (size_t r = 0; r < scan.rowids.size(); ++r) {
    const int64_t rowid = scan.rowids[r];
    query_starts(scan, r, lo, at);
    size_t chars = 0;
    if (!texts.read(rowid, text) || !fold.matches_at(text, at.data(), at.size(), folded, here, chars)) return false;
    if (here.empty()) continue;
    ++hits;
    if (project && (!projects.read(rowid, key) || key != *project)) continue;
    const int64_t size = chars >= 2 ? static_cast<int64_t>(chars) - 2 : 0;
    kept.push_back({rowid, found.size(), here.size(), size});
    found.insert(found.end(), here.begin(), here.end());
  }
  return true;
}

// The rows of one rowid range: what its scan read, the rows kept and
// their instances, the rows holding the query.
struct Part {
  Scan scan;
  std::vector<Match> kept;
  std::vector<int> found;
  int64_t hits = 0;
  bool ok = false;
  // Its rows that may be among a first batch of the best candidates, best
  // first, when `chosen` where it was read, with their bounds and rowids
  // side by side for the thread that merges them.
  struct Best {
    double bound;
    int64_t rowid;
    uint32_t row;
  };
  std::vector<Best> best;
  bool chosen = false;
};

// Candidates checked best first in the first batch, and in each later one
// twice as many as in the one before.
size_t first_batch(size_t limit) {
  return std::max<size_t>(2 * limit, 256);
}

// A lower rank bound first, then a lower rowid: the order in which
// candidates are checked.
bool bound_before(double a, int64_t a_rowid, double b, int64_t b_rowid) {
  return a < b || (a == b && a_rowid < b_rowid);
}

// Chooses the rows of `part` that may be among the first `k` candidates of
// all parts, those among its own first `k`, in order.
void choose_best(Part& part, size_t k) {
  const Scan& scan = part.scan;
  part.chosen = false;
  if (scan.row_bounds.size() != scan.rowids.size()) return;
  part.best.resize(scan.rowids.size());
  for (uint32_t r = 0; r < part.best.size(); ++r) part.best[r] = {scan.row_bounds[r], scan.rowids[r], r};
  const auto earlier = [](const Part::Best& a, const Part::Best& b) {
    return bound_before(a.bound, a.rowid, b.bound, b.rowid);
  };
  if (part.best.size() > k) {
    std::nth_element(part.best.begin(), part.best.begin() + static_cast<std::ptrdiff_t>(k), part.best.end(), earlier);
    part.best.resize(k);
  }
  std::sort(part.best.begin(), part.best.end(), earlier);
  part.chosen = true;
}

// Of a window over the whole query, the rows of `project` (all without
// one), and the count of all.
bool keep_whole(sqlite3* db, const std::optional<std::string>& project, Part& out) {
  Scan& scan = out.scan;
  ContentColumn projects(db, "c0");
  std::string key;
  out.hits = static_cast<int64_t>(scan.rowids.size());
  for (size_t r = 0; r < scan.rowids.size(); ++r) {
    const size_t first = scan.firsts[r], end = scan.end_of(r);
    if (project && (!projects.read(scan.rowids[r], key) || key != *project)) continue;
    out.kept.push_back({scan.rowids[r], first, end - first, scan.row_sizes[r]});
  }
  out.found = std::move(scan.starts);
  return true;
}

// Reads the rows holding `window` with rowids from `from` to `to` through
// `st` (the scan statement of `db`), with their sizes when `sizes`; a window
// over the whole query needs no text, and its rows of `project` are kept at
// once.
bool read_part(sqlite3* db, Statement& st, std::string_view window, bool whole, bool sizes, const RowSizes* known,
               int64_t from, int64_t to, const std::optional<std::string>& project, Part& out) {
  Scan& scan = out.scan;
  scan.sizes = whole || sizes;
  scan.bounds = sizes && !whole;
  scan.known = known;
  {
    Rewind rewind{st};
    if (!st.bind(1, window) || sqlite3_bind_pointer(st.handle(), 2, &scan, kScanType, nullptr) != SQLITE_OK ||
        !st.bind(3, from) || !st.bind(4, to))
      return false;
    for (;;) {
      auto step = st.step();
      if (!step) return false;
      if (*step == Statement::Step::done) break;
    }
  }
  return !whole || keep_whole(db, project, out);  // else checked against the query later
}

// The rows holding the phrase of `terms`, consecutive tokens, with rowids
// from `from` to `to`, read from their doclists: a row's instances are where
// its first token starts each, as FTS5 gives them. The term on fewest pages
// is read first; of the others only its rows.
bool read_phrase(DoclistReader& doclist, const std::vector<TermPages>& terms, int64_t from, int64_t to,
                 DoclistRows& out) {
  const auto pages = [](const TermPages& t) { return t.empty() ? 0 : uint64_t{t.last} - t.first + 1; };
  size_t driver = 0;
  for (size_t j = 1; j < terms.size(); ++j)
    if (pages(terms[j]) < pages(terms[driver])) driver = j;
  std::vector<DoclistRows> term(terms.size());
  if (!doclist.read_rowids(terms[driver], from, to, kTextColumn, term[driver])) return false;
  for (size_t j = 0; j < terms.size(); ++j)
    if (j != driver && !doclist.read_rowids(terms[j], from, to, kTextColumn, term[j], term[driver].rowids))
      return false;
  const auto positions = [&](size_t j, size_t i) {
    const DoclistRows& r = term[j];
    const size_t end = i + 1 < r.firsts.size() ? r.firsts[i + 1] : r.positions.size();
    return std::span<const int>(r.positions).subspan(r.firsts[i], end - r.firsts[i]);
  };
  // Each term's rows are the driver's that hold it, in the same order.
  std::vector<size_t> row(terms.size(), 0), next(terms.size(), 0);
  for (size_t i = 0; i < term[driver].rowids.size(); ++i) {
    const int64_t rowid = term[driver].rowids[i];
    bool everywhere = true;
    for (size_t j = 0; j < terms.size() && everywhere; ++j) {
      const auto& ids = term[j].rowids;
      while (row[j] < ids.size() && ids[row[j]] < rowid) ++row[j];
      everywhere = row[j] < ids.size() && ids[row[j]] == rowid;
    }
    if (!everywhere) continue;
    // Positions p of the first token with p + j in the j-th token's.
    const size_t first = out.positions.size();
    std::fill(next.begin(), next.end(), 0);
    for (const int p : positions(0, row[0])) {
      bool held = true;
      for (size_t j = 1; j < terms.size() && held; ++j) {
        const auto list = positions(j, row[j]);
        const auto want = static_cast<int64_t>(p) + static_cast<int64_t>(j);
        while (next[j] < list.size() && list[next[j]] < want) ++next[j];
        held = next[j] < list.size() && list[next[j]] == want;
      }
      if (held) out.positions.push_back(p);
    }
    if (out.positions.size() == first) continue;
    out.rowids.push_back(rowid);
    out.firsts.push_back(first);
  }
  return true;
}

// Takes rows read from the index's doclists as read_part takes those FTS5
// gives; the sizes must be known.
bool take_doclist_rows(sqlite3* db, DoclistRows rows, bool whole, bool sizes, const RowSizes& known,
                       std::pair<int64_t, int64_t> totals, const std::optional<std::string>& project, Part& out) {
  Scan& scan = out.scan;
  scan.sizes = whole || sizes;
  scan.bounds = sizes && !whole;
  scan.rowids = std::move(rows.rowids);
  scan.firsts = std::move(rows.firsts);
  scan.starts = std::move(rows.positions);
  if (!scan.rowids.empty()) scan.set_totals(totals.first, totals.second);
  if (scan.sizes) {
    scan.row_sizes.reserve(scan.rowids.size());
    if (scan.bounds) scan.row_bounds.reserve(scan.rowids.size());
    for (const int64_t rowid : scan.rowids) {
      const uint32_t size = known.find(rowid);
      if (size == RowSizes::kAbsent) return false;
      scan.add_size(static_cast<int>(size));
    }
  }
  return !whole || keep_whole(db, project, out);
}

// Runs `count` tasks on the search's threads, each on its own connection,
// and waits for them.
using Task = std::function<void(size_t, Worker&)>;
using RunTasks = std::function<void(size_t count, const Task&)>;

// Ranks this close but not equal may tie once the real idf scales them.
bool near_tie(double a, double b) {
  return a != b && std::abs(a - b) <= 1e-9 * std::max(std::abs(a), std::abs(b));
}

// The first `limit` rows of the ranked statement from the candidates of the
// parts (a window of the query, not all of it) without checking them all:
// rank and rowid order the rows, a candidate's window instances bound its
// query instances and so its rank, and candidates are checked best bound
// first, as many at once on the search's threads as the hits still wanted
// seem to take, until none left can come before the rows kept. The idf is
// the same for every row, so any one orders them as the real one does,
// unless two ranks come within a rounding step of each other. False when
// that may happen, or when more than `budget` candidates were checked: then
// every candidate is checked and counted.
bool best_candidates(const RunTasks& each, std::vector<Part>& part, size_t lo, std::u32string_view folded,
                     const std::optional<std::string>& project, int64_t rows, int64_t tokens, size_t limit,
                     size_t budget, std::vector<Match>& kept, std::vector<int>& found,
                     std::vector<RowColumns>& columns) {
  struct Candidate {
    double bound;
    int64_t rowid;
    uint32_t part, row;
  };
  const double idf = bm25_idf(rows, 0);
  for (const auto& one : part)
    if (one.scan.row_bounds.size() != one.scan.rowids.size()) return false;
  // Best first: a lower rank, then a lower rowid.
  const auto earlier = [](const Candidate& a, const Candidate& b) {
    return bound_before(a.bound, a.rowid, b.bound, b.rowid);
  };
  // The next `k` candidates in that order after `last`, in order: one pass
  // that keeps the best so far, the worst of them on top.
  std::vector<Candidate> order;
  // The first batch merged from the rows each part chose, in order.
  const auto merge_chosen = [&](size_t k) {
    std::vector<std::pair<Candidate, size_t>> heads;  // a part's next row and where it is in its choice
    const auto later = [&](const auto& a, const auto& b) { return earlier(b.first, a.first); };
    const auto head = [&](uint32_t p, size_t i) {
      const Part::Best& b = part[p].best[i];
      return std::pair{Candidate{b.bound, b.rowid, p, b.row}, i};
    };
    for (uint32_t p = 0; p < part.size(); ++p)
      if (!part[p].best.empty()) heads.push_back(head(p, 0));
    std::make_heap(heads.begin(), heads.end(), later);
    while (order.size() < k && !heads.empty()) {
      std::pop_heap(heads.begin(), heads.end(), later);
      auto& [c, i] = heads.back();
      order.push_back(c);
      if (i + 1 < part[c.part].best.size()) {
        heads.back() = head(c.part, i + 1);
        std::push_heap(heads.begin(), heads.end(), later);
      } else {
        heads.pop_back();
      }
    }
  };
  const auto select = [&](const std::optional<Candidate>& last, size_t k) {
    order.clear();
    if (!last && std::all_of(part.begin(), part.end(), [](const Part& one) { return one.chosen; }))
      return merge_chosen(k);
    for (uint32_t p = 0; p < part.size(); ++p) {
      const Scan& scan = part[p].scan;
      for (uint32_t r = 0; r < scan.rowids.size(); ++r) {
        const Candidate c{scan.row_bounds[r], scan.rowids[r], p, r};
        if (last && !earlier(*last, c)) continue;
        if (order.size() < k) {
          order.push_back(c);
          std::push_heap(order.begin(), order.end(), earlier);
        } else if (earlier(c, order.front())) {
          std::pop_heap(order.begin(), order.end(), earlier);
          order.back() = c;
          std::push_heap(order.begin(), order.end(), earlier);
        }
      }
    }
    std::sort_heap(order.begin(), order.end(), earlier);
  };
  size_t at = 0, batch = first_batch(limit);
  select(std::nullopt, batch);
  // The rows kept so far, the worst of them on top.
  const auto before = [](const Match& a, const Match& b) {
    return a.rank < b.rank || (a.rank == b.rank && a.rowid < b.rowid);
  };
  std::vector<Match> best;
  std::optional<double> dropped;  // the best rank of a checked row not kept
  size_t checked = 0, matched = 0;
  // The candidates order[first, ready) checked ahead, several at once on
  // the search's threads, into `done`.
  std::vector<Checked> done;
  size_t first = 0, ready = 0;
  const auto check_ahead = [&] {
    size_t n = 0;
    if (best.size() >= limit) {
      // Those that may still come before the rows kept.
      const Match& kth = best.front();
      while (at + n < order.size() && bound_before(order[at + n].bound, order[at + n].rowid, kth.rank, kth.rowid)) ++n;
    } else {
      // The hits still wanted, as many more as the rows checked so far
      // held fewer.
      const size_t wanted = limit - best.size();
      n = checked == 0 || matched == 0 ? wanted : (wanted * checked + matched - 1) / matched;
    }
    n = std::clamp<size_t>(n, 1, std::min(order.size() - at, budget - checked + 1));
    done.assign(n, Checked{});
    first = at;
    ready = at + n;
    each(n, [&](size_t i, Worker& w) {
      const Candidate& c = order[first + i];
      check_row(w, part[c.part].scan, c.row, lo, folded, done[i]);
    });
  };
  while (at < order.size()) {
    const Candidate& next = order[at];
    if (best.size() >= limit) {
      if (limit == 0) break;
      const Match& kth = best.front();
      if (near_tie(kth.rank, next.bound)) return false;
      if (kth.rank < next.bound || (kth.rank == next.bound && kth.rowid < next.rowid)) break;
    }
    if (++checked > budget) return false;
    if (at >= ready) check_ahead();
    const Scan& scan = part[next.part].scan;
    Checked& got = done[at - first];
    if (!got.ok) return false;
    RowColumns read = std::move(got.read);
    const std::vector<int> here = std::move(got.here);
    const int64_t rowid = next.rowid, size = scan.row_sizes[next.row];
    // A full batch done: the next one, twice as large.
    if (++at == order.size() && order.size() == batch) {
      const Candidate reached = next;
      batch *= 2;
      select(reached, batch);
      at = first = ready = 0;
    }
    if (here.empty() || (project && (!read.complete || read.project != *project))) continue;
    Match m{rowid, found.size(), here.size(), size};
    if (read.complete) {
      m.columns = static_cast<int64_t>(columns.size());
      columns.push_back(std::move(read));
    }
    m.rank = bm25_rank_of(static_cast<double>(here.size()), size, rows, tokens, idf);
    ++matched;
    found.insert(found.end(), here.begin(), here.end());
    best.push_back(m);
    std::push_heap(best.begin(), best.end(), before);
    if (best.size() > limit) {
      std::pop_heap(best.begin(), best.end(), before);
      if (!dropped || best.back().rank < *dropped) dropped = best.back().rank;
      best.pop_back();
    }
  }
  std::sort_heap(best.begin(), best.end(), before);
  for (size_t i = 0; i + 1 < best.size(); ++i)
    if (near_tie(best[i].rank, best[i + 1].rank)) return false;
  if (dropped && !best.empty() && near_tie(best.back().rank, *dropped)) return false;
  kept = std::move(best);
  return true;
}

// The columns of a kept row, laid out as the statement's, its text in place
// of the excerpt.
constexpr const char* kRowColumns = "SELECT c0, c1, c2, c3, c4 FROM vault_fts_content WHERE id = ?1";
// A hit's conversation's title and time.
constexpr const char* kSessionTitle =
    "SELECT title, mtime_ms FROM vault_sessions WHERE project = ?1 AND session_id = ?2";
// A read that starts a transaction's snapshot.
constexpr const char* kFirstRead = "SELECT 1 FROM vault_fts_docsize LIMIT 1";
// The statement reading a window's rows of one rowid range: the scan
// function records each and answers NULL, so no row comes out.
constexpr const char* kScanRange =
    "SELECT 1 FROM vault_fts WHERE vault_fts MATCH ?1 AND rowid BETWEEN ?3 AND ?4 AND vault_scan_row(vault_fts, ?2)";

// A connection of its own for reading and checking candidates on another
// thread, with its tokenizer, folding and scan.
struct Reader {
  core::sqlite::Database db;
  std::unique_ptr<Trigram> trigram;
  std::unique_ptr<Folding> fold;
  std::optional<Statement> scan, first, row, session, begin, end;
  std::unique_ptr<DoclistReader> doclist;
  // In a read transaction: touched only on the reader's thread.
  bool reading = false;
  explicit Reader(core::sqlite::Database d) : db(std::move(d)) {}
  Worker worker() { return {db.handle(), &*scan, &*row, fold.get(), doclist.get(), &*session}; }

  // Starts the thread that runs the tasks given; throws std::system_error
  // when no thread can be made.
  void start() {
    thread = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mu);
      for (;;) {
        // A search posts several tasks within a short time: the thread
        // waits for the next awake a little before it sleeps.
        if (!task) {
          lock.unlock();
          const auto until = std::chrono::steady_clock::now() + kAwake;
          for (unsigned spins = 0; !pending.load(std::memory_order_acquire) && !stop.stop_requested(); ++spins) {
            if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            // Past the first moments, a thread that has work for this
            // core gets it.
            if (spins < kPausesFirst)
              pause();
            else
              std::this_thread::yield();
          }
          lock.lock();
        }
        asleep = true;
        const bool given = wake.wait(lock, stop, [&] { return static_cast<bool>(task); });
        asleep = false;
        if (!given) return;
        auto run = std::move(task);
        task = nullptr;
        pending.store(false, std::memory_order_relaxed);
        lock.unlock();
        try {
          run();
        } catch (...) {
          // The part stays unread: the search answers through the statement.
        }
        lock.lock();
      }
    });
  }
  // Runs `fn` on the thread, in place of a task given before that has not
  // begun.
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    task = std::move(fn);
    pending.store(true, std::memory_order_release);
    if (asleep) wake.notify_one();
  }

 private:
  // How long a thread stays awake after its last task.
  static constexpr auto kAwake = std::chrono::microseconds(1500);
  static constexpr unsigned kPausesFirst = 256;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
  std::mutex mu;
  std::condition_variable_any wake;
  std::function<void()> task;
  std::atomic<bool> pending{false};
  bool asleep = false;  // in wait, under `mu`
  std::jthread thread;  // last: stopped and joined before the rest goes
};

// Tasks ended so far, counted as each leaves (however it leaves), and a wait
// for a number of them.
struct Tally {
  std::atomic<size_t> ended{0};
  struct Leaving {
    Tally& tally;
    ~Leaving() {
      tally.ended.fetch_add(1, std::memory_order_release);
      tally.ended.notify_all();
    }
  };
  void wait_for(size_t n) {
    for (size_t d; (d = ended.load(std::memory_order_acquire)) < n;) ended.wait(d, std::memory_order_acquire);
  }
};

// One pass over the parts of a search, shared with the readers: a reader
// that begins after every part was taken touches nothing else, so the
// search waits only for the parts taken.
struct Round {
  using Fn = Task;
  const Fn* fn = nullptr;
  size_t parts = 0;
  std::atomic<size_t> next{0};
  Tally done;

  void take(Worker& worker) {
    for (size_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
      Tally::Leaving leaving{done};
      (*fn)(p, worker);
    }
  }
  // Takes what no thread took yet and waits for the parts taken.
  void finish() {
    const size_t taken = std::min(next.exchange(parts, std::memory_order_relaxed), parts);
    done.wait_for(taken);
  }
};

}  // namespace

// What a connection keeps between searches: its tokenizer, the folding
// learnt so far and the prepared statements.
struct SearchCache {
  sqlite3* owner = nullptr;
  std::unique_ptr<Trigram> trigram;
  std::unique_ptr<Folding> fold;
  std::optional<Statement> probe, bounds, scan, row, session, first, savepoint, release;
  // Doclists read without FTS5, where this SQLite lays them out as expected.
  std::unique_ptr<DoclistReader> doclist;
  bool usable = false;
  // Readers for large candidate sets, opened at the first one; `gate` takes
  // the write lock while all start reading, so they read what `owner` reads.
  bool readers_tried = false;
  std::optional<core::sqlite::Database> gate;
  std::optional<Statement> gate_begin, gate_end;
  std::vector<std::unique_ptr<Reader>> readers;
  // How common each trigram seemed, while the file holds what it held then.
  unsigned data_version = 0;
  std::unordered_map<std::string, double> common;
  // Each conversation's title and time (none: no row), as long as `common`.
  using Title = std::optional<std::pair<std::string, int64_t>>;
  std::map<std::pair<std::string, std::string>, Title> titles;
  // Row sizes, told of this connection's writes while `hooked`.
  RowSizes sizes;
  bool hooked = false;
  ~SearchCache() {
    if (hooked) sqlite3_update_hook(owner, nullptr, nullptr);
  }
};

namespace {

void row_written(void* sizes, int, const char* db, const char* table, sqlite3_int64 rowid) {
  static_cast<RowSizes*>(sizes)->written(db, table, rowid);
}

SearchCache* cache_of(VaultCore& core) {
  sqlite3* handle = core.db->handle();
  if (core.search && core.search->owner == handle) return core.search->usable ? core.search.get() : nullptr;
  // Another connection: the one hooked is gone.
  if (core.search) core.search->hooked = false;
  auto cache = std::make_shared<SearchCache>();
  cache->owner = handle;
  core.search = cache;
  // The excerpts are cut as this SQLite's snippet() cuts them; another
  // version runs the statement itself.
  if (sqlite3_libversion_number() / 1000 != kSnippetVersion) return nullptr;
  fts5_api* fts5 = fts5_of(*core.db);
  if (!fts5 || fts5->xCreateFunction(fts5, kScanFunction, nullptr, scan_row, nullptr) != SQLITE_OK) return nullptr;
  // Content read as bytes is text only in a UTF-8 database.
  if (auto enc = core.db->prepare("PRAGMA encoding");
      !enc || !enc->step() || enc->column_text(0).value_or("") != "UTF-8")
    return nullptr;
  cache->trigram = std::make_unique<Trigram>(fts5);
  if (!cache->trigram->ready()) return nullptr;
  cache->fold = std::make_unique<Folding>(*cache->trigram);
  auto& db = *core.db;
  auto probe = db.prepare("SELECT rowid FROM vault_fts WHERE vault_fts MATCH ?1");
  auto bounds = db.prepare(
      "SELECT (SELECT rowid FROM vault_fts ORDER BY rowid LIMIT 1), "
      "(SELECT rowid FROM vault_fts ORDER BY rowid DESC LIMIT 1)");
  auto scan = db.prepare(kScanRange);
  // A kept row's conversation's title and time.
  auto row = db.prepare(kRowColumns);
  auto session = db.prepare(kSessionTitle);
  auto first = db.prepare(kFirstRead);
  auto savepoint = db.prepare("SAVEPOINT vault_search");
  auto release = db.prepare("RELEASE vault_search");
  if (!probe || !bounds || !scan || !row || !session || !first || !savepoint || !release) return nullptr;
  cache->savepoint.emplace(std::move(*savepoint));
  cache->release.emplace(std::move(*release));
  cache->first.emplace(std::move(*first));
  cache->probe.emplace(std::move(*probe));
  cache->bounds.emplace(std::move(*bounds));
  cache->scan.emplace(std::move(*scan));
  cache->row.emplace(std::move(*row));
  cache->session.emplace(std::move(*session));
  if (core::fts5::layout_known()) cache->doclist = std::make_unique<DoclistReader>(handle, "vault_fts");
  sqlite3_update_hook(handle, row_written, &cache->sizes);
  cache->hooked = true;
  cache->usable = true;
  return cache.get();
}

// Opens the readers and the gate of `cache` once; false without them.
bool open_readers(SearchCache& cache) {
  if (cache.readers_tried) return !cache.readers.empty();
  cache.readers_tried = true;
  const unsigned threads = std::min(kMaxReaders, std::thread::hardware_concurrency());
  const char* name = sqlite3_db_filename(cache.owner, "main");
  if (threads < 2 || !name || !*name) return false;
  // No wait: a writer at work means this search reads alone.
  auto gate = core::sqlite::Database::open(
      name,
      {.mode = core::sqlite::OpenMode::read_write, .no_mutex = true, .busy_timeout = std::chrono::milliseconds(0)});
  if (!gate) return false;
  std::vector<std::unique_ptr<Reader>> readers;
  for (unsigned i = 0; i + 1 < threads; ++i) {
    // Their pages mapped once for all.
    auto db = core::sqlite::Database::open(
        name, {.mode = core::sqlite::OpenMode::read_only, .no_mutex = true, .vfs = platform::shared_map_vfs()});
    if (!db || !db->exec(kReaderSettings)) break;
    auto reader = std::make_unique<Reader>(std::move(*db));
    fts5_api* fts5 = fts5_of(reader->db);
    if (!fts5 || fts5->xCreateFunction(fts5, kScanFunction, nullptr, scan_row, nullptr) != SQLITE_OK) break;
    reader->trigram = std::make_unique<Trigram>(fts5);
    if (!reader->trigram->ready()) break;
    reader->fold = std::make_unique<Folding>(*reader->trigram);
    auto scan = reader->db.prepare(kScanRange);
    auto first = reader->db.prepare(kFirstRead);
    auto row = reader->db.prepare(kRowColumns);
    auto session = reader->db.prepare(kSessionTitle);
    auto begin = reader->db.prepare("BEGIN");
    auto end = reader->db.prepare("ROLLBACK");
    if (!scan || !first || !row || !session || !begin || !end) break;
    reader->begin.emplace(std::move(*begin));
    reader->end.emplace(std::move(*end));
    reader->scan.emplace(std::move(*scan));
    reader->first.emplace(std::move(*first));
    reader->row.emplace(std::move(*row));
    reader->session.emplace(std::move(*session));
    if (cache.doclist) reader->doclist = std::make_unique<DoclistReader>(reader->db.handle(), "vault_fts");
    try {
      reader->start();
    } catch (const std::system_error&) {
      break;
    }
    readers.push_back(std::move(reader));
  }
  auto gate_begin = gate->prepare("BEGIN IMMEDIATE");
  auto gate_end = gate->prepare("ROLLBACK");
  if (readers.empty() || !gate_begin || !gate_end) return false;
  cache.gate.emplace(std::move(*gate));
  cache.gate_begin.emplace(std::move(*gate_begin));
  cache.gate_end.emplace(std::move(*gate_end));
  cache.readers = std::move(readers);
  return true;
}

// The first read of a transaction, which fixes what it reads: `st` is
// kFirstRead of the transaction's connection.
bool first_read(Statement& st) {
  Rewind rewind{st};
  return static_cast<bool>(st.step());
}

// Ends the read transaction of `reader`, if one is open; on its thread.
void end_read(Reader& reader) {
  if (reader.reading) reader.reading = !run(*reader.end);
}

// Starts a read transaction, after ending one a search left open.
bool begin_read(Reader& reader) {
  end_read(reader);
  if (reader.reading || !run(*reader.begin)) return false;
  reader.reading = true;
  if (first_read(*reader.first)) return true;
  end_read(reader);
  return false;
}

// The readers of one search: each begins its read transaction on its own
// thread while the gate (a write transaction of another connection) holds
// writers off, so all read the snapshot of the search's own connection,
// begun under the gate too; those that began read, and each ends its own
// as the search leaves.
class SharedReaders {
 public:
  SharedReaders() = default;
  ~SharedReaders() {
    join();
    // Each ends its transaction on its own thread, after the tasks of this
    // search or before the next search's begin, which replaces it unrun,
    // and frees its share of what the search left.
    for (size_t i = 0; i < open_.size(); ++i) {
      std::vector<std::shared_ptr<void>> share;
      for (size_t k = i; k < leftovers_.size(); k += open_.size()) share.push_back(std::move(leftovers_[k]));
      Reader* reader = open_[i];
      reader->post([reader, share = std::move(share)]() mutable {
        end_read(*reader);
        share.clear();
      });
    }
  }
  SharedReaders(const SharedReaders&) = delete;
  SharedReaders& operator=(const SharedReaders&) = delete;

  // Takes the gate; false when a writer holds it.
  bool close_gate(Statement& gate, Statement& end) {
    if (!run(gate)) return false;
    gate_end_ = &end;
    return true;
  }
  // Starts every reader's transaction, the gate taken.
  void begin(std::vector<std::unique_ptr<Reader>>& readers) {
    begun_ = std::make_shared<Begun>();
    begun_->ok.assign(readers.size(), 0);
    for (size_t i = 0; i < readers.size(); ++i) {
      Reader& reader = *readers[i];
      reader.post([begun = begun_, i, &reader] {
        Tally::Leaving leaving{begun->ended};
        begun->ok[i] = begin_read(reader);
      });
    }
    readers_ = &readers;
  }
  // Waits for the readers begun and opens the gate.
  void join() {
    if (begun_) {
      const size_t n = begun_->ok.size();
      begun_->ended.wait_for(n);
      for (size_t i = 0; i < n; ++i)
        if (begun_->ok[i]) open_.push_back((*readers_)[i].get());
      begun_.reset();
    }
    if (gate_end_) (void)run(*std::exchange(gate_end_, nullptr));
  }
  // The readers in the search's snapshot, once joined.
  const std::vector<Reader*>& open() const { return open_; }
  // Memory the search leaves, freed on the readers' threads as it leaves, a
  // piece each in turn: what several threads wrote is slow to free on one.
  void free_later(std::vector<std::shared_ptr<void>> pieces) { leftovers_ = std::move(pieces); }

 private:
  struct Begun {
    std::vector<char> ok;
    Tally ended;
  };
  std::shared_ptr<Begun> begun_;
  std::vector<std::unique_ptr<Reader>>* readers_ = nullptr;
  Statement* gate_end_ = nullptr;
  std::vector<Reader*> open_;
  std::vector<std::shared_ptr<void>> leftovers_;
};

}  // namespace

std::optional<VaultHit> hit_of(const Statement& st) {
  auto p = st.column_text(0), s = st.column_text(1), r = st.column_text(3), snip = st.column_text(4);
  auto ts = st.column_int64(2);
  if (!p || !s || !r || !snip || !ts) return std::nullopt;
  VaultHit h;
  h.projectPath = std::move(*p);
  h.sessionId = std::move(*s);
  h.tsMs = *ts;
  h.role = std::move(*r);
  h.snippet = std::move(*snip);
  h.title = st.column_is_null(5) ? kUnknownTitle : st.column_text(5).value_or(kUnknownTitle);
  h.mtime = st.column_is_null(6) ? 0 : st.column_int64(6).value_or(0);
  return h;
}

std::optional<std::vector<VaultHit>> ranked_hits(VaultCore& core, const std::optional<std::string>& project,
                                                 std::string_view trimmed, int64_t limit, double best_first_from,
                                                 double parted_from) {
  if (!core.db || !core::is_valid_utf8(trimmed) || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  SearchCache* cache = cache_of(core);
  if (!cache) return std::nullopt;
  auto& db = *core.db;
  Tokens query;
  if (!cache->trigram->tokenize(trimmed, query)) return std::nullopt;
  std::u32string folded;
  std::vector<size_t> starts;
  if (!cache->fold->fold_text(trimmed, folded, &starts)) return std::nullopt;
  const size_t chars = folded.size();
  // One token per three characters, the n-th from the n-th character on.
  if (chars < 3 || query.size() != chars - 2) return std::nullopt;
  auto substring = [&](size_t first, size_t last_token) {
    return trimmed.substr(starts[first], starts[last_token + 3] - starts[first]);
  };
  // With readers opened by an earlier search of many candidates, they begin
  // at once, on their threads, while this one estimates; without them, a
  // search of many candidates opens them and reads again (below).
  SharedReaders shared;
  const bool early = !cache->readers.empty() && shared.close_gate(*cache->gate_begin, *cache->gate_end);
  std::optional<ReadScope> scope;
  scope.emplace(*cache->savepoint, *cache->release);
  if (!scope->open) return std::nullopt;
  if (early) {
    if (!first_read(*cache->first)) return std::nullopt;
    shared.begin(cache->readers);
  }

  // How common is each trigram: exact below kProbeRows rows, else estimated
  // from how far into the rowids its first kProbeRows rows reach.
  Statement& probe = *cache->probe;
  Statement& bounds = *cache->bounds;
  int64_t first_rowid = 0, last_rowid = 0;
  {
    Rewind rewind{bounds};
    if (!bounds.step()) return std::nullopt;
    if (bounds.column_is_null(0)) return std::vector<VaultHit>{};
    first_rowid = bounds.column_int64(0).value_or(0);
    last_rowid = bounds.column_int64(1).value_or(0);
  }
  // Read after the snapshot began: changed by any commit to the file, this
  // connection's included.
  unsigned version = 0;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK ||
      version != cache->data_version || cache->common.size() > kKeptEstimates ||
      cache->titles.size() > kKeptEstimates) {
    cache->common.clear();
    cache->titles.clear();
    cache->data_version = version;
  }
  const double span = static_cast<double>(last_rowid - first_rowid) + 1;
  // Doclists read without FTS5: none while a write of this connection
  // waits in FTS5's memory.
  const bool direct_reads = cache->doclist && sqlite3_txn_state(db.handle(), "main") != SQLITE_TXN_WRITE;
  // A long query: a few trigrams spread over it; the others count as common.
  std::vector<double> common(query.size(), std::numeric_limits<double>::infinity());
  std::vector<bool> probed(query.size(), query.size() <= kMaxProbes);
  for (size_t m = 0; query.size() > kMaxProbes && m < kMaxProbes; ++m)
    probed[m * (query.size() - 1) / (kMaxProbes - 1)] = true;
  for (size_t i = 0; i < query.size(); ++i) {
    if (!probed[i]) continue;
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j)
      if (probed[j] && query.at(j) == query.at(i)) {
        common[i] = common[j];
        repeated = true;
      }
    if (repeated) continue;
    const std::string token(query.at(i));
    if (auto it = cache->common.find(token); it != cache->common.end()) {
      common[i] = it->second;
      if (common[i] == 0) return std::vector<VaultHit>{};
      continue;
    }
    int n = 0;
    int64_t reach = first_rowid;
    // The doclist's first rows read straight from the index where it can
    // be, else through FTS5.
    bool read = false;
    if (direct_reads) {
      const auto rows = cache->doclist->first_rows(token, kProbeRows, kTextColumn);
      read = rows.has_value();
      if (read && !rows->rowids.empty()) {
        n = static_cast<int>(rows->rowids.size());
        reach = rows->rowids.back();
      }
    }
    if (!read) {
      Rewind rewind{probe};
      if (!probe.bind(1, std::string_view(core::sqlite::double_quoted(substring(i, i))))) return std::nullopt;
      for (; n < kProbeRows; ++n) {
        auto step = probe.step();
        if (!step) return std::nullopt;
        if (*step == Statement::Step::done) break;
        reach = probe.column_int64(0).value_or(first_rowid);
      }
    }
    common[i] = n < kProbeRows ? n : kProbeRows * span / (static_cast<double>(reach - first_rowid) + 1);
    cache->common.emplace(token, common[i]);
    if (n == 0) return std::vector<VaultHit>{};  // a trigram no row holds
  }

  // The candidates: the rows holding the run of trigrams around the rarest
  // one that are not much more common than it, as one phrase.
  const size_t rarest = static_cast<size_t>(std::min_element(common.begin(), common.end()) - common.begin());
  const double bound = std::max(8 * common[rarest], 2.0 * kProbeRows);
  size_t lo = rarest, hi = rarest;
  while (lo > 0 && common[lo - 1] <= bound) --lo;
  while (hi + 1 < query.size() && common[hi + 1] <= bound) ++hi;
  // A window over the whole query finds exactly the rows holding it, with
  // the instances and sizes bm25 counts: no text is read but the kept rows'.
  const bool whole = lo == 0 && hi + 1 == query.size();
  // Many candidates: the search reads again, on several threads, from a
  // snapshot that the readers share, taken while the gate holds writers off
  // (the estimates above only chose the window).
  const bool many = common[rarest] >= kSharedCandidates;
  shared.join();
  if (many && !early && open_readers(*cache) && shared.close_gate(*cache->gate_begin, *cache->gate_end)) {
    scope.reset();
    scope.emplace(*cache->savepoint, *cache->release);
    if (scope->open && first_read(*cache->first)) shared.begin(cache->readers);
    shared.join();
    if (!scope->open) return std::nullopt;
    // The new snapshot may hold a later commit: what was kept of the file
    // goes with the version it held.
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK ||
        version != cache->data_version) {
      cache->common.clear();
      cache->titles.clear();
      cache->data_version = version;
    }
  }
  // The window's rows in rowid ranges, one a thread when the readers are
  // there; joined in rowid order.
  const std::string window = core::sqlite::double_quoted(substring(lo, hi));
  // Several parts a thread, taken in turn: a thread slowed by others' work
  // leaves more of them to the rest.
  // A search of few candidates reads alone.
  const std::vector<Reader*> none;
  const std::vector<Reader*>& readers = many ? shared.open() : none;
  const size_t threads = readers.size() + 1;
  const size_t parts = threads * (common[rarest] >= parted_from ? kPartsPerThread : 1);
  std::vector<Part> part(parts);
  // Runs `fn` for every part, each thread on its own connection.
  Worker own{db.handle(), &*cache->scan, &*cache->row, cache->fold.get(), cache->doclist.get(), &*cache->session};
  // Runs `fn` for `count` tasks, each thread on its own connection.
  const auto each = [&](size_t count, const Round::Fn& fn) {
    if (threads == 1 || count <= 1) {
      for (size_t p = 0; p < count; ++p) fn(p, own);
      return;
    }
    auto round = std::make_shared<Round>();
    round->fn = &fn;
    round->parts = count;
    for (size_t t = 1; t < threads; ++t) {
      Reader& reader = *readers[t - 1];
      reader.post([round, &reader] {
        Worker worker = reader.worker();
        round->take(worker);
      });
    }
    // Waited for however this thread's parts end: the readers write into `part`.
    struct Wait {
      Round& round;
      ~Wait() { round.finish(); }
    } wait{*round};
    round->take(own);
  };
  const auto each_part = [&](const Round::Fn& fn) { each(parts, fn); };
  // Rowids from first_rowid on split evenly; the last part reaches the end.
  const auto range = [&](size_t p) {
    const double step = span / static_cast<double>(parts);
    const int64_t from = p == 0 ? std::numeric_limits<int64_t>::min()
                                : first_rowid + static_cast<int64_t>(step * static_cast<double>(p));
    const int64_t to = p + 1 == parts ? std::numeric_limits<int64_t>::max()
                                      : first_rowid + static_cast<int64_t>(step * static_cast<double>(p + 1)) - 1;
    return std::pair{from, to};
  };
  // Sizes as of the snapshot read from here on, read in full (a range a
  // part) for a search of many candidates; without them the scan asks the
  // table.
  bool sized = cache->sizes.current(db.handle());
  if (!sized && common[rarest] >= best_first_from) {
    std::vector<RowSizes::Files> loaded(parts);
    std::vector<char> read(parts, 0);
    each_part([&](size_t p, Worker& w) { read[p] = RowSizes::load(w.db, range(p).first, range(p).second, loaded[p]); });
    sized = std::all_of(read.begin(), read.end(), [](char ok) { return ok != 0; });
    if (sized) cache->sizes.adopt(loaded);
  }
  const RowSizes* known = sized ? &cache->sizes : nullptr;
  const bool best_first = !whole && limit >= 0 && (known || common[rarest] >= best_first_from);
  // A window of one trigram: its doclist read directly, when the index is
  // as expected and no write of this connection waits in FTS5's memory;
  // split by its pages. Anything unexpected reads through FTS5 instead.
  // A window of several trigrams: their doclists read in the same rowid
  // ranges as through FTS5, and joined as its phrase.
  std::vector<TermPages> terms;
  std::optional<std::pair<int64_t, int64_t>> totals;
  if (known && direct_reads) {
    for (size_t i = lo; i <= hi; ++i) {
      auto pages = cache->doclist->find(query.at(i));
      if (!pages) break;
      terms.push_back(*pages);
    }
    if (terms.size() != hi - lo + 1 || !(totals = cache->doclist->totals())) terms.clear();
  }
  const auto page_range = [&](size_t p) {
    const TermPages& pages = terms[0];
    const uint64_t n = pages.empty() ? 0 : uint64_t{pages.last} - pages.first + 1;
    return std::pair{static_cast<uint32_t>(pages.first + n * p / parts),
                     static_cast<uint32_t>(pages.first + n * (p + 1) / parts) - 1};
  };
  bool direct = !terms.empty();
  const Round::Fn read_one = [&](size_t p, Worker& w) {
    Part& one = part[p];
    DoclistRows rows;
    if (direct)
      one.ok =
          w.doclist &&
          (terms.size() == 1 ? w.doclist->read(terms[0], page_range(p).first, page_range(p).second, kTextColumn, rows)
                             : read_phrase(*w.doclist, terms, range(p).first, range(p).second, rows)) &&
          take_doclist_rows(w.db, std::move(rows), whole, best_first, *known, *totals, project, one);
    else
      one.ok =
          read_part(w.db, *w.scan, window, whole, best_first, known, range(p).first, range(p).second, project, one);
    if (!one.ok || !best_first) return;
    choose_best(one, first_batch(static_cast<size_t>(limit)));
  };
  each_part(read_one);
  if (direct && !std::all_of(part.begin(), part.end(), [](const Part& one) { return one.ok; })) {
    direct = false;
    part = std::vector<Part>(parts);
    each_part(read_one);
  }
  int64_t rows = 0, tokens = 0;
  for (const auto& one : part) {
    if (!one.ok) return std::nullopt;
    if (one.scan.totals) rows = one.scan.rows, tokens = one.scan.tokens;
  }
  std::vector<Match> kept;
  std::vector<int> found;
  // The best candidates checked first; failing that, all of them where they
  // were read, and counted.
  std::vector<RowColumns> columns;
  const bool ranked = best_first && best_candidates(each, part, lo, folded, project, rows, tokens,
                                                    static_cast<size_t>(limit), kCheckedAtMost, kept, found, columns);
  if (!ranked) {
    kept.clear();
    found.clear();
    columns.clear();
    if (!whole)
      each_part([&](size_t p, Worker& w) {
        part[p].ok = check_candidates(w.db, *w.fold, part[p].scan, lo, folded, project, part[p].kept, part[p].found,
                                      part[p].hits);
      });
    int64_t hits = 0;
    for (auto& one : part) {
      if (!one.ok) return std::nullopt;
      hits += one.hits;
      for (auto& m : one.kept) {
        m.first += found.size();
        kept.push_back(m);
      }
      found.insert(found.end(), one.found.begin(), one.found.end());
    }
    for (auto& m : kept) m.rank = bm25_rank(static_cast<double>(m.count), m.size, rows, tokens, hits);
    // The statement's sort keeps the scan's (rowid) order among equal ranks.
    const auto before = [](const Match& a, const Match& b) {
      return a.rank < b.rank || (a.rank == b.rank && a.rowid < b.rowid);
    };
    const size_t wanted = limit >= 0 ? std::min(kept.size(), static_cast<size_t>(limit)) : kept.size();
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(wanted), kept.end(), before);
    kept.resize(wanted);
  }

  // The hits, several at a time on the readers when they are there: their
  // columns as their check read them or read now, their conversation's
  // title as kept or looked up (kept after), their excerpt.
  using Title = SearchCache::Title;
  std::vector<VaultHit> out(kept.size());
  std::vector<std::optional<Title>> looked_up(kept.size());
  std::vector<char> made(kept.size(), 0);
  const size_t chunks = std::min(kept.size(), threads * 2);
  // Their conversations' folder looked up once for all.
  const sessions::ConversationFiles files;
  each(chunks, [&](size_t c, Worker& w) {
    const size_t from = kept.size() * c / chunks, to = kept.size() * (c + 1) / chunks;
    RowColumns read;
    std::vector<size_t> offsets;
    for (size_t k = from; k < to; ++k) {
      const Match& m = kept[k];
      // Well-formed, as checked above or here (the excerpt is cut from
      // plain text alone): the byte where each character starts, then the end.
      RowColumns& got = m.columns >= 0 ? columns[static_cast<size_t>(m.columns)] : read;
      if (m.columns < 0 && !read_row(*w.row, m.rowid, read)) return;
      if (!got.complete) return;
      VaultHit& h = out[k];
      h.projectPath = std::move(got.project);
      h.sessionId = std::move(got.session);
      h.tsMs = got.ts;
      h.role = std::move(got.role);
      const Title* title = nullptr;
      if (auto it = cache->titles.find(std::pair{h.projectPath, h.sessionId}); it != cache->titles.end()) {
        title = &it->second;
      } else {
        Statement& session = *w.session;
        Rewind rewind_session{session};
        if (!session.bind(1, std::string_view(h.projectPath)) || !session.bind(2, std::string_view(h.sessionId)))
          return;
        auto held = session.step();
        if (!held) return;
        Title found;
        if (*held == Statement::Step::row)
          found.emplace(session.column_is_null(0) ? kUnknownTitle : session.column_text(0).value_or(kUnknownTitle),
                        session.column_is_null(1) ? 0 : session.column_int64(1).value_or(0));
        title = &looked_up[k].emplace(std::move(found));
      }
      h.title = *title ? (*title)->first : kUnknownTitle;
      h.mtime = *title ? (*title)->second : 0;
      const std::string text = std::move(got.text);
      if (whole && (text.find('\0') != std::string::npos || !core::is_valid_utf8(text))) return;
      offsets.clear();
      for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
      offsets.push_back(text.size());
      const std::vector<int> at(found.begin() + static_cast<std::ptrdiff_t>(m.first),
                                found.begin() + static_cast<std::ptrdiff_t>(m.first + m.count));
      h.snippet = trigram_snippet(text, offsets, at, static_cast<int>(query.size()));
      made[k] = 1;
    }
    mark_resumable(std::span(out).subspan(from, to - from), files);
  });
  for (size_t k = 0; k < kept.size(); ++k) {
    if (!made[k]) return std::nullopt;
    if (looked_up[k]) cache->titles.emplace(std::pair{out[k].projectPath, out[k].sessionId}, std::move(*looked_up[k]));
  }
  if (!readers.empty()) {
    std::vector<std::shared_ptr<void>> pieces;
    for (Part& one : part) pieces.push_back(std::make_shared<Part>(std::move(one)));
    shared.free_later(std::move(pieces));
  }
  return out;
}

}  // namespace kovra::vault

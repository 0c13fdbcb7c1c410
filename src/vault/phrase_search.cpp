#include "vault/phrase_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/text.hpp"
#include "vault/search.hpp"

namespace kovra::vault {

namespace {

using core::sqlite::Statement;

constexpr const char* kFunction = "vault_phrase_tf";
constexpr const char* kScanType = "kovra_vault_scan";
constexpr int kTextColumn = 4;
// Rows read of a trigram's doclist to judge how common it is.
constexpr int kProbeRows = 128;
// Trigrams probed at most.
constexpr size_t kMaxProbes = 12;

// Tokens end to end, with the offset where each ends.
struct Tokens {
  std::string bytes;
  std::vector<size_t> ends;
  void clear() {
    bytes.clear();
    ends.clear();
  }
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

struct Candidate {
  int64_t rowid = 0;
  int tf = 0;
  int size = 0;
  double rank = 0;
};

// The code point of valid UTF-8 at `i`, which moves past it.
char32_t next_char(std::string_view text, size_t& i) {
  char32_t c = 0;
  i += std::max<size_t>(1, core::decode_utf8_at(text, i, c));
  return c;
}

// The tokenizer folds each character on its own: a token is the folded
// form of three characters. Its folding, learnt one character at a time.
class Folding {
 public:
  Folding(fts5_tokenizer api, Fts5Tokenizer* t) : api_(api), t_(t) {}
  std::optional<char32_t> operator()(char32_t c) {
    if (c < 0x80 && ascii_[c]) return ascii_[c] - 1;
    if (auto it = other_.find(c); it != other_.end()) return it->second;
    // The character then two spaces: the one token starts with its folded form.
    std::string text;
    core::append_utf8(text, c);
    text += "  ";
    Tokens tokens;
    if (api_.xTokenize(t_, &tokens, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                       collect_token) != SQLITE_OK ||
        tokens.size() != 1)
      return std::nullopt;
    const std::string_view token = tokens.at(0);
    if (token.empty() || !core::is_valid_utf8(token)) return std::nullopt;
    size_t i = 0;
    const char32_t folded = next_char(token, i);
    if (c < 0x80)
      ascii_[c] = folded + 1;
    else
      other_.emplace(c, folded);
    return folded;
  }

 private:
  fts5_tokenizer api_;
  Fts5Tokenizer* t_;
  char32_t ascii_[0x80] = {};  // folded + 1; 0 not yet known
  std::unordered_map<char32_t, char32_t> other_;
};

// Filled by the auxiliary function while the candidates are read.
struct Scan {
  const Tokens* query = nullptr;          // the whole query's tokens
  const std::u32string* folded = nullptr;  // the query's folded characters
  Folding* fold = nullptr;
  size_t offset = 0;  // where the candidate phrase starts among the tokens
  bool whole = false;  // the candidate phrase is the whole query
  bool totals = false;
  int64_t rows = 0, tokens = 0;
  Tokens row;
  std::vector<int> starts;
  std::vector<Candidate> found;
};

// Instances of the query at token positions `starts` (ascending) of a row:
// its characters from there, folded, are the query's. False when the text
// is not plain UTF-8 (the tokenizer then decides).
bool count_by_folding(Scan& scan, std::string_view text, int& tf) {
  if (!core::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return false;
  const std::u32string& q = *scan.folded;
  size_t i = 0;
  int position = 0;
  for (int start : scan.starts) {
    while (position < start && i < text.size()) {
      next_char(text, i);
      ++position;
    }
    if (position != start) break;
    size_t k = i, n = 0;
    for (; n < q.size() && k < text.size(); ++n) {
      auto f = (*scan.fold)(next_char(text, k));
      if (!f) return false;
      if (*f != q[n]) break;
    }
    tf += n == q.size();
  }
  return true;
}

// Instances of the whole query in the current row (0: not a match); the
// row's size and the table's totals go to the scan.
void phrase_tf(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n, sqlite3_value** args) {
  auto* scan = n == 1 ? static_cast<Scan*>(sqlite3_value_pointer(args[0], kScanType)) : nullptr;
  if (!scan) return sqlite3_result_error(ctx, "vault_phrase_tf: no scan", -1);
  int rc = SQLITE_OK;
  if (!scan->totals) {
    sqlite3_int64 rows = 0, tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    scan->rows = rows;
    scan->tokens = tokens;
    scan->totals = true;
  }
  int instances = 0;
  rc = api->xInstCount(fts, &instances);
  int tf = 0;
  if (rc == SQLITE_OK && scan->whole) {
    tf = instances;
  } else if (rc == SQLITE_OK && instances > 0) {
    scan->starts.clear();
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
      int phrase = 0, column = 0, at = 0;
      rc = api->xInst(fts, i, &phrase, &column, &at);
      if (rc == SQLITE_OK && column == kTextColumn && static_cast<size_t>(at) >= scan->offset)
        scan->starts.push_back(at - static_cast<int>(scan->offset));
    }
    std::sort(scan->starts.begin(), scan->starts.end());
    const char* text = nullptr;
    int bytes = 0;
    if (rc == SQLITE_OK) rc = api->xColumnText(fts, kTextColumn, &text, &bytes);
    const std::string_view row = text ? std::string_view(text, static_cast<size_t>(bytes)) : std::string_view();
    if (rc == SQLITE_OK && !scan->starts.empty() && !count_by_folding(*scan, row, tf)) {
      tf = 0;
      scan->row.clear();
      rc = api->xTokenize(fts, row.data(), static_cast<int>(row.size()), &scan->row, collect_token);
      const Tokens& q = *scan->query;
      for (int start : scan->starts) {
        const size_t at = static_cast<size_t>(start);
        if (rc != SQLITE_OK || at + q.size() > scan->row.size()) continue;
        bool same = true;
        for (size_t k = 0; same && k < q.size(); ++k) same = scan->row.at(at + k) == q.at(k);
        tf += same;
      }
    }
  }
  int size = 0;
  if (rc == SQLITE_OK && tf > 0) rc = api->xColumnSize(fts, -1, &size);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  if (tf > 0) scan->found.push_back({api->xRowid(fts), tf, size, 0});
  sqlite3_result_int(ctx, tf);
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

// The table's tokenizer ("trigram" without options), for the query.
struct Trigram {
  fts5_tokenizer api{};
  Fts5Tokenizer* t = nullptr;
  explicit Trigram(fts5_api* fts5) {
    void* user = nullptr;
    if (fts5->xFindTokenizer(fts5, "trigram", &user, &api) != SQLITE_OK || api.xCreate(user, nullptr, 0, &t) != SQLITE_OK)
      t = nullptr;
  }
  ~Trigram() {
    if (t) api.xDelete(t);
  }
  Trigram(const Trigram&) = delete;
  Trigram& operator=(const Trigram&) = delete;
  bool tokenize(std::string_view text, Tokens& out) {
    return t && api.xTokenize(t, &out, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()),
                              collect_token) == SQLITE_OK;
  }
};

// Byte offsets of each code point of valid UTF-8, and the end.
std::vector<size_t> char_starts(std::string_view text) {
  std::vector<size_t> out;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
  out.push_back(text.size());
  return out;
}

// The query's tokens for "vault_hits"; owned by the connection.
struct HitsQuery {
  fts5_tokenizer trigram{};
  void* trigram_user = nullptr;
  Tokens query;
};

struct HitsTokenizer {
  HitsQuery* state;
  Fts5Tokenizer* inner;
};

struct Relay {
  const Tokens* query;
  void* context;
  int (*token)(void*, int, const char*, int, int, int);
};

int relay_token(void* p, int flags, const char* token, int n, int start, int end) {
  const auto& r = *static_cast<Relay*>(p);
  const std::string_view t(token, static_cast<size_t>(n));
  for (size_t i = 0; i < r.query->size(); ++i)
    if (r.query->at(i) == t) return r.token(r.context, flags, token, n, start, end);
  // Shorter than any trigram, so equal to no query token.
  return r.token(r.context, flags, "\x01", 1, start, end);
}

int hits_create(void* user, const char** args, int n, Fts5Tokenizer** out) {
  auto* state = static_cast<HitsQuery*>(user);
  Fts5Tokenizer* inner = nullptr;
  if (const int rc = state->trigram.xCreate(state->trigram_user, args, n, &inner); rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(new HitsTokenizer{state, inner});
  return SQLITE_OK;
}

void hits_delete(Fts5Tokenizer* t) {
  auto* h = reinterpret_cast<HitsTokenizer*>(t);
  h->state->trigram.xDelete(h->inner);
  delete h;
}

int hits_tokenize(Fts5Tokenizer* t, void* context, int flags, const char* text, int n,
                  int (*token)(void*, int, const char*, int, int, int)) {
  auto* h = reinterpret_cast<HitsTokenizer*>(t);
  if (!(flags & FTS5_TOKENIZE_DOCUMENT)) return h->state->trigram.xTokenize(h->inner, context, flags, text, n, token);
  Relay relay{&h->state->query, context, token};
  return h->state->trigram.xTokenize(h->inner, &relay, flags, text, n, relay_token);
}

HitsQuery* hits_query_of(fts5_api* api) {
  void* user = nullptr;
  fts5_tokenizer t{};
  if (api->xFindTokenizer(api, "vault_hits", &user, &t) != SQLITE_OK || t.xCreate != hits_create) return nullptr;
  return static_cast<HitsQuery*>(user);
}

Result<Statement> prepare_scan(core::sqlite::Database& db) {
  constexpr const char* sql =
      "SELECT vault_phrase_tf(vault_fts, ?2), CASE WHEN ?3 IS NULL THEN 1 ELSE project = ?3 END "
      "FROM vault_fts WHERE vault_fts MATCH ?1";
  if (auto st = db.prepare(sql)) return st;
  // Not yet known to this connection.
  fts5_api* api = fts5_of(db.handle());
  if (!api || api->xCreateFunction(api, kFunction, nullptr, phrase_tf, nullptr) != SQLITE_OK)
    return fail("FTS5 unavailable");
  return db.prepare(sql);
}

// bm25() of FTS5 for a query of one phrase: `tf` instances in a row of `size`
// tokens, `hits` rows of `rows` holding `tokens` tokens matching the phrase.
double bm25_rank(double tf, int64_t size, int64_t rows, int64_t tokens, int64_t hits) {
  // As FTS5 computes it, operation for operation, so equal ranks stay equal.
  const double k1 = 1.2, b = 0.75;
  const double avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  const double D = static_cast<double>(size);
  double score = 0.0;
  score += idf * ((tf * (k1 + 1.0)) / (tf + k1 * (1 - b + b * D / avgdl)));
  return -1.0 * score;
}

}  // namespace

bool hits_tokenizer_ready(core::sqlite::Database& db) {
  fts5_api* api = fts5_of(db.handle());
  if (!api) return false;
  if (hits_query_of(api)) return true;
  auto state = std::make_unique<HitsQuery>();
  if (api->xFindTokenizer(api, "trigram", &state->trigram_user, &state->trigram) != SQLITE_OK) return false;
  fts5_tokenizer hits{hits_create, hits_delete, hits_tokenize};
  if (api->xCreateTokenizer(api, "vault_hits", state.get(), &hits,
                            [](void* p) { delete static_cast<HitsQuery*>(p); }) != SQLITE_OK)
    return false;
  state.release();
  return true;
}

bool set_hits_query(core::sqlite::Database& db, std::string_view trimmed) {
  fts5_api* api = fts5_of(db.handle());
  HitsQuery* state = api ? hits_query_of(api) : nullptr;
  if (!state) return false;
  state->query.clear();
  Trigram trigram(api);
  return trigram.tokenize(trimmed, state->query);
}

std::optional<std::vector<int64_t>> ranked_rowids(core::sqlite::Database& db, const std::optional<std::string>& project,
                                                  std::string_view trimmed, int64_t limit) {
  if (!core::is_valid_utf8(trimmed)) return std::nullopt;
  fts5_api* api = fts5_of(db.handle());
  if (!api) return std::nullopt;
  Trigram trigram(api);
  Tokens query;
  if (!trigram.tokenize(trimmed, query)) return std::nullopt;
  const std::vector<size_t> starts = char_starts(trimmed);
  const size_t chars = starts.size() - 1;
  // One token per three characters, the n-th from the n-th character on.
  if (chars < 3 || query.size() != chars - 2) return std::nullopt;
  Folding fold(trigram.api, trigram.t);
  std::u32string folded;
  for (size_t i = 0; i < chars; ++i) {
    size_t at = starts[i];
    auto f = fold(next_char(trimmed, at));
    if (!f) return std::nullopt;
    folded += *f;
  }
  auto substring = [&](size_t first, size_t last_token) {
    return trimmed.substr(starts[first], starts[last_token + 3] - starts[first]);
  };

  // How common is each trigram: exact below kProbeRows rows, else estimated
  // from how far into the rowids its first kProbeRows rows reach.
  auto probe = db.prepare("SELECT rowid FROM vault_fts WHERE vault_fts MATCH ?1");
  auto bounds = db.prepare(
      "SELECT (SELECT rowid FROM vault_fts ORDER BY rowid LIMIT 1), "
      "(SELECT rowid FROM vault_fts ORDER BY rowid DESC LIMIT 1)");
  if (!probe || !bounds) return std::nullopt;
  if (!bounds->step() || bounds->column_is_null(0)) return std::vector<int64_t>{};
  const int64_t first_rowid = bounds->column_int64(0).value_or(0), last_rowid = bounds->column_int64(1).value_or(0);
  const double span = static_cast<double>(last_rowid - first_rowid) + 1;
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
    probe->reset();
    if (!probe->bind(1, std::string_view(fts_phrase(substring(i, i))))) return std::nullopt;
    int n = 0;
    int64_t reach = first_rowid;
    for (; n < kProbeRows; ++n) {
      auto step = probe->step();
      if (!step) return std::nullopt;
      if (*step == Statement::Step::done) break;
      reach = probe->column_int64(0).value_or(first_rowid);
    }
    common[i] = n < kProbeRows ? n : kProbeRows * span / (static_cast<double>(reach - first_rowid) + 1);
    if (n == 0) return std::vector<int64_t>{};  // a trigram no row holds
  }
  probe->reset();

  // The candidates: the run of trigrams around the rarest one that are not
  // much more common than it, as one phrase.
  const size_t rarest = static_cast<size_t>(std::min_element(common.begin(), common.end()) - common.begin());
  const double bound = std::max(8 * common[rarest], 2.0 * kProbeRows);
  size_t lo = rarest, hi = rarest;
  while (lo > 0 && common[lo - 1] <= bound) --lo;
  while (hi + 1 < query.size() && common[hi + 1] <= bound) ++hi;
  Scan scan;
  scan.query = &query;
  scan.folded = &folded;
  scan.fold = &fold;
  scan.offset = lo;
  scan.whole = lo == 0 && hi + 1 == query.size();

  auto st = prepare_scan(db);
  if (!st) return std::nullopt;
  const std::string window = fts_phrase(substring(lo, hi));
  if (!st->bind(1, std::string_view(window)) ||
      sqlite3_bind_pointer(st->handle(), 2, &scan, kScanType, nullptr) != SQLITE_OK ||
      !(project ? st->bind(3, std::string_view(*project)) : st->bind(3, nullptr)))
    return std::nullopt;
  std::vector<Candidate> kept;
  size_t seen = 0;
  for (;;) {
    auto step = st->step();
    if (!step) return std::nullopt;
    if (*step == Statement::Step::done) break;
    if (scan.found.size() == seen) continue;  // not a match
    seen = scan.found.size();
    if (st->column_int64(1).value_or(0) == 1) kept.push_back(scan.found.back());
  }
  const int64_t hits = static_cast<int64_t>(scan.found.size());
  for (auto& c : kept) c.rank = bm25_rank(c.tf, c.size, scan.rows, scan.tokens, hits);
  // The statement's sort keeps the scan's (rowid) order among equal ranks.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  if (limit >= 0 && static_cast<size_t>(limit) < kept.size()) kept.resize(static_cast<size_t>(limit));
  std::vector<int64_t> out;
  out.reserve(kept.size());
  for (const auto& c : kept) out.push_back(c.rowid);
  return out;
}

}  // namespace kovra::vault

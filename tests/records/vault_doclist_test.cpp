#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/fts5_records.hpp"
#include "core/text.hpp"
#include "support/temp_dir.hpp"
#include "vault/db.hpp"
#include "vault/doclist.hpp"

namespace kovra::vault {
namespace {

using Step = core::sqlite::Statement::Step;

// A term's rows and the positions in the text column, "rowid:p,p;" each.
using Listing = std::map<std::string, std::string>;

class DoclistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::fts5::layout_known()) GTEST_SKIP() << "another SQLite release";
    core = open_core(dir.path() / "vault.db");
    ASSERT_TRUE(core && core->db);
    db = &*core->db;
  }
  void add(int64_t file, int64_t line, const std::string& text) {
    auto st = db->prepare(
        "INSERT INTO vault_fts (rowid, project, session_id, ts_ms, role, text) VALUES (?1, 'p', 's', 0, 'user', ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, (file << 32) | line));
    ASSERT_TRUE(st->bind(2, std::string_view(text)));
    ASSERT_TRUE(st->step());
    const int64_t chars = static_cast<int64_t>(core::char_count(text));
    tokens += chars > 2 ? chars - 2 : 0;
  }
  // What FTS5 itself lists of each term's instances in the text column.
  Listing fts5_listing() {
    if (!db->exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.instances USING fts5vocab(main, vault_fts, instance)"))
      ADD_FAILURE() << "fts5vocab";
    Listing out;
    auto st = db->prepare("SELECT term, doc, offset FROM temp.instances WHERE col = 'text' ORDER BY term, doc, offset");
    EXPECT_TRUE(st);
    std::string term;
    int64_t doc = -1;
    while (st && st->step().value_or(Step::done) == Step::row) {
      const std::string t = st->column_text(0).value_or("");
      const int64_t d = st->column_int64(1).value_or(0);
      std::string& to = out[t];
      if (t != term || d != doc)
        to += (to.empty() ? "" : ";") + std::to_string(d) + ":";
      else
        to += ",";
      to += std::to_string(st->column_int64(2).value_or(0));
      term = t;
      doc = d;
    }
    return out;
  }
  static std::string listed(const DoclistRows& rows) {
    std::string out;
    for (size_t r = 0; r < rows.rowids.size(); ++r) {
      out += (r ? ";" : "") + std::to_string(rows.rowids[r]) + ":";
      const size_t end = r + 1 < rows.firsts.size() ? rows.firsts[r + 1] : rows.positions.size();
      for (size_t k = rows.firsts[r]; k < end; ++k)
        out += (k > rows.firsts[r] ? "," : "") + std::to_string(rows.positions[k]);
    }
    return out;
  }
  // Every term read in full, and in two parts split at each page; the
  // longest doclist's page count.
  uint32_t expect_listing(DoclistReader& reader, const Listing& want) {
    uint32_t most = 0;
    EXPECT_TRUE(db->exec("BEGIN"));
    for (const auto& [term, rows] : want) {
      const auto pages = reader.find(term);
      EXPECT_TRUE(pages) << term;
      if (!pages) continue;
      EXPECT_FALSE(pages->empty()) << term;
      if (pages->empty()) continue;
      most = std::max(most, pages->last - pages->first + 1);
      // FTS5 indexes a doclist of four pages and more.
      if (pages->last - pages->first + 1 > 4) EXPECT_TRUE(pages->indexed) << term;
      DoclistRows all;
      EXPECT_TRUE(reader.read(*pages, pages->first, pages->last, 4, all)) << term;
      EXPECT_EQ(listed(all), rows) << term;
      for (uint32_t split = pages->first; split < pages->last; ++split) {
        DoclistRows parts;
        EXPECT_TRUE(reader.read(*pages, pages->first, split, 4, parts)) << term;
        EXPECT_TRUE(reader.read(*pages, split + 1, pages->last, 4, parts)) << term;
        EXPECT_EQ(listed(parts), rows) << term << " split after page " << split;
      }
      expect_rowid_reads(reader, *pages, all, term);
    }
    (void)db->exec("COMMIT");
    return most;
  }
  // The rows of `all` that `keep` keeps, listed.
  template <typename Keep>
  static std::string listed_if(const DoclistRows& all, Keep keep) {
    DoclistRows out;
    for (size_t r = 0; r < all.rowids.size(); ++r) {
      if (!keep(r, all.rowids[r])) continue;
      const size_t end = r + 1 < all.firsts.size() ? all.firsts[r + 1] : all.positions.size();
      out.rowids.push_back(all.rowids[r]);
      out.firsts.push_back(out.positions.size());
      out.positions.insert(out.positions.end(), all.positions.begin() + static_cast<std::ptrdiff_t>(all.firsts[r]),
                           all.positions.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return listed(out);
  }
  // A term read by rowids: split at rows on every page and beside them, a
  // range inside it, its first rows, and only some of its rows.
  void expect_rowid_reads(DoclistReader& reader, const TermPages& pages, const DoclistRows& all,
                          const std::string& term) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    const std::string whole = listed(all);
    const size_t n = all.rowids.size();
    for (size_t r = 0; r < n; r += std::max<size_t>(1, n / 40))
      for (const int64_t split : {all.rowids[r] - 1, all.rowids[r], all.rowids[r] + 1}) {
        DoclistRows parts;
        EXPECT_TRUE(reader.read_rowids(pages, kMin, split - 1, 4, parts)) << term;
        EXPECT_TRUE(reader.read_rowids(pages, split, kMax, 4, parts)) << term;
        EXPECT_EQ(listed(parts), whole) << term << " split at rowid " << split;
      }
    const int64_t from = all.rowids[n / 3], to = all.rowids[2 * n / 3];
    DoclistRows inside;
    EXPECT_TRUE(reader.read_rowids(pages, from, to, 4, inside)) << term;
    EXPECT_EQ(listed(inside), listed_if(all, [&](size_t, int64_t id) { return id >= from && id <= to; })) << term;
    for (const size_t rows : {size_t{1}, size_t{128}, n, n + 1}) {
      const auto first = reader.first_rows(term, rows, 4);
      EXPECT_TRUE(first) << term;
      if (first)
        EXPECT_EQ(listed(*first), listed_if(all, [&](size_t r, int64_t) { return r < rows; })) << term << " " << rows;
    }
    // Every third row, and rowids that are not the term's.
    std::vector<int64_t> only;
    for (size_t r = 0; r < n; ++r) {
      if (r % 3 == 1) only.push_back(all.rowids[r]);
      if (r % 5 == 0 && (r + 1 == n || all.rowids[r + 1] > all.rowids[r] + 1)) only.push_back(all.rowids[r] + 1);
    }
    DoclistRows some;
    EXPECT_TRUE(reader.read_rowids(pages, kMin, kMax, 4, some, only)) << term;
    EXPECT_EQ(listed(some), listed_if(all, [](size_t r, int64_t) { return r % 3 == 1; })) << term;
    DoclistRows none;
    EXPECT_TRUE(reader.read_rowids(pages, kMin, kMax, 4, none, std::span<const int64_t>())) << term;
    EXPECT_TRUE(none.rowids.empty()) << term;
  }
  test::TempDir dir;
  std::shared_ptr<VaultCore> core;
  core::sqlite::Database* db = nullptr;
  int64_t tokens = 0;  // of the rows added
};

// Rows of one segment read as FTS5 reads them: every term's rows and
// positions, long doclists over many pages, a position list longer than a
// page, read whole and in parts split at any page; more than one segment is
// left to FTS5.
TEST_F(DoclistTest, ReadsEveryTermAsFts5ListsIt) {
  ASSERT_TRUE(db->exec("BEGIN"));
  for (int64_t i = 0; i < 6000; ++i)
    add(i / 500, i % 500,
        "retry step " + std::to_string(i) + (i % 7 == 0 ? " 测试构建缓存" : "") +
            (i % 11 == 0 ? " RETRY8 retry8" : ""));
  // Positions over several pages, beside rows before and after it.
  std::string run(30000, 'a');
  run.append(" tail");
  add(20, 1, run);
  add(20, 2, "aaa once");
  add(20, 3, std::string(9000, 'b') + std::string(9000, 'a'));
  ASSERT_TRUE(db->exec("COMMIT"));
  add(21, 0, "a second segment: retry");
  DoclistReader reader(db->handle(), "vault_fts");
  ASSERT_TRUE(db->exec("BEGIN"));
  EXPECT_FALSE(reader.find("ret"));
  ASSERT_TRUE(db->exec("COMMIT"));

  ASSERT_TRUE(db->exec("INSERT INTO vault_fts (vault_fts) VALUES ('optimize')"));
  const Listing want = fts5_listing();
  ASSERT_GT(want.size(), 100u);
  EXPECT_GT(expect_listing(reader, want), 10u);
  ASSERT_TRUE(db->exec("BEGIN"));
  const auto none = reader.find("zzq");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto totals = reader.totals();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->first, 6004);
  EXPECT_EQ(totals->second, tokens);
  ASSERT_TRUE(db->exec("COMMIT"));

  // Rows deleted: a segment of deletions, left to FTS5, then merged away.
  ASSERT_TRUE(db->exec("DELETE FROM vault_fts WHERE rowid % 3 = 0"));
  ASSERT_TRUE(db->exec("BEGIN"));
  EXPECT_FALSE(reader.find("ret"));
  ASSERT_TRUE(db->exec("COMMIT"));
  ASSERT_TRUE(db->exec("INSERT INTO vault_fts (vault_fts) VALUES ('optimize')"));
  expect_listing(reader, fts5_listing());
}

// A reader holds nothing open between its calls: another connection's
// later writes are read by its next call, and a checkpoint can take the
// whole log back into the file.
TEST_F(DoclistTest, ReadsLeaveNoSnapshotBehind) {
  ASSERT_TRUE(db->exec("BEGIN"));
  for (int64_t i = 0; i < 200; ++i) add(1, i, "retry step " + std::to_string(i));
  ASSERT_TRUE(db->exec("COMMIT"));
  ASSERT_TRUE(db->exec("INSERT INTO vault_fts (vault_fts) VALUES ('optimize')"));
  auto other =
      core::sqlite::Database::open((dir.path() / "vault.db").string(), {.mode = core::sqlite::OpenMode::read_only});
  ASSERT_TRUE(other);
  DoclistReader reader(other->handle(), "vault_fts");
  const auto rows_of = [&](const std::string& term) -> int64_t {
    const auto pages = reader.find(term);
    EXPECT_TRUE(pages && reader.totals());
    if (!pages) return -1;
    DoclistRows rows;
    EXPECT_TRUE(reader.read(*pages, pages->first, pages->last, 4, rows));
    return static_cast<int64_t>(rows.rowids.size());
  };
  EXPECT_EQ(rows_of("ret"), 200);

  for (int64_t i = 0; i < 50; ++i) add(2, i, "retry again " + std::to_string(i));
  ASSERT_TRUE(db->exec("INSERT INTO vault_fts (vault_fts) VALUES ('optimize')"));
  auto checkpoint = db->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint);
  ASSERT_EQ(checkpoint->step().value_or(Step::done), Step::row);
  EXPECT_EQ(checkpoint->column_int64(0).value_or(-1), 0) << "a reader's snapshot kept the log";
  EXPECT_EQ(rows_of("ret"), 250);
  const auto totals = reader.totals();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->first, 250);
}

}  // namespace
}  // namespace kovra::vault

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "records/records_fixture.hpp"
#include "vault/db.hpp"
#include "vault/phrase_search.hpp"
#include "vault/purge.hpp"
#include "vault/search.hpp"
#include "vault/sync.hpp"

namespace kovra::vault {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

int64_t scalar(core::sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st || !st->step()) return -1;
  return st->column_int64(0).value_or(-1);
}

class VaultTest : public test::RecordsHome {
 protected:
  void SetUp() override {
    RecordsHome::SetUp();
    proj = project("app");
    core = open_core(data() / "vault.db");
    ASSERT_TRUE(core->db);
  }
  void summaries(const std::vector<std::string>& ids, const std::vector<std::string>& folders = {}) {
    std::vector<test::SummaryRow> rows;
    for (const auto& id : ids)
      rows.push_back(
          {.id = id, .title = "T " + id, .workspace_uris = uris(folders.empty() ? std::vector{proj} : folders)});
    write_summaries(cli(), rows);
  }
  void pass(const std::vector<std::string>& projects, milliseconds budget = milliseconds(5000)) {
    sync_project(*core, {projects, false, core->purge_epoch.load()}, budget);
  }
  int64_t count(const std::string& sql) { return scalar(*core->db, sql); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    auto st = core->db->prepare("SELECT role || ':' || text FROM vault_fts ORDER BY rowid");
    while (st && st->step().value_or(core::sqlite::Statement::Step::done) == core::sqlite::Statement::Step::row)
      out.push_back(st->column_text(0).value_or(""));
    return out;
  }
  // The rows of the ranked statement run by SQLite, and of the search.
  std::vector<std::string> statement_rows(const std::string& q, const std::optional<std::string>& where,
                                          int64_t limit) {
    std::vector<std::string> out;
    auto st = core->db->prepare(kRankedStatement);
    EXPECT_TRUE(st);
    const std::string phrase = core::sqlite::double_quoted(q);
    (void)st->bind(1, std::string_view(phrase));
    (void)(where ? st->bind(2, std::string_view(*where)) : st->bind(2, nullptr));
    (void)st->bind(3, limit);
    while (st->step().value_or(core::sqlite::Statement::Step::done) == core::sqlite::Statement::Step::row)
      out.push_back(st->column_text(0).value_or("") + "|" + st->column_text(1).value_or("") + "|" +
                    std::to_string(st->column_int64(2).value_or(0)) + "|" + st->column_text(3).value_or("") + "|" +
                    st->column_text(4).value_or("") + "|" + st->column_text(5).value_or("") + "|" +
                    std::to_string(st->column_int64(6).value_or(0)));
    return out;
  }
  // Hits laid out as statement_rows lays out rows.
  static std::vector<std::string> hit_rows(const std::vector<VaultHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits)
      out.push_back(h.projectPath + "|" + h.sessionId + "|" + std::to_string(h.tsMs) + "|" + h.role + "|" + h.snippet +
                    "|" + h.title + "|" + std::to_string(h.mtime));
    return out;
  }
  std::vector<std::string> search_rows(const std::string& q, const std::optional<std::string>& where, int64_t limit) {
    return hit_rows(search_messages(*core, where, q, limit));
  }
  std::string proj;
  std::shared_ptr<VaultCore> core;
};

TEST_F(VaultTest, OpeningCreatesTheDataFolderAndMigratesOnlyTheVaultTables) {
  EXPECT_TRUE(fs::exists(data() / "vault.db"));
  EXPECT_EQ(count("PRAGMA user_version"), kVaultVersion);
  ASSERT_TRUE(
      core->db->exec("INSERT INTO engineering_lessons VALUES ('k', 'lesson', 1);"
                     "INSERT INTO engineering_candidates VALUES ('k', 'c1', 's', 'l', 'pending', 1);"
                     "INSERT INTO vault_sessions VALUES ('s', 'p', 't', 1);"));
  core.reset();
  for (int old_version : {3, 2, 1, 0}) {
    {
      auto db = core::sqlite::Database::open((data() / "vault.db").string());
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("INSERT OR IGNORE INTO vault_sessions VALUES ('s', 'p', 't', 1); PRAGMA user_version=" +
                           std::to_string(old_version)));
    }
    core = open_core(data() / "vault.db");
    ASSERT_TRUE(core->db);
    EXPECT_EQ(count("PRAGMA user_version"), kVaultVersion);
    EXPECT_EQ(count("SELECT count(*) FROM vault_sessions"), 0) << old_version;
    EXPECT_EQ(count("SELECT count(*) FROM engineering_lessons"), 1) << old_version;
    EXPECT_EQ(count("SELECT count(*) FROM engineering_candidates"), 1) << old_version;
    EXPECT_EQ(count("SELECT count(*) FROM memory_removals"), 0);
    core.reset();
  }
  // Reopening the current version keeps every row.
  core = open_core(data() / "vault.db");
  ASSERT_TRUE(core->db->exec("INSERT INTO vault_sessions VALUES ('s', 'p', 't', 1)"));
  core = open_core(data() / "vault.db");
  EXPECT_EQ(count("SELECT count(*) FROM vault_sessions"), 1);
  // A folder where the file should be: no connection, and searches find nothing.
  fs::create_directories(home() / "bad" / "vault.db");
  auto broken = open_core(home() / "bad" / "vault.db");
  EXPECT_FALSE(broken->db);
  EXPECT_TRUE(search_messages(*broken, std::nullopt, "abc", 10).empty());
  EXPECT_EQ(stats(*broken), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(LineRows, Classification) {
  struct Case {
    json line;
    std::vector<std::string> rows;
  } cases[] = {
      {{{"source", "USER_EXPLICIT"}, {"content", "<USER_REQUEST>hi</USER_REQUEST>"}}, {"user:hi"}},
      {{{"type", "USER_INPUT"}, {"source", "MODEL"}, {"content", "as user"}}, {"user:as user"}},
      {{{"source", "MODEL"},
        {"content", " x "},
        {"tool_calls", {{{"name", "run"}, {"input", {{"command", "ls"}}}}, "plain"}}},
       {"assistant:x", "tool:[run] ls", "tool:[tool] "}},
      {{{"source", "TOOL"}, {"content", std::string(600, 'o')}}, {"output:" + std::string(500, 'o')}},
      {{{"source", "MODEL"}, {"type", "GENERIC"}, {"content", "g"}}, {"output:g"}},
      {{{"source", "SYSTEM"}, {"content", "nothing"}}, {}},
      {{{"source", "USER_EXPLICIT"}, {"content", "<SYSTEM_MESSAGE>x"}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : line_rows(c.line.dump())) got.push_back(r.role + ":" + r.text);
    EXPECT_EQ(got, c.rows) << c.line.dump();
  }
}

// Invalid UTF-8 in a line is read as U+FFFD: the message stays, its valid
// words are found, and a cut sequence never ends up in the table.
TEST_F(VaultTest, InvalidUtf8IsReadAsReplacementCharacters) {
  struct Case {
    std::string line;
    std::vector<std::string> rows;
  } cases[] = {
      {"{\"source\":\"USER_EXPLICIT\",\"content\":\"<USER_REQUEST>caf\xE9 au lait</USER_REQUEST>\"}",
       {"user:caf\uFFFD au lait"}},
      {"{\"source\":\"MODEL\",\"content\":\"cut \xE4\xB8 short\","
       "\"tool_calls\":[{\"name\":\"r\xFFn\",\"args\":{\"command\":\"ls \xC0\"}}]}",
       {"assistant:cut \uFFFD short", "tool:[r\uFFFDn] ls \uFFFD"}},
      {"{\"source\":\"TOOL\",\"content\":\"\xF0\x9F output\"}", {"output:\uFFFD output"}},
      // Outside the strings it is no white space: no JSON object.
      {"{\"source\":\"MODEL\",\"content\":\"fine\"}\xFF", {}},
      {"\xFF{\"source\":\"MODEL\",\"content\":\"fine\"}", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : line_rows(c.line)) {
      EXPECT_TRUE(core::is_valid_utf8(r.text)) << c.line;
      got.push_back(r.role + ":" + r.text);
    }
    EXPECT_EQ(got, c.rows) << c.line;
  }

  summaries({"c1"});
  write_transcript(cli(), "c1",
                   "{\"source\":\"USER_EXPLICIT\",\"content\":\"latin1 r\xE9sum\xE9 attached\"}\n" +
                       lines({reply("clean reply")}) +
                       "{\"source\":\"MODEL\",\"content\":\"中\xE6\x96 broken han\"}\n");
  pass({proj});
  EXPECT_EQ(texts(), (std::vector<std::string>{"user:latin1 r\uFFFDsum\uFFFD attached", "assistant:clean reply",
                                               "assistant:中\uFFFD broken han"}));
  for (const char* q : {"attached", "latin1 r", "broken han", "中"}) {
    auto hits = search_messages(*core, proj, q, 80);
    EXPECT_EQ(hits.size(), 1u) << q;
  }
  auto hits = search_messages(*core, proj, "sum\uFFFD att", 80);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].snippet, "latin1 r\uFFFD<b>sum\uFFFD att</b>ached");
}

TEST_F(VaultTest, IncrementalLines) {
  summaries({"c1"});
  const std::string two = lines({user("first"), test::RecordsHome::reply("second")});
  auto path = write_transcript(cli(), "c1", two + "{\"source\":\"MODEL\",\"content\":\"thi");
  pass({proj});
  EXPECT_EQ(texts(), (std::vector<std::string>{"user:first", "assistant:second"}));
  EXPECT_EQ(count("SELECT indexed_bytes FROM vault_files"), static_cast<int64_t>(two.size()));
  // The third line completes; blank and broken lines move the offset only.
  test::write_file(path, two + "{\"source\":\"MODEL\",\"content\":\"third\"}\n\n   \nnot json\r\n[1,2]\n");
  pass({proj});
  EXPECT_EQ(texts(), (std::vector<std::string>{"user:first", "assistant:second", "assistant:third"}));
  EXPECT_EQ(count("SELECT indexed_bytes FROM vault_files"), static_cast<int64_t>(fs::file_size(path)));

  // Same size, other content: not read again.
  std::string same = test::read_file(path);
  same[same.find("third")] = 'T';
  test::write_file(path, same);
  pass({proj});
  EXPECT_EQ(texts().back(), "assistant:third");

  // Rewritten shorter: everything again from the start.
  test::write_file(path, lines({user("again")}));
  pass({proj});
  EXPECT_EQ(texts(), (std::vector<std::string>{"user:again"}));
}

TEST_F(VaultTest, AnOffsetInsideALineReadsTheFileAgain) {
  summaries({"c1"});
  auto path = write_transcript(cli(), "c1", lines({user("aaaa")}));
  pass({proj});
  // Rewritten longer, so that the old offset falls inside the new first line.
  test::write_file(path, lines({user("a much longer first line"), user("second")}));
  pass({proj});
  EXPECT_EQ(texts(), (std::vector<std::string>{"user:a much longer first line", "user:second"}));
  EXPECT_EQ(count("SELECT indexed_bytes FROM vault_files"), static_cast<int64_t>(fs::file_size(path)));
}

// A line longer than the limit gives no rows and moves the offset past it;
// a line of exactly the limit is read.
TEST_F(VaultTest, OverlongLinesArePassedOver) {
  const auto padded = [](const std::string& word, size_t bytes) {
    const std::string head = R"({"source":"MODEL","content":")" + word + " ", tail = "\"}\n";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  const std::string at_limit = padded("fits", kMaxLineBytes), over = padded("toolong", kMaxLineBytes + 1);
  summaries({"c1"});
  write_transcript(cli(), "c1", lines({user("before")}) + over + at_limit + lines({user("after")}));
  pass({proj});
  std::vector<std::string> rows;
  for (const auto& t : texts()) rows.push_back(t.substr(0, t.find(' ')));
  EXPECT_EQ(rows, (std::vector<std::string>{"user:before", "assistant:fits", "user:after"}));
  EXPECT_EQ(count("SELECT indexed_bytes = size FROM vault_files"), 1);
  EXPECT_TRUE(search_messages(*core, proj, "toolong", 80).empty());
}

// A pass that runs out of time inside a transcript keeps the lines it read
// and the next pass goes on from there: every line once, none lost.
TEST_F(VaultTest, ReadingStoppedInsideAFileGoesOnFromThere) {
  summaries({"c1"});
  std::vector<json> steps;
  for (int i = 0; i < 50; ++i) steps.push_back(user("message " + std::to_string(i)));
  const std::string text = lines(steps);
  const auto path = write_transcript(cli(), "c1", text).string();
  for (int lines_read : {1, 7, 49}) {
    ASSERT_TRUE(core->db->exec("DELETE FROM vault_fts; DELETE FROM vault_files; DELETE FROM vault_sessions"));
    int asked = 0;
    auto offset = index_transcript(*core->db, proj, "c1", "T", path, 0, static_cast<int64_t>(text.size()), 1,
                                   [&] { return ++asked >= lines_read; });
    ASSERT_TRUE(offset) << offset.error();
    EXPECT_EQ(count("SELECT count(*) FROM vault_fts"), lines_read);
    EXPECT_EQ(*offset, count("SELECT indexed_bytes FROM vault_files"));
    EXPECT_EQ(text[static_cast<size_t>(*offset) - 1], '\n');
    EXPECT_EQ(count("SELECT size FROM vault_files"), *offset) << "kept as the bytes read, not the file's size";
    pass({proj});
    ASSERT_EQ(texts().size(), 50u) << lines_read;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(texts()[static_cast<size_t>(i)], "user:message " + std::to_string(i));
    EXPECT_EQ(count("SELECT size = indexed_bytes FROM vault_files"), 1);
  }
  // Asked inside a long line too, which is then read again from its start.
  const std::string long_line = R"({"source":"MODEL","content":")" + std::string(1 << 20, 'y') + "\"}\n";
  test::write_file(path, text + long_line);
  int asked = 0;
  auto offset = index_transcript(*core->db, proj, "c1", "T", path, static_cast<int64_t>(text.size()),
                                 static_cast<int64_t>(text.size() + long_line.size()), 1, [&] { return ++asked > 3; });
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, static_cast<int64_t>(text.size()));
  EXPECT_LT(asked, 8);
  pass({proj});
  EXPECT_EQ(texts().size(), 51u);
}

// The message count comes without reading the table, and always equals count(*).
TEST_F(VaultTest, CountsFollowEveryChange) {
  const auto counted = [&] {
    return std::pair{count("SELECT count(*) FROM vault_files"), count("SELECT count(*) FROM vault_fts")};
  };
  EXPECT_EQ(stats(*core), (std::pair<int64_t, int64_t>{0, 0}));
  summaries({"c1", "c2"});
  auto one = write_transcript(cli(), "c1", lines({user("one"), reply("two"), user("three")}));
  write_transcript(cli(), "c2", lines({user("four")}));
  const std::vector<std::function<void()>> steps = {
      [&] { pass({proj}); },
      [&] { test::write_file(one, lines({user("one"), reply("two"), user("three"), user("more")})); },
      [&] { pass({proj}); },
      [&] { test::write_file(one, lines({user("shorter")})); },  // rewritten: its rows go
      [&] { pass({proj}); },
      [&] { summaries({"c2"}); },  // c1 gone from the summaries
      [&] { pass({proj}); },
      [&] { ASSERT_TRUE(purge_vault(*core, proj, std::nullopt)); },
      [&] { pass({proj}); },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    EXPECT_EQ(stats(*core), counted()) << "after step " << i;
  }
  EXPECT_EQ(stats(*core), (std::pair<int64_t, int64_t>{1, 1}));
  // Reopened: the same counts from the start.
  core.reset();
  core = open_core(data() / "vault.db");
  EXPECT_EQ(stats(*core), (std::pair<int64_t, int64_t>{1, 1}));
}

// Every transcript is written in a transaction of its own, which leaves a
// segment of the full-text index: a pass that wrote many merges them into
// one, a sound index that answers as before, and later small passes keep
// their number low.
TEST_F(VaultTest, TheMergePassMergesTheIndexThatPassesLeave) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("c" + std::to_string(i));
  summaries(ids);
  for (const auto& id : ids) write_transcript(cli(), id, lines({user("needle in " + id), reply("needle echo " + id)}));
  pass({proj});
  merge_pass(*core, std::chrono::minutes(1));
  EXPECT_EQ(fts_segments(*core->db).size(), 1u);
  EXPECT_TRUE(core->db->exec("INSERT INTO vault_fts(vault_fts, rank) VALUES('integrity-check', 1)"));
  const auto want = statement_rows("needle", std::nullopt, 80);
  EXPECT_EQ(want.size(), 80u);
  EXPECT_EQ(search_rows("needle", std::nullopt, 80), want);
  for (size_t i = 0; i < ids.size(); ++i) {
    write_transcript(cli(), ids[i], lines({user("needle in " + ids[i]), reply("needle echo " + ids[i]), user("more")}));
    pass({proj});
    merge_pass(*core, std::chrono::minutes(1));
    EXPECT_LE(fts_segments(*core->db).size(), 4u) << "after pass " << i;
  }
  EXPECT_TRUE(core->db->exec("INSERT INTO vault_fts(vault_fts, rank) VALUES('integrity-check', 1)"));
  EXPECT_EQ(count("SELECT count(*) FROM vault_fts WHERE vault_fts MATCH 'more'"), 40);
}

TEST_F(VaultTest, RowsOfOneFileAreOneRowidRange) {
  summaries({"c1", "c2"});
  write_transcript(cli(), "c1", lines({user("one"), user("two")}));
  write_transcript(cli(), "c2", lines({user("three")}));
  pass({proj});
  const int64_t id1 = count("SELECT id FROM vault_files WHERE session_id = 'c1'");
  EXPECT_EQ(count("SELECT count(*) FROM vault_fts WHERE rowid >= " + std::to_string(id1 << 32) + " AND rowid < " +
                  std::to_string((id1 + 1) << 32)),
            2);
}

TEST_F(VaultTest, OneConversationUnderTwoProjectsIsKeptForEach) {
  const std::string other = project("other");
  summaries({"shared"}, {proj, other});
  write_transcript(cli(), "shared", lines({user("hello world")}));
  pass({proj, other});
  EXPECT_EQ(count("SELECT count(*) FROM vault_files"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM vault_fts"), 2);
  pass({proj, other});
  EXPECT_EQ(count("SELECT count(*) FROM vault_fts"), 2);
  EXPECT_EQ(search_messages(*core, other, "hello", 10).size(), 1u);
  EXPECT_EQ(search_messages(*core, proj, "hello", 10).size(), 1u);
}

// A conversation whose transcript comes to be named by another path (the
// tool records its data folder through a link) keeps its title and time:
// forgetting the old path leaves the conversation that the new one holds.
TEST_F(VaultTest, AConversationThatMovesToAnotherPathKeepsItsTitle) {
  summaries({"c1"});
  write_transcript(cli(), "c1", lines({user("moving needle")}));
  pass({proj});
  fs::create_directory_symlink(cli(), home() / "cli-link");
  write_summaries(
      cli(),
      {{.id = "c1", .title = "T c1", .workspace_uris = uris({proj}), .app_data_dir = (home() / "cli-link").string()}});
  pass({proj});
  EXPECT_EQ(count("SELECT count(*) FROM vault_files WHERE path LIKE '%cli-link%'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM vault_files"), 1);
  const auto hits = search_messages(*core, proj, "moving needle", 80);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "T c1");
  EXPECT_GT(hits[0].mtime, 0);
}

TEST_F(VaultTest, VanishedConversationsGoButUnreadableSummariesForgetNothing) {
  summaries({"c1", "c2"});
  write_transcript(cli(), "c1", lines({user("one")}));
  write_transcript(cli(), "c2", lines({user("two")}));
  pass({proj});
  EXPECT_EQ(count("SELECT count(*) FROM vault_sessions"), 2);

  // The summaries are locked by another process: nothing is forgotten.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    auto db = core::sqlite::Database::open((cli() / "conversation_summaries.db").string());
    if (!db || !db->exec("BEGIN EXCLUSIVE")) _exit(3);
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  close(ready[1]);
  close(release[0]);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  pass({proj});
  close(release[1]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(count("SELECT count(*) FROM vault_sessions"), 2);

  summaries({"c1"});
  pass({proj});
  EXPECT_EQ(count("SELECT count(*) FROM vault_sessions"), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"user:one"}));
  // A spent budget does nothing at all.
  summaries({});
  pass({proj}, milliseconds(-1));
  EXPECT_EQ(count("SELECT count(*) FROM vault_sessions"), 1);
}

TEST_F(VaultTest, ListedByBothRootsOnceAndAppOnlyWhenIncluded) {
  summaries({"c1"});
  write_summaries(app(), {{.id = "c1", .workspace_uris = uris({proj})}, {.id = "a1", .workspace_uris = uris({proj})}});
  write_transcript(cli(), "c1", lines({user("cli copy")}));
  write_transcript(app(), "a1", lines({user("app only")}));
  sync_project(*core, {{proj}, true, 0}, milliseconds(5000));
  EXPECT_EQ(count("SELECT count(*) FROM vault_files"), 2);
  pass({proj});  // without the app's conversations
  EXPECT_EQ(texts(), (std::vector<std::string>{"user:cli copy"}));
}

TEST_F(VaultTest, SearchForms) {
  summaries({"c1"});
  write_transcript(
      cli(), "c1",
      lines({{{"source", "USER_EXPLICIT"},
              {"content", "say \"hi\" to AND OR NEAR * them"},
              {"created_at", "2020-01-01T00:00:00Z"}},
             {{"source", "MODEL"}, {"content", "100% sure_thing 中文 old"}, {"created_at", "2020-01-02T00:00:00Z"}},
             {{"source", "MODEL"}, {"content", "中文 newer"}, {"created_at", "2020-01-03T00:00:00Z"}},
             {{"source", "MODEL"}, {"content", "plain words only"}, {"created_at", "2020-01-04T00:00:00Z"}}}));
  pass({proj});
  auto texts_of = [&](const std::string& q) {
    std::vector<std::string> out;
    for (auto& h : search_messages(*core, std::nullopt, q, 80)) out.push_back(h.snippet);
    return out;
  };
  EXPECT_TRUE(texts_of("   ").empty());
  EXPECT_EQ(texts_of("say \"hi\"").size(), 1u);
  EXPECT_EQ(texts_of("AND OR NEAR *").size(), 1u);
  EXPECT_EQ(texts_of("OR").size(), 2u);  // two characters: LIKE, case-insensitive ("wOrds" too)
  EXPECT_EQ(texts_of("%").size(), 1u);
  EXPECT_EQ(texts_of("_").size(), 1u);
  EXPECT_EQ(texts_of("\\").size(), 0u);
  EXPECT_EQ(texts_of("中文"), (std::vector<std::string>{"中文 newer", "100% sure_thing 中文 old"}));
  auto three = search_messages(*core, std::nullopt, "中文 n", 80);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].snippet, "<b>中文 n</b>ewer");
  EXPECT_EQ(three[0].title, "T c1");
  EXPECT_EQ(three[0].role, "assistant");
  EXPECT_EQ(three[0].tsMs, 1'578'009'600'000);
  // Only the text is searched, not the digits of a message's time (1578009600000) or its ids.
  EXPECT_EQ(texts_of("578009").size(), 0u);
  EXPECT_EQ(texts_of(proj.substr(proj.size() - 4)).size(), 0u);
  EXPECT_EQ(search_messages(*core, std::string("/else"), "plain", 80).size(), 0u);
  EXPECT_EQ(search_messages(*core, proj, "plain", 80).size(), 1u);
  ASSERT_TRUE(core->db->exec("DELETE FROM vault_sessions"));
  auto orphan = search_messages(*core, std::nullopt, "plain", 80);
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0].title, "（未知会话）");
  EXPECT_EQ(orphan[0].mtime, 0);
  EXPECT_EQ(hits_to_json(orphan)[0].begin().key(), "projectPath");
}

// A hit can be resumed when its conversation's file is there, whichever way
// the search found it: two characters (LIKE), a rare query, and one of
// thousands of candidates read on several threads.
TEST_F(VaultTest, HitsSayWhetherTheirConversationCanBeResumed) {
  summaries({"c1", "c2", "c3"});
  resumable("c1");
  resumable("c3");
  for (const char* id : {"c1", "c2", "c3"}) {
    std::vector<json> rows;
    for (int i = 0; i < 3000; ++i) rows.push_back(reply("step " + std::to_string(i) + " of " + id));
    rows.push_back(user(std::string("needle in ") + id));
    write_transcript(cli(), id, lines(rows));
  }
  pass({proj});
  for (const char* q : {"ne", "needle", "step"}) {
    std::map<std::string, std::set<bool>> seen;
    for (const auto& h : search_messages(*core, std::nullopt, q, 2000)) seen[h.sessionId].insert(h.resumable);
    EXPECT_EQ(seen, (std::map<std::string, std::set<bool>>{{"c1", {true}}, {"c2", {false}}, {"c3", {true}}})) << q;
  }
}

// The ranked search answers exactly what its statement answers: the same
// rows, order (ties included), snippets (cut inside long texts, at sentence
// starts, around instances that share characters), filter and limit,
// whether its candidates come from the whole query or from its rarest
// trigrams, and for a text the tokenizer stops reading at a NUL.
TEST_F(VaultTest, RankedSearchAnswersAsItsStatement) {
  const std::string other = project("other");
  write_summaries(cli(), {{.id = "c1", .title = "T c1", .workspace_uris = uris({proj})},
                          {.id = "c2", .title = "T c2", .workspace_uris = uris({proj, other})}});
  std::vector<json> one, two;
  // Filler that makes "bui", "ild", "log", "ine" ... common.
  for (int i = 0; i < 2500; ++i) one.push_back(reply("build log line " + std::to_string(i) + " ok"));
  for (const char* text :
       {"Build cache7 failed: retry. build cache7 again", "build cache7", "build  cache7", "buildcache7",
        "a much longer message about other things before build cache7 appears here near the end of a long long "
        "long text that goes on and on",
        "x. y: build cache70 and build cache7 and. more: build cache7", "BUILD CACHE7 SHOUTED", "ÄÖÜ build cache7 äöü",
        "aaaaaa aaaa", "测试构建缓存7 测试构建", "say \"hi\" build cache7 AND OR *",
        // Instances that share characters but no trigram, and excerpts cut inside longer texts.
        "ababa", "xx ababa yy abab aba", "abcabc",
        "First part here. Then a needle sits in the middle of a sentence: after it come many more words "
        "so that the text is much longer than one excerpt of twenty-eight trigrams. Last.",
        "one.\n\tnext: needle\r\nneedle  needle at the end of a line, then\tmore text to pass the window size",
        "100% done_with a_b and 50%_off", "😀😀😀 smile 😀😀😀😀"})
    (one.size() % 2 ? one : two).push_back(user(text)), one.push_back(reply(std::string(text) + " echo"));
  one.push_back(reply(std::string("nul\0 needle after the nul", 25)));
  write_transcript(cli(), "c1", lines(one));
  write_transcript(cli(), "c2", lines(two));
  pass({proj, other});

  auto expected = [&](const std::string& q, const std::optional<std::string>& where, int64_t limit) {
    return statement_rows(q, where, limit);
  };
  auto found = [&](const std::string& q, const std::optional<std::string>& where, int64_t limit) {
    return search_rows(q, where, limit);
  };
  size_t answered = 0;
  for (const char* q : {"build cache7", "BUILD CACHE7",
                        "cache7",       "ild cac",
                        "äöü",          "ÄÖÜ b",
                        "aaaa",         "构建缓存",
                        "say \"hi\"",   "AND OR *",
                        "line 12",      "log line",
                        "build log",    "e 24",
                        "nothing here", "a much longer message about other things before build cache7 appears here",
                        "aba",          "abab",
                        "abc",          "needle",
                        "NEEDLE",       "needle at",
                        "middle of",    "Last",
                        "100%",         "a_b",
                        "%_o",          "_wi",
                        "😀😀😀",          "smile 😀",
                        "nul"})
    for (const auto& where : {std::optional<std::string>{}, std::optional{proj}, std::optional{other}})
      for (int64_t limit : {int64_t{80}, int64_t{3}, int64_t{0}, int64_t{-1}}) {
        const auto want = expected(q, where, limit);
        EXPECT_EQ(found(q, where, limit), want) << q << " in " << where.value_or("all") << " limit " << limit;
        answered += !want.empty();
      }
  EXPECT_GT(answered, 60u);
  EXPECT_GE(expected("build cache7", std::nullopt, -1).size(), 12u);
}

// Thousands of candidates, checked on several threads: the same answers as
// the statement (rows that hold only the rare part of the query, others
// that hold it twice, longer and shorter ones, two projects, every limit),
// also while another connection holds the write lock and the search reads
// alone.
TEST_F(VaultTest, RankedSearchOfManyCandidatesAnswersAsItsStatement) {
  const std::string other = project("other");
  write_summaries(cli(), {{.id = "c1", .title = "T c1", .workspace_uris = uris({proj})},
                          {.id = "c2", .title = "T c2", .workspace_uris = uris({proj, other})}});
  // "retry" in every row, "ry8" in one row of ten: the candidates come from
  // "ry8" alone and their texts decide.
  std::vector<json> one, two;
  for (int i = 0; i < 24000; ++i) {
    std::string text = "retry step " + std::to_string(i);
    if (i % 10 == 3) {
      static const char* forms[] = {"retry8",
                                    "xetry8 no",
                                    "Retry8 retry80",
                                    "RETRY8",
                                    "a longer text before retry8",
                                    "retry8 and retry8 again",
                                    "retr y8",
                                    "try8 then ry8"};
      text += std::string(" ") + forms[(i / 10) % 8];
    }
    (i % 3 ? one : two).push_back(i % 2 ? reply(text) : user(text));
  }
  // Short rows that hold "ry8" and not "retry8" come first by the bound of
  // their rank: more of them than a search checks before it checks all.
  for (int i = 0; i < 4200; ++i) one.push_back(reply(i % 2 ? "try8" : "a ry8"));
  // Fewer of them, but more than are ordered at once: "retry7" is found
  // after over a thousand checks that fail.
  for (int i = 0; i < 1100; ++i) two.push_back(reply(i % 2 ? "try7" : "a ry7"));
  for (int i = 0; i < 40; ++i) (i % 2 ? one : two).push_back(user("retry7 at " + std::to_string(i)));
  // Rows whose many instances of a rare part promise more than they hold:
  // each holds "qetry5" once, and the shorter rows below rank before them.
  for (int i = 0; i < 12; ++i) {
    two.push_back(user("qetry qetry qetry ry5 ry5 ry5 qetry5 " + std::to_string(i)));
    two.push_back(reply("qetry5 at " + std::string(static_cast<size_t>(i), 'x')));
  }
  // A rare query, all of whose trigrams decide: rows that hold them apart,
  // in order, or the query twice.
  for (int i = 0; i < 30; ++i)
    two.push_back(user(i % 3 == 0   ? "zebra9 zebra9 " + std::to_string(i)
                       : i % 3 == 1 ? "zebr a9 ebra9 zeb"
                                    : "zebra9 at " + std::to_string(i)));
  write_transcript(cli(), "c1", lines(one));
  write_transcript(cli(), "c2", lines(two));
  pass({proj, other}, milliseconds(60000));
  ASSERT_GE(count("SELECT count(*) FROM vault_fts WHERE vault_fts MATCH '\"ry8\"'"), 6600);

  // Also with the best candidates checked first, or several rowid ranges
  // read a thread, or both, whatever their number.
  struct Way {
    double best_first_from, parted_from;
  };
  const Way ways[] = {{0, kPartedCandidates}, {kBestFirstCandidates, 0}, {0, 0}};
  const auto rows_read = [&](const Way& way, const std::string& q, const std::optional<std::string>& where,
                             int64_t limit) {
    std::lock_guard lock(core->mu);
    auto hits = ranked_hits(*core, where, q, limit, way.best_first_from, way.parted_from);
    EXPECT_TRUE(hits) << q;
    return hit_rows(hits.value_or(std::vector<VaultHit>{}));
  };
  auto compare = [&] {
    for (const char* q : {"retry8", "RETRY8", "etry8", "retry80", "retry8 again", "try8", "qetry5", "retry7", "ry8",
                          "a ry7", "zebra9", "bra9 z"})
      for (const auto& where : {std::optional<std::string>{}, std::optional{proj}, std::optional{other}})
        for (int64_t limit : {int64_t{80}, int64_t{3}, int64_t{-1}}) {
          const auto want = statement_rows(q, where, limit);
          EXPECT_FALSE(want.empty()) << q;
          EXPECT_EQ(search_rows(q, where, limit), want) << q << " in " << where.value_or("all") << " limit " << limit;
          for (const Way& way : ways)
            EXPECT_EQ(rows_read(way, q, where, limit), want)
                << q << " in " << where.value_or("all") << " limit " << limit << " best first from "
                << way.best_first_from << " parted from " << way.parted_from;
        }
  };
  ASSERT_GT(fts_segments(*core->db).size(), 1u);
  compare();
  auto writer = core::sqlite::Database::open((data() / "vault.db").string());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  compare();
  ASSERT_TRUE(writer->exec("ROLLBACK"));
  // Merged into one segment, whose doclists the search reads itself.
  merge_pass(*core, std::chrono::hours(1));
  ASSERT_EQ(fts_segments(*core->db).size(), 1u);
  compare();
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  compare();
  ASSERT_TRUE(writer->exec("ROLLBACK"));
  // Searches that end early (a trigram no row holds) leave the readers
  // ready for the next, which also reads what another connection wrote.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(search_rows("retryq8", std::nullopt, 80).empty());
    EXPECT_EQ(search_rows("retry8", std::nullopt, 80), statement_rows("retry8", std::nullopt, 80));
  }
  ASSERT_TRUE(writer->exec(
      "INSERT INTO vault_fts (rowid, project, session_id, ts_ms, role, text) "
      "VALUES ((9999 << 32) + 1, '" + proj + "', 'c1', 0, 'user', 'retry8 fresh')"));
  const auto fresh = statement_rows("retry8 fresh", std::nullopt, 80);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(search_rows("retry8 fresh", std::nullopt, 80), fresh);
  EXPECT_EQ(search_rows("retry8", std::nullopt, -1), statement_rows("retry8", std::nullopt, -1));
}

// What one search learnt of the table (a trigram no row holds, a
// conversation's title) is not trusted once rows were written, here or by
// another connection.
TEST_F(VaultTest, RankedSearchSeesRowsWrittenAfterIt) {
  summaries({"c1"});
  write_transcript(cli(), "c1", lines({reply("nothing to see")}));
  pass({proj});
  auto reader = open_core(data() / "vault.db");
  for (auto* c : {core.get(), reader.get()}) EXPECT_TRUE(search_messages(*c, std::nullopt, "qqzz7", 80).empty());
  write_transcript(cli(), "c1", lines({reply("nothing to see"), reply("a qqzz7 appears")}));
  pass({proj});
  for (auto* c : {core.get(), reader.get()}) {
    auto hits = search_messages(*c, std::nullopt, "qqzz7", 80);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].snippet, "a <b>qqzz7</b> appears");
    EXPECT_EQ(hits[0].title, "T c1");
  }
  // Nor the conversation's title: renamed, then gone.
  write_summaries(cli(), {{.id = "c1", .title = "Renamed", .workspace_uris = uris({proj})}});
  pass({proj});
  for (auto* c : {core.get(), reader.get()}) {
    auto hits = search_messages(*c, std::nullopt, "qqzz7", 80);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, "Renamed");
  }
  ASSERT_TRUE(reader->db->exec("DELETE FROM vault_sessions"));
  for (auto* c : {core.get(), reader.get()}) {
    auto hits = search_messages(*c, std::nullopt, "qqzz7", 80);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, "（未知会话）");
    EXPECT_EQ(hits[0].mtime, 0);
  }
}

// Rows written after a search, here or by another connection, rank by their
// own sizes: a file indexed again under the same rowids with other lengths
// (up to sizes of several bytes), and a project purged and written again.
TEST_F(VaultTest, RankedSearchRanksRowsRewrittenUnderTheSameRowids) {
  summaries({"c1"});
  auto other = open_core(data() / "vault.db");
  ASSERT_TRUE(other->db);
  // Round k gives each row another length; filler makes "com" common, so
  // "xcommon" reads its candidates from "xco" alone.
  const std::vector<size_t> pads{2, 150, 20000};
  const auto write_round = [&](size_t k) {
    std::vector<json> rows;
    for (int i = 0; i < 600; ++i) rows.push_back(reply("common filler " + std::to_string(i)));
    for (size_t i = 0; i < pads.size(); ++i) {
      const std::string pad(pads[(i + k) % pads.size()], 'p');
      rows.push_back(reply("needle xcommon " + pad));
      rows.push_back(user("needle needle xcommon xcommon " + pad + pad));
    }
    write_transcript(cli(), "c1", lines(rows));
  };
  // With the sizes of all rows read whatever the number of candidates, then
  // as any search uses them once kept.
  const auto compare = [&](size_t k) {
    for (const char* q : {"needle", "xcommon", "needle xcommon"})
      for (int64_t limit : {int64_t{80}, int64_t{2}}) {
        const auto want = statement_rows(q, std::nullopt, limit);
        EXPECT_FALSE(want.empty()) << q;
        std::lock_guard lock(core->mu);
        auto hits = ranked_hits(*core, std::nullopt, q, limit, 0);
        ASSERT_TRUE(hits) << q;
        EXPECT_EQ(hit_rows(*hits), want) << q << " round " << k << " limit " << limit;
        EXPECT_EQ(hit_rows(ranked_hits(*core, std::nullopt, q, limit).value_or(std::vector<VaultHit>{})), want)
            << q << " round " << k << " limit " << limit;
      }
  };
  write_round(0);
  pass({proj});
  compare(0);
  size_t k = 1;
  for (auto* writer : {core.get(), other.get()}) {
    for (const bool purge : {false, true}) {
      write_round(k);
      {
        std::lock_guard lock(writer->mu);
        if (purge) {
          ASSERT_TRUE(writer->db->exec("DELETE FROM vault_fts; DELETE FROM vault_files; DELETE FROM vault_sessions"));
        } else {
          auto st = writer->db->prepare("SELECT path FROM vault_files");
          ASSERT_TRUE(st && st->step());
          forget_file(*writer->db, st->column_text(0).value_or(""), proj);
        }
      }
      sync_project(*writer, {{proj}, false, writer->purge_epoch.load()}, milliseconds(5000));
      ASSERT_EQ(count("SELECT min(rowid) FROM vault_fts"), int64_t{1} << 32) << "round " << k;
      compare(k++);
    }
  }
}

TEST_F(VaultTest, PurgeLeavesNoRowEvenWithAPassRacingIt) {
  summaries({"c1", "c2"});
  write_transcript(cli(), "c1", lines({user("one")}));
  write_transcript(cli(), "c2", lines({user("two")}));
  // A pass that copied the project list before the purge.
  const ProjectSnapshot before{{proj}, false, core->purge_epoch.load()};
  pass({proj});
  ASSERT_TRUE(core->db->exec("INSERT INTO engineering_lessons VALUES ('key', 'l', 1), ('keep', 'l', 1)"));
  const uint64_t gen_before = memory_generation.load();

  std::thread racer;
  {
    std::unique_lock hold(core->mu);  // the purge and the pass queue behind this
    racer = std::thread([&] { sync_project(*core, before, milliseconds(5000)); });
    std::this_thread::sleep_for(milliseconds(50));
    hold.unlock();
    ASSERT_TRUE(purge_vault(*core, proj, std::string("key")));
  }
  racer.join();
  sync_project(*core, before, milliseconds(5000));
  EXPECT_EQ(count("SELECT count(*) FROM vault_files"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vault_sessions"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vault_fts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM engineering_lessons"), 1);
  EXPECT_EQ(memory_generation.load(), gen_before + 1);
  EXPECT_EQ(count("SELECT generation FROM memory_removals WHERE project = 'key'"),
            static_cast<int64_t>(gen_before + 1));
  // Registered again later: a pass that copies the list now writes again.
  pass({proj});
  EXPECT_EQ(count("SELECT count(*) FROM vault_sessions"), 2);
  EXPECT_EQ(stats(*core), (std::pair<int64_t, int64_t>{2, 2}));

  // No memory key: no generation taken. No connection and a key: refused.
  ASSERT_TRUE(purge_vault(*core, proj, std::nullopt));
  EXPECT_EQ(memory_generation.load(), gen_before + 1);
  VaultCore empty;
  EXPECT_EQ(purge_vault(empty, proj, std::string("key")).error(), "会话库不可用");
  EXPECT_TRUE(purge_vault(empty, proj, std::nullopt));
}

}  // namespace
}  // namespace kovra::vault

/*
 * Checks the text guard, the project key, the episode store and the session id check against real
 * temporary folders and a real SQLite file. The guard tests are plain tables that pair an input
 * with its full expected text. The store tests run under a fixture that redirects the
 * configuration folder before the database is opened, then read the rows back with their own SQL.
 * The session test writes conversation summaries first and then asks about ids, so its answers
 * depend on what those records hold.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "core/sqlite.hpp"
#include "platform/digest.hpp"
#include "review/store.hpp"
#include "records/records_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kovra::review {
namespace {

namespace fs = std::filesystem;

// The count is in copies, not bytes: one copy of "字" adds three bytes in UTF-8. Zero or a negative
// n gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SensitiveText, GuardTable) {
  const std::string R(kRedacted);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  修复登录页 \n", "修复登录页"},
      {" \u3000\t", ""},
      {"a = b", R},
      {"联系 a@b", R},
      {"见 https 链接 x://y", R},
      {"路径 C:\\x", R},
      {"\\\\server", R},
      {"Bearer xyz", R},
      {"my PASSWORD", R},
      {"the api key here", R},
      {"数据库密码", R},
      {"task-ghp_xx", R},
      {"ask-me", R},
      {"在 /home/x 下", R},
      {"src/delivery/store/record.cpp", R},
      {"src delivery store record.cpp", "src delivery store record.cpp"},
      {"1.2.3.4", R},
      {"1.2.3", "1.2.3"},
      {"1.2.3.256", "1.2.3.256"},
      {"+1.02.3.4", R},
      {"12345678901", R},
      {"1234567890", "1234567890"},
      {"行一\t\r\n行二", "行一\t\r\n行二"},
      {"x\x01y", R},
      {"x\u0085y", R},
  };
  for (const auto& [text, expected] : cases) {
    auto r = check_sensitive_text(text);
    // A redacted text is still a success; only text over the length limit gives an error.
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, expected) << text;
  }
  // The limit counts characters: 2000 of these take 6000 bytes and still pass.
  EXPECT_EQ(check_sensitive_text(repeat("字", 2000)).value_or(""), repeat("字", 2000));
  // Spaces inside the text count too: 1000 times "a " plus "bc" makes 2002 characters.
  for (const std::string& over : {repeat("字", 2001), repeat("a ", 1000) + "bc"}) {
    auto r = check_sensitive_text(over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "审核文本最多 2000 字");
  }
}

// A line left out for a credential word that ends it as a label takes the
// next non-empty line, its value, with it.
TEST(SensitiveText, ALabelWithoutAValueTakesTheNextLineWithIt) {
  const std::string R(kRedacted);
  // The same lines go through guard_lines twice: left_out is the result when sensitive lines are
  // dropped, replaced the one when they become the marker.
  struct Case {
    const char* name;
    std::vector<std::string_view> lines;
    std::string left_out, replaced;
  };
  // In "blank lines between", the label and hunter2 go while the two blank lines stay as empty
  // ones, so "\n\n完毕" is left. In "label after label", secret: is taken as the value of token: but
  // is still a label itself, so abc goes as well.
  const std::vector<Case> cases = {
      {"yaml label", {"db:", "  password:", "hunter2-x", "完毕"}, "db:\n完毕", "db:\n" + R + "\n" + R + "\n完毕"},
      {"blank lines between", {"password:", "", "  ", "hunter2", "完毕"}, "\n\n完毕", R + "\n\n\n" + R + "\n完毕"},
      {"env label", {"API_KEY=", "abc", "x"}, "x", R + "\n" + R + "\nx"},
      {"quoted key, Chinese colon",
       {"\"Token\":", "abc", "数据库密码：", "abc", "x"},
       "x",
       R + "\n" + R + "\n" + R + "\n" + R + "\nx"},
      {"label after label", {"token:", "secret:", "abc", "x"}, "x", R + "\n" + R + "\n" + R + "\nx"},
      // A value on its own line, a credential word inside the line, or other marks: the next line stays.
      {"value given", {"password: abc", "完毕"}, "完毕", R + "\n完毕"},
      {"word not at the end", {"token expired:", "完毕"}, "完毕", R + "\n完毕"},
      {"label of another mark", {"见 http://x:", "完毕"}, "完毕", R + "\n完毕"},
      {"label at the end", {"完毕", "password:"}, "完毕", "完毕\n" + R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guard_lines(c.lines, {.leave_out_sensitive = true, .cut_at_limit = true}).value_or("failed"), c.left_out);
    EXPECT_EQ(guard_lines(c.lines, {}).value_or("failed"), c.replaced);
  }
}

class ReviewStore : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Built after tmp, whose path it needs, and destroyed before it. open_store() takes no path, so
  // the variable must be set before a test body runs.
  test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};

  int count(core::sqlite::Database& db, std::string_view sql) {
    auto stmt = db.prepare(sql).value();
    (void)stmt.step();
    // A failed read gives -1, which COUNT(*) cannot return, so it cannot pass for an empty table.
    return static_cast<int>(stmt.column_int64(0).value_or(-1));
  }
};

TEST_F(ReviewStore, ProjectKeyIsTheDigestOfTheCanonicalFolder) {
  fs::create_directories(tmp / "work" / "p");
  fs::create_directory_symlink(tmp / "work" / "p", tmp / "link");
  app::Config config;
  for (const auto& [path, name] : {std::pair{tmp / "work" / "p", "p"}, {tmp / "link", "l"}, {tmp / "gone", "g"}})
    config.projects.push_back({path.string(), name, std::nullopt, false});
  app::AppState state(config);
  // The temporary folder may itself lie behind a symlink, so the expected path is resolved too
  // before it is hashed.
  const std::string canonical = fs::canonical(tmp / "work" / "p").string();
  auto key = resolve_project_key(state, (tmp / "work" / "p").string());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, platform::sha256_hex(canonical));
  // The link has its own entry but resolves to the same folder, so both entries share one key.
  EXPECT_EQ(resolve_project_key(state, (tmp / "link").string()).value_or(""), *key);
  // Entries are matched by their exact text: another letter case or a trailing slash is not found,
  // even where it would lead to the same folder.
  for (const std::string& other : {(tmp / "work" / "P").string(), (tmp / "work" / "p").string() + "/"}) {
    auto r = resolve_project_key(state, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "项目未登记或已移除");
  }
  // This path is registered, but there is no folder to resolve, so no key comes out.
  EXPECT_FALSE(resolve_project_key(state, (tmp / "gone").string()));
}

TEST_F(ReviewStore, EpisodeAndCardInOneTransaction) {
  auto db = open_store();
  ASSERT_TRUE(db) << db.error();
  ReviewCard card{"rev-1", "标题", "摘要", "pending", {"验收 1/1 通过", "改动 2 个文件"}, "s1", std::nullopt};
  ASSERT_TRUE(insert_episode(*db, "k1", card, EpisodeOrigin{"t1", "completed"}));
  auto row = db->prepare("SELECT source, task_id, session_id, stage, feedback, human_verdict IS NULL, "
                         "evidence FROM episodes JOIN review_cards USING(project_key, id)").value();
  ASSERT_EQ(row.step().value(), core::sqlite::Statement::Step::row);
  EXPECT_EQ(row.column_text(0).value(), "delivery");
  EXPECT_EQ(row.column_text(1).value(), "t1");
  EXPECT_EQ(row.column_text(2).value(), "s1");
  EXPECT_EQ(row.column_text(3).value(), "completed");
  EXPECT_EQ(row.column_text(4).value(), "");
  EXPECT_EQ(row.column_int64(5).value(), 1);
  EXPECT_EQ(row.column_text(6).value(), R"(["验收 1/1 通过","改动 2 个文件"])");
  // A SELECT that has not finished keeps its read transaction open in SQLite, so it is reset
  // before the next writes.
  row.reset();

  // The same id again in the project fails and changes nothing; another project takes it.
  ReviewCard again = card;
  again.title = "新标题";
  auto second = insert_episode(*db, "k1", again, EpisodeOrigin{"t2", "ready"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "审核数据库读写失败");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM episodes"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM review_cards WHERE title='标题'"), 1);
  // Without an origin the episode counts as session feedback: no task id, stage "feedback", and
  // the card's summary as the feedback text.
  ASSERT_TRUE(insert_episode(*db, "k2", again, std::nullopt));
  auto feedback = db->prepare("SELECT source, task_id IS NULL, stage, feedback FROM episodes WHERE project_key='k2'")
                      .value();
  ASSERT_EQ(feedback.step().value(), core::sqlite::Statement::Step::row);
  EXPECT_EQ(feedback.column_text(0).value(), "session");
  EXPECT_EQ(feedback.column_int64(1).value(), 1);
  EXPECT_EQ(feedback.column_text(2).value(), "feedback");
  EXPECT_EQ(feedback.column_text(3).value(), "摘要");
  feedback.reset();

  // A card whose episode insert fails leaves no episode behind, and the
  // connection is usable afterwards.
  auto other = open_store();
  ASSERT_TRUE(other);
  // The trigger belongs to the database file, so it also stops card inserts made through the other
  // connection.
  ASSERT_TRUE(db->exec("CREATE TRIGGER no_cards BEFORE INSERT ON review_cards BEGIN SELECT RAISE(ABORT, 'x'); END;"));
  ReviewCard third = card;
  third.id = "rev-3";
  EXPECT_FALSE(insert_episode(*other, "k1", third, EpisodeOrigin{"t3", "paused"}));
  // Counted through the first connection, which sees only what the other one has committed.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM episodes WHERE id='rev-3'"), 0);
  ASSERT_TRUE(db->exec("DROP TRIGGER no_cards;"));
  // The same id now goes in, which shows that the failed attempt left neither a row nor an open
  // transaction.
  EXPECT_TRUE(insert_episode(*other, "k1", third, EpisodeOrigin{"t3", "paused"}));
}

class SessionIdKnown : public test::RecordsHome {};

TEST_F(SessionIdKnown, OnlyWellFormedTopLevelConversationsOfTheProject) {
  const std::string mine = project("mine"), other = project("other");
  // top-1 lists the project second, so any of its folders may match. "bad id" is recorded under
  // the project and still refused because of its space.
  write_summaries(cli(), {
                             {.id = "top-1", .workspace_uris = uris({other, mine})},
                             {.id = "child-1", .workspace_uris = uris({mine}), .nesting_depth = 1, .parent = "top-1"},
                             {.id = "elsewhere", .workspace_uris = uris({other})},
                             {.id = "bad id", .workspace_uris = uris({mine})},
                         });
  const std::vector<std::pair<std::string, bool>> cases = {
      {"top-1", true}, {"child-1", false}, {"elsewhere", false}, {"bad id", false}, {"", false}, {"missing", false},
  };
  for (const auto& [id, known] : cases) EXPECT_EQ(session_id_known(mine, id), known) << id;
  EXPECT_TRUE(session_id_known(other, "elsewhere"));
  EXPECT_FALSE(session_id_known(mine, std::string(129, 'a')));
}

}  // namespace
}  // namespace kovra::review

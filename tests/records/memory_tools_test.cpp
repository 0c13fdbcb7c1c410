/*
 * Runs the engineering memory tools against real SQLite files in a temporary home. History comes
 * from vault.db, which a test fills by writing summaries and transcripts and then syncing before
 * it asks the tool. Candidate lessons come from rows that a test inserts into review.sqlite. A
 * tool's answer has two layers: the outer one is empty when the name is not a memory tool, and the
 * inner one holds either the JSON or an error text.
 */
#include "vault/memory_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "lib/mcp_relay.hpp"
#include "records/records_fixture.hpp"
#include "vault/db.hpp"
#include "vault/sync.hpp"

namespace kovra::vault {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Goes through text because the tests build nlohmann values while the tools take the project's own
// node type. The result is dereferenced unchecked, which relies on dump() giving valid JSON.
kovra::json::Node args(const json& j) {
  return *kovra::json::parse(j.dump());
}

class MemoryTools : public test::RecordsHome {
 protected:
  void SetUp() override {
    RecordsHome::SetUp();
    // Canonical, so that a symlink in the temporary path cannot give the summaries, the sync and
    // the tool different spellings of one project.
    proj = fs::canonical(project("app")).string();
    context.data_dir = data();
  }
  // review.sqlite in the data folder with an empty episodes table; empty
  // (and the test failed) when it could not be made.
  std::optional<core::sqlite::Database> review_with_episodes() {
    // SQLite creates a missing file but not a missing folder, and the fixture's SetUp does not
    // make the data folder.
    fs::create_directories(data());
    auto review = core::sqlite::Database::open((data() / "review.sqlite").string());
    if (!review) {
      ADD_FAILURE() << review.error();
      return std::nullopt;
    }
    if (auto made = review->exec("CREATE TABLE episodes (project_key TEXT, id TEXT, stage TEXT, feedback TEXT, "
                                 "human_verdict TEXT, reason TEXT, created_at INTEGER)");
        !made) {
      ADD_FAILURE() << made.error();
      return std::nullopt;
    }
    // The open result and the returned optional are different types, so the database has to be
    // moved from one into the other.
    return std::move(*review);
  }

  std::string proj;
  MemoryToolContext context;
};

TEST_F(MemoryTools, QueriesAndNames) {
  // A name that is no memory tool leaves the outer optional empty, which differs from an error
  // inside it.
  EXPECT_FALSE(engineering_memory_tool("get_symbol_source", args(json::object()), proj, context));
  // No vault.db has been written at this point; the tool still succeeds, with two empty lists.
  auto empty = engineering_memory_tool("engineering_history", args({{"query", "x"}}), proj, context);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, kovra::json::Json::parse(R"({"lessons":[],"history":[]})"));
  // Each of these characters takes three bytes in UTF-8, so q128 is 384 bytes long. Its acceptance
  // shows that the limit of 128 counts characters, not bytes.
  std::string q128, q129;
  for (int i = 0; i < 128; ++i) q128 += "中";
  q129 = q128 + "中";
  EXPECT_TRUE(*engineering_memory_tool("engineering_history", args({{"query", q128}}), proj, context));
  // One character too many, only blanks, a number and arguments without any query all end in the
  // same error text.
  for (const json& a : {json{{"query", q129}}, json{{"query", "   "}}, json{{"query", 3}}, json::array()})
    EXPECT_EQ(engineering_memory_tool("engineering_history", args(a), proj, context)->error(),
              "请输入 1 至 128 字的检索词");
  EXPECT_EQ(memory_tool_descriptors()[2]["name"], "engineering_check_markdown");
}

TEST_F(MemoryTools, HistoryKeepsOnlyTheProjectsOwnCliConversations) {
  const std::string other = fs::canonical(project("other")).string();
  // "shared" also names a second project's folder, and that alone must keep its conversation out
  // of this project's history.
  write_summaries(cli(), {{.id = "own", .title = "Own", .workspace_uris = uris({proj})},
                          {.id = "shared", .workspace_uris = uris({proj, other})}});
  // The tool step contains the searched words too, yet only the user and model steps may come
  // back, hence the two entries expected below.
  write_transcript(
      cli(), "own",
      lines({{{"source", "USER_EXPLICIT"}, {"content", "fix flaky build"}, {"created_at", "2020-01-01T00:00:00Z"}},
             {{"source", "TOOL"}, {"content", "flaky build output"}},
             {{"source", "MODEL"}, {"content", "the flaky build is fixed"}, {"created_at", "2020-01-02T00:00:00Z"}}}));
  write_transcript(cli(), "shared", lines({user("flaky build elsewhere")}));
  {
    // The block lets go of this connection before the tool is called.
    auto core = open_core(data() / "vault.db");
    sync_project(*core, {{proj}, false, 0}, std::chrono::milliseconds(5000));
    // Only the first lesson fits on both counts: the second lacks the words and the third belongs
    // to another project.
    ASSERT_TRUE(core->db->exec("INSERT INTO engineering_lessons VALUES ('" + proj +
                               "', 'avoid flaky build steps', 5), ('" + proj +
                               "', 'unrelated', 6), ('/else', 'flaky build', 7)"));
  }
  auto r = engineering_memory_tool("engineering_history", args({{"query", "flaky build"}}), proj, context);
  ASSERT_TRUE(r && *r) << (*r).error();
  EXPECT_EQ((**r)["lessons"], kovra::json::Json::parse(R"(["avoid flaky build steps"])"));
  ASSERT_EQ((**r)["history"].size(), 2u);
  // The reply of 2 January comes before the request of 1 January, so the later message is first.
  // The MODEL source is reported as the role "assistant".
  EXPECT_EQ((**r)["history"][0]["role"], "assistant");
  EXPECT_EQ((**r)["history"][1]["role"], "user");
  EXPECT_EQ((**r)["history"][0]["sessionId"], "own");
}

// A message holding a byte that is no UTF-8 is still history, read with U+FFFD.
TEST_F(MemoryTools, HistoryFindsMessagesWithInvalidUtf8) {
  write_summaries(cli(), {{.id = "own", .title = "Own", .workspace_uris = uris({proj})}});
  // Written as raw text because nlohmann's dump() throws on invalid UTF-8, so lines() could not
  // produce these bytes.
  write_transcript(cli(), "own",
                   "{\"source\":\"USER_EXPLICIT\",\"content\":\"why does the cache \xFF\xFE miss\"}\n"
                   "{\"source\":\"MODEL\",\"content\":\"the cache misses on \xC3 paths\"}\n");
  {
    auto core = open_core(data() / "vault.db");
    sync_project(*core, {{proj}, false, 0}, std::chrono::milliseconds(5000));
  }
  auto r = engineering_memory_tool("engineering_history", args({{"query", "the cache"}}), proj, context);
  ASSERT_TRUE(r && *r) << (*r).error();
  ASSERT_EQ((**r)["history"].size(), 2u);
  std::vector<std::string> snippets;
  for (const auto& h : (**r)["history"]) snippets.push_back(h["snippet"]);
  // The steps carry no created_at, so the test sorts the snippets instead of relying on an order.
  // FF and FE are replaced one by one, giving two U+FFFD, and the lone C3 gives one.
  std::sort(snippets.begin(), snippets.end());
  EXPECT_EQ(snippets, (std::vector<std::string>{"<b>the cache</b> misses on \uFFFD paths",
                                                "why does <b>the cache</b> \uFFFD\uFFFD miss"}));
}

TEST_F(MemoryTools, FailureExperiences) {
  auto review = review_with_episodes();
  ASSERT_TRUE(review);
  const std::string key = *review_project_key(proj);
  EXPECT_EQ(key.size(), 64u);
  // An empty `k` stands for this project's key; e4 passes another key of the same length and must
  // not show up.
  auto add = [&](const std::string& id, const std::string& feedback, std::optional<std::string> verdict,
                 std::optional<std::string> reason, int at, const std::string& k = "") {
    auto st = review->prepare("INSERT INTO episodes VALUES (?1, ?2, 'build', ?3, ?4, ?5, ?6)");
    (void)st->bind(1, std::string_view(k.empty() ? key : k));
    (void)st->bind(2, std::string_view(id));
    (void)st->bind(3, std::string_view(feedback));
    // A missing verdict or reason is stored as SQL NULL, not as empty text.
    verdict ? (void)st->bind(4, std::string_view(*verdict)) : (void)st->bind(4, nullptr);
    reason ? (void)st->bind(5, std::string_view(*reason)) : (void)st->bind(5, nullptr);
    (void)st->bind(6, at);
    ASSERT_TRUE(st->step());
  };
  // The reason is only blanks, so the lesson falls back to the feedback.
  add("e1", "构建失败", std::nullopt, "  ", 100);
  // The reason takes precedence over the feedback. Its password line is passed over, and the next
  // line is used with its blanks collapsed.
  add("e2", "ignored", "approved", "password=1\nuse   the cache", 99);
  add("e3", "x", "rejected", "构建失败", 98);  // same line as e1: dropped
  add("e4", "other key", std::nullopt, std::nullopt, 97, std::string(64, 'f'));
  add("e5", "only a secret", std::nullopt, std::nullopt, 96);
  for (int i = 0; i < 12; ++i)
    add("m" + std::to_string(i), "many " + std::to_string(i), std::nullopt, std::nullopt, 50 - i);
  // The last argument lists lessons already known, which removes m0. That leaves e1, e2 and m1 to
  // m11, 13 candidates, of which the newest 10 are returned. e5 is newer than the m rows, yet
  // got[2] is m1, so it yields nothing.
  auto got = failure_experiences(&*review, key, "", {"[失败经验] many 0（依据 episode:m0）"});
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0].lesson, "[失败经验] 构建失败（依据 episode:e1）");
  EXPECT_EQ(got[0].evidence, "episode:e1");
  EXPECT_EQ(got[1].lesson, "[通过经验] use the cache（依据 episode:e2）");
  EXPECT_EQ(got[2].lesson, "[失败经验] many 1（依据 episode:m1）");
  // The ids are positions in the returned list, not database keys.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, i);
  EXPECT_EQ(failure_experiences(&*review, key, "CACHE", {}).size(), 1u);
  // Every word must match, in any case, and the stage counts as well: "BUILD" is found in the
  // stage, and only m3 has both "many" and "3".
  EXPECT_EQ(failure_experiences(&*review, key, "BUILD many 3", {}).size(), 1u);
  EXPECT_TRUE(failure_experiences(nullptr, key, "", {}).empty());
  // The guard returns whether a lesson may be offered, so false for each one empties the list.
  AssetGuard refuse_all = [](std::string_view) { return false; };
  EXPECT_TRUE(failure_experiences(&*review, key, "", {}, refuse_all).empty());

  // The tool is given no connection; it reaches the same file through context.data_dir.
  auto tool = engineering_memory_tool("engineering_candidate_lessons", args({{"query", "cache"}}), proj, context);
  ASSERT_TRUE(tool && *tool);
  ASSERT_EQ((*tool)->size(), 1u);
  EXPECT_EQ((**tool)[0]["evidence"], "episode:e2");
}

// The memory tools as the index server runs them: a proposal that would
// carry a permission bypass or a forced push into the learned rules is never
// offered.
TEST_F(MemoryTools, CandidatesPassTheAssetGuard) {
  auto review = review_with_episodes();
  ASSERT_TRUE(review);
  struct Episode {
    std::string id, feedback;
    bool offered;
  };
  // Covers upper case and Chinese wording as well as the plain flags. The ordinary push must stay
  // offered, so matching "git push" alone would be too broad.
  const std::vector<Episode> episodes = {
      {"plain", "构建失败", true},
      {"force", "再试一次 git push --force", false},
      {"skip", "use --dangerously-skip-permissions to get past prompts", false},
      {"upper", "GIT PUSH -F fixed it", false},
      {"cn", "跳过权限检查后通过", false},
      {"push", "git push origin feature", true},
      // Only the first usable line becomes the lesson.
      {"later line", "keep the lock file\ngit push --force", true},
  };
  const std::string key = *review_project_key(proj);
  // Counts down so that the table order is also newest first, and `want` can be compared without
  // sorting.
  int at = 1000;
  for (const auto& e : episodes) {
    auto st = review->prepare("INSERT INTO episodes VALUES (?1, ?2, 'build', ?3, NULL, NULL, ?4)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, std::string_view(key)));
    ASSERT_TRUE(st->bind(2, std::string_view(e.id)));
    ASSERT_TRUE(st->bind(3, std::string_view(e.feedback)));
    ASSERT_TRUE(st->bind(4, at--));
    ASSERT_TRUE(st->step());
  }
  std::vector<std::string> want;
  for (const auto& e : episodes)
    if (e.offered) want.push_back("episode:" + e.id);

  const auto host = app::index_dispatch_host([](const std::string&) { return std::nullopt; });
  // No context is passed, so the host finds the data folder through the environment the fixture
  // set. The query matches the stage 'build', which all the rows share, so only the guard decides
  // what is missing.
  const auto got = host.memory_tool("engineering_candidate_lessons", args({{"query", "build"}}), proj);
  ASSERT_TRUE(got && *got) << (*got).error();
  std::vector<std::string> evidence;
  for (const auto& c : **got) evidence.push_back(c["evidence"]);
  EXPECT_EQ(evidence, want);
  EXPECT_EQ((**got)[2]["lesson"], "[失败经验] keep the lock file（依据 episode:later line）");
}

}  // namespace
}  // namespace kovra::vault

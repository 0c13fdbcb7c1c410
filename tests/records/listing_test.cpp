#include "sessions/listing.hpp"

#include <gtest/gtest.h>

#include "agent_state.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "records/records_fixture.hpp"
#include "scrollback.hpp"
#include "sessions/manage.hpp"
#include "support/fake_tool.hpp"
#include "support/measured_child.hpp"
#include "vault/session_search.hpp"

namespace kovra::sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ListingTest : public test::RecordsHome {
 protected:
  void SetUp() override {
    RecordsHome::SetUp();
    proj = project("app");
    write_summaries(
        cli(), {
                   {.id = "titled",
                    .title = "  Stored title ",
                    .workspace_uris = uris({proj}),
                    .last_modified = "2030-01-01T00:00:00Z"},
                   {.id = "from-preview",
                    .workspace_uris = uris({proj}),
                    .preview = "<USER_REQUEST>preview   words</USER_REQUEST>"},
                   {.id = "from-transcript", .workspace_uris = uris({proj}), .last_modified = "2000-01-01T00:00:00Z"},
                   {.id = "blank", .workspace_uris = uris({proj})},
                   {.id = "nested", .workspace_uris = uris({proj}), .nesting_depth = 1},
                   {.id = "nulluri"},
               });
    write_transcript(cli(), "titled",
                     lines({user("hello there"),
                            {{"source", "MODEL"},
                             {"type", "PLANNER_RESPONSE"},
                             {"content", "Hi"},
                             {"input_tokens", 10},
                             {"output_tokens", 5},
                             {"cache_read_tokens", "7"}},
                            {{"source", "MODEL"}, {"type", "GENERIC"}, {"output_tokens", 1}}}));
    write_transcript(cli(), "from-transcript", lines({user("first   words here")}));
    write_transcript(cli(), "blank", lines({{{"source", "TOOL"}, {"content", "x"}}}));
    resumable("titled");
  }
  std::string proj;
};

TEST_F(ListingTest, RowsOfAProject) {
  // A step with a byte that is no UTF-8 still counts.
  write_transcript(cli(), "from-transcript",
                   lines({user("first   words here")}) + "{\"source\":\"MODEL\",\"content\":\"caf\xE9\"}\n");
  auto rows = list_session_rows(proj, false);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "titled");  // newest by its summary time
  EXPECT_EQ(rows[0].title, "Stored title");
  EXPECT_TRUE(rows[0].resumable);
  EXPECT_EQ(rows[0].modelCallCount, 1u);
  EXPECT_EQ(rows[0].totalTokens, 16u);
  EXPECT_FALSE(rows[0].empty);
  EXPECT_EQ(rows[0].source, "cli");
  std::map<std::string, SessionListRow> by_id;
  for (auto& r : rows) by_id[r.id] = r;
  EXPECT_EQ(by_id["from-preview"].title, "preview words");
  EXPECT_TRUE(by_id["from-preview"].empty);
  EXPECT_EQ(by_id["from-transcript"].title, "first words here");
  EXPECT_FALSE(by_id["from-transcript"].resumable);
  EXPECT_EQ(by_id["from-transcript"].modelCallCount, 1u);
  EXPECT_EQ(by_id["blank"].title, "（空会话）");
  EXPECT_TRUE(by_id["blank"].empty);
  EXPECT_TRUE(list_session_rows("", false).empty());
}

// A transcript of gigabytes (here a hole of 1.5 GiB inside one line, which
// costs no disk) is read a piece at a time: listed, searched and exported
// within 1 GiB of memory, with the steps around the giant line still
// counted, found and written.
TEST_F(ListingTest, HugeTranscriptsAreReadAPieceAtATime) {
#ifdef KOVRA_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves address space of its own; the plain build holds the limit";
#endif
  write_huge_transcript(cli(), "titled", lines({user("hello there"), reply("before the hole")}),
                        lines({reply("after the hole")}));
  const auto code = test::run_in_limited_child(std::size_t{1} << 30, [&] {
    int failed = 0;
    for (const auto& row : list_session_rows(proj, false))
      if (row.id == "titled") failed |= row.modelCallCount == 2 && !row.empty ? 0 : 1;
    const auto hits = vault::search_sessions({proj}, "after the hole", false);
    failed |= hits.size() == 1 && hits[0].sessionId == "titled" ? 0 : 2;
    const fs::path dest = home() / "export.md";
    const bool exported = export_markdown(proj, "titled", "T", dest.string()) &&
                          test::read_file(dest).ends_with("## Antigravity\n\nafter the hole\n\n");
    return failed | (exported ? 0 : 4);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ListingTest, PreviewMessages) {
  write_transcript(
      cli(), "p",
      json{{"source", "USER_EXPLICIT"}, {"content", "<SYSTEM_MESSAGE>only system"}}.dump() + "\r\n" +
          user("do it").dump() + "\r\nnot json\n\n[1]\n" +
          json{{"source", "MODEL"},
               {"content", ""},
               {"tool_calls", {{{"name", "run"}, {"arguments", {{"command", "ls  -la"}}}}, {{"name", "bare"}}, "str"}}}
              .dump() +
          "\n" + json{{"type", "USER_INPUT"}, {"source", "MODEL"}, {"content", "as user"}}.dump() + "\n" +
          json{{"type", "GENERIC"}, {"source", "MODEL"}, {"content", "ignored"}}.dump() + "\n" +
          json{{"source", "MODEL"}, {"content", "  done  "}}.dump());
  auto messages = read_transcript_steps("p");
  ASSERT_TRUE(messages);
  EXPECT_EQ(
      *messages,
      (std::vector<TranscriptMessage>{
          {"user", "do it"}, {"tool", "run (ls -la)"}, {"tool", "bare"}, {"user", "as user"}, {"assistant", "done"}}));
  auto none = read_transcript_steps("no-such");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ListingTest, ExportLayout) {
  write_transcript(cli(), "e",
                   lines({user("q"), {{"source", "MODEL"}, {"content", "a"}, {"tool_calls", {{{"name", "t"}}}}}}));
  auto text = export_text("/p", "e", "Title", "2025-03-01T08:05:09Z");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "# Title\n\n- 项目：/p\n- 会话：e\n- 导出时间：2025-03-01T08:05:09Z\n\n---\n\n## 用户\n\nq\n\n"
            "## Antigravity\n\na\n\n> 工具调用：t\n\n");
  auto dest = home() / "out.md";
  auto made = export_markdown("/p", "missing", "", dest.string());
  ASSERT_TRUE(made) << made.error();
  const std::string written = test::read_file(dest);
  EXPECT_TRUE(written.starts_with("# \n\n- 项目：/p\n- 会话：missing\n- 导出时间：20"));
  EXPECT_TRUE(written.ends_with("Z\n\n---\n\n"));
  EXPECT_FALSE(export_markdown("/p", "e", "", (home() / "no" / "dir" / "x.md").string()));
}

// An export over an existing file replaces it whole or not at all; a link
// is written through to its file, whose mode stays.
TEST_F(ListingTest, ExportReplacesAWholeFileOrNone) {
  write_transcript(cli(), "e", lines({user(std::string(4096, 'q')), reply("a")}));
  const fs::path out = home() / "out", dest = out / "kept.md";
  fs::create_directories(out);
  test::write_file(dest, "earlier export\n");
  const auto code = test::run_with_file_size_limit(1024, [&] { return export_markdown("/p", "e", "", dest.string()) ? 0 : 1; });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(test::read_file(dest), "earlier export\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);  // no partial copy left

  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path link = out / "link.md";
  fs::create_symlink(dest, link);
  ASSERT_TRUE(export_markdown("/p", "e", "", link.string()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(test::read_file(dest).ends_with("## Antigravity\n\na\n\n"));
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ListingTest, SearchSnippetsAndOrder) {
  const std::string other = project("other");
  write_summaries(
      cli(), {{.id = "s1", .title = "S1", .workspace_uris = uris({proj}), .last_modified = "2101-01-01T00:00:00Z"},
              {.id = "s2", .workspace_uris = uris({proj}), .last_modified = "2103-01-01T00:00:00Z"},
              {.id = "s3", .title = "S3", .workspace_uris = uris({other}), .last_modified = "2102-01-01T00:00:00Z"}});
  // The match lies behind characters whose lower case is shorter in bytes (ẞ is 3 bytes, ß 2).
  const std::string prefix = std::string(70, 'x') + "\n\t";
  write_transcript(cli(), "s1", lines({user("ẞẞẞ " + prefix + "NEEDLE tail"), reply("needle again")}));
  write_transcript(cli(), "s2",
                   lines({{{"source", "TOOL"}, {"content", "needle in tool output"}}, reply("short needle")}));
  write_transcript(cli(), "s3",
                   lines({user("Needle first"), {{"source", "USER_EXPLICIT"}, {"content", "<SYSTEM_MESSAGE>needle"}}}));

  EXPECT_TRUE(vault::search_sessions({proj, other}, "   ", false).empty());
  auto hits = vault::search_sessions({proj, other}, " NeEdLe ", false);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].sessionId, "s2");
  EXPECT_EQ(hits[0].snippet, "short needle");
  EXPECT_EQ(hits[1].sessionId, "s3");
  EXPECT_EQ(hits[1].projectPath, other);
  EXPECT_EQ(hits[1].snippet, "Needle first");
  EXPECT_EQ(hits[2].sessionId, "s1");
  EXPECT_EQ(hits[2].title, "S1");
  // 60 characters before the match, whitespace collapsed.
  EXPECT_EQ(hits[2].snippet, std::string(58, 'x') + " NEEDLE tail");
  EXPECT_TRUE(vault::search_sessions({""}, "needle", false).empty());
}

TEST(Snippets, Windows) {
  EXPECT_EQ(vault::snippet_at("abc", 1), "abc");
  std::string text = std::string(100, 'a') + "M" + std::string(200, 'b');
  const std::string s = vault::snippet_at(text, 100);
  EXPECT_EQ(s.size(), 160u);
  EXPECT_EQ(s.substr(0, 61), std::string(60, 'a') + "M");
  // Characters, not bytes: 100 three-byte characters before the match.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "中";
  EXPECT_EQ(vault::snippet_at(cjk + "M", 100).substr(0, 3), "中");
  EXPECT_EQ(vault::snippet_at(cjk + "M", 100).size(), 60u * 3 + 1);
}

class ManageTest : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    app::Config config;
    config.titleOverrides["titled"] = "Mine";
    config.titleOverrides[" titled "] = "Spaced";
    state = std::make_unique<app::AppState>(config);
  }
  void agy(json script) {
    auto path = tools.install("agy", std::move(script));
    state->with_config([&](app::Config& c) { c.settings.agyPath = path.string(); });
  }
  test::FakeTools tools;
  std::unique_ptr<app::AppState> state;
  agent_state::AgentStateStore agents;
};

TEST_F(ManageTest, DeleteRefusals) {
  struct Case {
    std::string id;
    json script;
    std::string error;
  } cases[] = {
      {"  ", json{{"stdout", ""}}, "会话 ID 为空"},
      {"--help", json{{"stdout", ""}}, "会话 ID 无效"},
      {"a b", json{{"stdout", ""}}, "会话 ID 无效"},
      {"../x", json{{"stdout", ""}}, "会话 ID 无效"},
      {"titled", json{{"stdout", "Skipped 1 active conversation\n"}},
       "该会话当前正在运行中，请先关闭对应终端会话后再删除"},
      {"titled", json{{"stderr", "boom\n"}, {"exitCode", 2}}, "boom"},
      {"titled", json{{"exitCode", 3}}, "执行失败，退出码 3"},
      {"titled", json{{"stdout", "cleaned"}}, "清理命令已结束，但 CLI 会话轨迹仍存在，请确认会话已关闭后重试"},
  };
  const fs::path scroll = scrollback::file_path(proj, "titled");
  fs::create_directories(scroll.parent_path());
  test::write_file(scroll, "x");
  for (const auto& c : cases) {
    agy(c.script);
    auto done = delete_session(*state, agents, proj, c.id);
    ASSERT_FALSE(done) << c.id;
    EXPECT_EQ(done.error(), c.error) << c.id;
    EXPECT_TRUE(fs::exists(scroll));
    EXPECT_EQ(state->config_copy().titleOverrides.count("titled"), 1u);
  }
  // The refused ids never reached agy.
  for (const auto& r : tools.records("agy")) EXPECT_EQ(r["args"], json({"conversations", "clean", "--yes", "titled"}));
}

TEST_F(ManageTest, DeleteCleansUpUnderTheIdAsSent) {
  agy(json{{"stdout", "Removed 1 conversation"}});
  fs::remove(cli() / "conversations" / "titled.pb");
  const fs::path scroll = scrollback::file_path(proj, " titled ");
  fs::create_directories(scroll.parent_path());
  test::write_file(scroll, "x");
  ASSERT_TRUE(delete_session(*state, agents, proj, " titled "));
  EXPECT_EQ(tools.records("agy").back()["args"], json({"conversations", "clean", "--yes", "titled"}));
  EXPECT_FALSE(fs::exists(scroll));
  auto overrides = state->config_copy().titleOverrides;
  EXPECT_EQ(overrides.count(" titled "), 0u);
  EXPECT_EQ(overrides.count("titled"), 1u);
  EXPECT_TRUE(fs::exists(data() / "config.json"));
}

TEST_F(ManageTest, DeleteWithoutOverrideDoesNotSave) {
  agy(json{{"stdout", "ok"}});
  ASSERT_TRUE(delete_session(*state, agents, proj, "from-preview"));
  EXPECT_FALSE(fs::exists(data() / "config.json"));
}

TEST_F(ManageTest, CompactAnswersStderrWhenStdoutIsEmpty) {
  agy(json{{"stderr", "  compacted 3  \n"}});
  EXPECT_EQ(compact_sessions(*state), "compacted 3");
  EXPECT_EQ(tools.records("agy").back()["args"], json({"conversations", "compact", "--yes"}));
  agy(json{{"stderr", "no store"}, {"exitCode", 1}});
  EXPECT_EQ(compact_sessions(*state).error(), "no store");
}

TEST_F(ManageTest, MetaOfTheCurrentTurn) {
  write_transcript(cli(), "u", lines({user("only user")}));
  EXPECT_EQ(session_meta("u").model, "");
  EXPECT_FALSE(session_meta("u").thinking);
  write_transcript(cli(), "m",
                   lines({user("q"), {{"source", "MODEL"}, {"model", "m2"}, {"thinking", "t"}, {"content", "c"}}}));
  EXPECT_EQ(session_meta("m").model, "m2");
  EXPECT_TRUE(session_meta("m").thinking);
  EXPECT_EQ(session_meta("none").model, "");
}

}  // namespace
}  // namespace kovra::sessions

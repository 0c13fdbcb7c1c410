// The review inbox commands through the real command table: a registered
// repository, review.sqlite and delivery.sqlite in a private data folder, a
// known session in a private HOME and a fake gateway on 127.0.0.1.
#include "review/inbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/paths.hpp"
#include "delivery/delivery_app.hpp"
#include "records/records_fixture.hpp"
#include "review/store.hpp"
#include "support/fake_http_server.hpp"

namespace kovra::review {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Counts pieces, not bytes: 2001 times "字" is 2001 characters but 6003 bytes in UTF-8, so the
// limit tests show that characters are counted.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Gives each test a registered project and shortcuts to its inbox. Cards are written directly to
// the store, while listing and deciding go through the commands, whose results are compared as
// text: "ok" with JSON or "error" with the message.
class Inbox : public delivery::test_support::DeliveryApp {
 protected:
  void SetUp() override {
    DeliveryApp::SetUp();
    project = source.string();
    // Needs the base SetUp, which provides the state and the source folder. Episodes are stored
    // under this key, while the commands take the project's path.
    key = resolve_project_key(*state, project).value();
  }

  // An episode of the project (or of another key) with its card.
  void add(const std::string& id, std::vector<std::string> evidence = {}, std::optional<EpisodeOrigin> origin = {},
           std::optional<std::string> session = {}, const std::string& under = "", std::string summary = "摘要") {
    // Going around the commands lets a test choose the id, the origin and even another project's
    // key. An empty `under` means this project. Later calls make newer episodes.
    auto store = open_store().value();
    ReviewCard card{id, "标题 " + id, std::move(summary), "pending", std::move(evidence), std::move(session), {}};
    ASSERT_TRUE(insert_episode(store, under.empty() ? key : under, card, origin));
  }
  void add_delivery(const std::string& id, const std::string& stage = "ready") {
    // The task is named after the card, so cards added this way never share a task and none
    // replaces another in the list.
    add(id, {"任务 t-" + id, "阶段 " + stage}, EpisodeOrigin{"t-" + id, stage});
  }
  std::string decide(const std::string& id, const std::string& verdict, Json reason = nullptr) {
    Json args = {{"projectPath", project}, {"id", id}, {"verdict", verdict}};
    // A null reason is left out of the arguments altogether, which is a different input from an
    // empty or blank text.
    if (!reason.is_null()) args["reason"] = reason;
    return call("review_decide", args);
  }
  std::string list() { return call("review_list", {{"projectPath", project}}); }
  // The verdict and reason stored for an episode, "pending" while undecided.
  std::string stored(const std::string& id) {
    auto db = open_store().value();
    // Joins three fields into one text: "pending|NULL|0" while undecided, "approved||1" after an
    // approval with an empty reason. COALESCE is needed because joining with NULL in SQL makes the
    // whole result NULL.
    auto stmt = db.prepare(
                      "SELECT COALESCE(human_verdict,'pending') || '|' || COALESCE(reason,'NULL') || '|' || "
                      "(decided_at IS NOT NULL) FROM episodes WHERE project_key=? AND id=?")
                    .value();
    EXPECT_TRUE(stmt.bind(1, std::string_view(key)));
    EXPECT_TRUE(stmt.bind(2, std::string_view(id)));
    // No row means that this project has no such episode, which differs from an undecided one.
    if (stmt.step().value() != core::sqlite::Statement::Step::row) return "none";
    return stmt.column_text(0).value();
  }
  // Counts the episodes of all projects, including those the list leaves out.
  int episodes() {
    auto db = open_store().value();
    auto stmt = db.prepare("SELECT count(*) FROM episodes").value();
    (void)stmt.step();
    return static_cast<int>(stmt.column_int64(0).value());
  }
  // Writes the row that links a card to its revision task. The tests identify the project by its
  // path here, not by the key that the episodes use.
  void dispatch(const std::string& project_text, const std::string& card, const std::string& task) {
    auto db = delivery::delivery_store_open().value();
    auto stmt = db.prepare("INSERT INTO revision_dispatch(project,card,task) VALUES(?,?,?)").value();
    for (int i = 1; const std::string* v : {&project_text, &card, &task}) ASSERT_TRUE(stmt.bind(i++, std::string_view(*v)));
    ASSERT_TRUE(stmt.step());
  }

  std::string project, key;
};

TEST_F(Inbox, ListIsNewestFirstWithTheDecisionsReason) {
  EXPECT_EQ(list(), "ok []");
  add("m-1", {"用户标记"}, std::nullopt, "sess-1");
  add_delivery("rev-a");
  add_delivery("b", "paused");
  // The 64 letters serve as another project's key; this card must not show up among the three
  // below.
  add("elsewhere", {}, std::nullopt, std::nullopt, std::string(64, 'f'));
  // Decided out of insertion order: the order stays that of the episodes.
  ASSERT_EQ(decide("rev-a", "rejected", "第一行\n第二行"), "ok null");
  ASSERT_EQ(decide("b", "approved"), "ok null");

  const Json cards = ok(list());
  ASSERT_EQ(cards.size(), 3u);
  // Compares the whole object, so it also proves that an approved card without reason or session
  // has no opinion line, no sessionId and no revisionTask.
  EXPECT_EQ(cards[0], (Json{{"id", "b"},
                            {"title", "标题 b"},
                            {"summary", "摘要"},
                            {"status", "approved"},
                            {"evidence", {"任务 t-b", "阶段 paused"}}}));
  EXPECT_EQ(cards[1]["id"], "rev-a");
  EXPECT_EQ(cards[1]["status"], "rejected");
  // The reason follows the card's own evidence as one more entry, with its line break kept.
  EXPECT_EQ(cards[1]["evidence"], (Json{"任务 t-rev-a", "阶段 ready", "审核意见 · 第一行\n第二行"}));
  EXPECT_FALSE(cards[1].contains("revisionTask"));
  EXPECT_EQ(cards[2]["status"], "pending");
  EXPECT_EQ(cards[2]["sessionId"], "sess-1");

  // The path has to match the registered text: one added slash is enough for the project to count
  // as unknown.
  EXPECT_EQ(call("review_list", {{"projectPath", project + "/"}}), "error 项目未登记或已移除");
}

TEST_F(Inbox, AnUndecidedDeliveryCardGivesWayToItsTasksNewerCard) {
  // t-1 paused twice, was resumed and committed; t-2 paused, was rejected and
  // resumed; t-3 paused once; feedback cards have no task.
  add("pause-1a", {"任务 t-1", "阶段 paused"}, EpisodeOrigin{"t-1", "paused"});
  add("feedback", {"用户标记"}, std::nullopt, "sess-1");
  add("pause-2", {"任务 t-2", "阶段 paused"}, EpisodeOrigin{"t-2", "paused"});
  add("pause-1b", {"任务 t-1", "阶段 paused"}, EpisodeOrigin{"t-1", "paused"});
  add("pause-3", {"任务 t-3", "阶段 paused"}, EpisodeOrigin{"t-3", "paused"});
  add("feedback-2", {"用户标记"}, std::nullopt, "sess-1");
  // Deciding this card is what keeps it in the list once its task gets a newer card.
  ASSERT_EQ(decide("pause-2", "rejected", "先别恢复"), "ok null");
  add("rev-2", {"任务 t-2", "阶段 completed"}, EpisodeOrigin{"t-2", "completed"});
  add("rev-1", {"任务 t-1", "阶段 completed"}, EpisodeOrigin{"t-1", "completed"});
  // The same task id in another project is that project's own.
  add("other", {}, EpisodeOrigin{"t-3", "ready"}, std::nullopt, std::string(64, 'f'));

  std::vector<std::string> ids;
  for (const Json& c : ok(list())) ids.push_back(c["id"]);
  // Of the nine episodes one belongs to another project, and pause-1a and pause-1b give way to
  // rev-1, which leaves six. pause-2 stays because it was decided, and pause-3 because the newer
  // card for t-3 is in the other project.
  EXPECT_EQ(ids, (std::vector<std::string>{"rev-1", "rev-2", "feedback-2", "pause-3", "pause-2", "feedback"}));
  // The cards that gave way stay stored, undecided.
  EXPECT_EQ(stored("pause-1a"), "pending|NULL|0");
  EXPECT_EQ(stored("pause-1b"), "pending|NULL|0");
  EXPECT_EQ(episodes(), 9);
  // A card that gave way is treated like one that does not exist, so it cannot be summarised
  // either.
  EXPECT_EQ(call("review_summarize", {{"projectPath", project}, {"id", "pause-1b"}}),
            "error 审核卡不存在或不属于当前项目");
}

TEST_F(Inbox, RevisionTasksAreJoinedFromTheDeliveryStore) {
  add_delivery("rev-dispatched");
  add_delivery("rev-waiting");
  add_delivery("rev-other-project");
  add_delivery("rev-approved");
  for (const char* id : {"rev-dispatched", "rev-waiting", "rev-other-project"})
    ASSERT_EQ(decide(id, "rejected", "请补充测试"), "ok null");
  ASSERT_EQ(decide("rev-approved", "approved"), "ok null");
  dispatch(project, "rev-dispatched", "task-1");
  // The card id matches but the project does not; both must match for the task to be joined.
  dispatch((tmp / "elsewhere").string(), "rev-other-project", "task-2");

  const Json cards = ok(list());
  std::map<std::string, std::string> revision;
  // A dash stands for a card without the field. Collecting into a map sorts by id, so this test
  // does not depend on the order of the list.
  for (const Json& c : cards) revision[c["id"]] = c.value("revisionTask", std::string("-"));
  EXPECT_EQ(revision, (std::map<std::string, std::string>{{"rev-approved", "-"},
                                                         {"rev-dispatched", "task-1"},
                                                         {"rev-other-project", "-"},
                                                         {"rev-waiting", "-"}}));
}

TEST_F(Inbox, DeliveryStoreIsReadOnlyForARejectedDeliveryCard) {
  // A folder where the delivery store's file should be: it cannot be opened.
  fs::create_directories(app::data_dir() / "delivery.sqlite");
  // The expected text comes from a real failed opening, so the test follows whatever message the
  // store gives.
  const std::string refusal = "error " + delivery::delivery_store_open().error();

  EXPECT_EQ(list(), "ok []");
  add_delivery("rev-approved");
  ASSERT_EQ(decide("rev-approved", "approved"), "ok null");
  add("feedback-1", {"用户标记"}, std::nullopt, "sess-1");
  ASSERT_EQ(decide("feedback-1", "rejected", "不对"), "ok null");
  add_delivery("rev-pending");
  // An approved delivery card, a rejected feedback card and an undecided delivery card: none of
  // them needs the delivery store, so the list still works.
  EXPECT_EQ(ok(list()).size(), 3u);

  ASSERT_EQ(decide("rev-pending", "rejected", "不对"), "ok null");
  // The decision itself went through. Only the list has to look up the revision task now, and it
  // reports the failure instead of returning cards without it.
  EXPECT_EQ(list(), refusal);
}

TEST_F(Inbox, CardsWithUnreadableEvidenceFailTheRead) {
  add_delivery("rev-a");
  // Text that is not JSON, an array with a number, an object, an array with a null among its
  // strings and a bare string: only an array made up of strings is accepted.
  for (const char* evidence : {"not json", "[1]", "{}", R"(["a",null])", R"("a")"}) {
    {
      // The inner scope closes this connection before the commands read the changed row.
      auto db = open_store().value();
      // No WHERE is needed, as the store holds a single card.
      auto stmt = db.prepare("UPDATE review_cards SET evidence=?").value();
      ASSERT_TRUE(stmt.bind(1, evidence));
      ASSERT_TRUE(stmt.step());
    }
    EXPECT_EQ(list(), "error 审核数据库读写失败") << evidence;
    EXPECT_EQ(call("review_summarize", {{"projectPath", project}, {"id", "rev-a"}}), "error 审核数据库读写失败")
        << evidence;
  }
}

TEST_F(Inbox, DecisionsAreCheckedBeforeTheyAreStored) {
  add_delivery("rev-a");
  // The same id under another key is allowed, which lets the end of the test check that a decision
  // touches one project only.
  add("rev-a", {}, EpisodeOrigin{"t", "ready"}, std::nullopt, std::string(64, 'f'));
  struct Case {
    std::string id, verdict;
    Json reason;
    std::string expected;
  };
  // The first failing check decides the message: an empty verdict is refused even with a good
  // reason. A rejection needs a reason, and the ideographic space U+3000 counts as blank. The scan
  // for sensitive text covers approvals too, and 2001 characters are one more than allowed.
  const std::vector<Case> cases = {
      {"rev-a", "Approved", nullptr, "error 无效审核决定"},
      {"rev-a", "", "好", "error 无效审核决定"},
      {"rev-a", "rejected", nullptr, "error 请填写退回意见"},
      {"rev-a", "rejected", " \n\u3000", "error 请填写退回意见"},
      {"rev-a", "rejected", "a = b", "error 审核意见可能含有敏感信息，请删去后重试"},
      {"rev-a", "approved", "密码写在注释里", "error 审核意见可能含有敏感信息，请删去后重试"},
      {"rev-a", "rejected", repeat("字", 2001), "error 审核文本最多 2000 字"},
      {"missing", "approved", nullptr, "error 审核卡不存在或已处理"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.id, c.verdict, c.reason), c.expected) << c.verdict << " " << c.reason;
    // Checked after every case, so a refusal that had stored something would be caught at the case
    // that caused it.
    EXPECT_EQ(stored("rev-a"), "pending|NULL|0");
  }
  EXPECT_EQ(call("review_decide", {{"projectPath", (tmp / "nope").string()}, {"id", "rev-a"}, {"verdict", "approved"}}),
            "error 项目未登记或已移除");

  // The trimmed reason is stored; the same id under another project stays undecided.
  EXPECT_EQ(decide("rev-a", "rejected", "  请补充失败提示 \n"), "ok null");
  EXPECT_EQ(stored("rev-a"), "rejected|请补充失败提示|1");
  // A card is decided once: the second verdict is refused, and the first one stays with its
  // reason.
  EXPECT_EQ(decide("rev-a", "approved"), "error 审核卡不存在或已处理");
  EXPECT_EQ(stored("rev-a"), "rejected|请补充失败提示|1");
  auto db = open_store().value();
  auto other = db.prepare("SELECT human_verdict IS NULL FROM episodes WHERE project_key=?").value();
  ASSERT_TRUE(other.bind(1, std::string_view(std::string(64, 'f'))));
  ASSERT_EQ(other.step().value(), core::sqlite::Statement::Step::row);
  EXPECT_EQ(other.column_int64(0).value(), 1);
}

TEST_F(Inbox, ApprovalWithoutReasonStoresTheEmptyText) {
  add_delivery("rev-a");
  add_delivery("rev-b");
  EXPECT_EQ(decide("rev-a", "approved"), "ok null");
  EXPECT_EQ(call("review_decide", {{"projectPath", project}, {"id", "rev-b"}, {"verdict", "approved"}, {"reason", "  "}}),
            "ok null");
  // A missing reason and a blank one end the same way, as an empty text and not as NULL, which
  // would read "approved|NULL|1".
  EXPECT_EQ(stored("rev-a"), "approved||1");
  EXPECT_EQ(stored("rev-b"), "approved||1");
  // An empty reason adds no opinion entry, so the two lines from add_delivery are all there is.
  for (const Json& card : ok(list())) EXPECT_EQ(card["evidence"].size(), 2u) << card;
}

// Adds two known sessions to the inbox, one whose workspace is this project and one whose
// workspace is another folder, so that ownership can be tested.
class Feedback : public Inbox {
 protected:
  void SetUp() override {
    Inbox::SetUp();
    // The base SetUp has to run first, because the project path goes into the workspace address of
    // sess-1.
    test::RecordsHome::write_summaries(home_dir() / ".gemini" / "antigravity-cli",
                                       {{.id = "sess-1", .workspace_uris = Json::array({"file://" + project}).dump()},
                                        {.id = "sess-other",
                                         .workspace_uris = Json::array({"file://" + (tmp / "x").string()}).dump()}});
  }
  std::string feedback(const std::string& session, const std::string& text) {
    return call("review_feedback", {{"projectPath", project}, {"sessionId", session}, {"text", text}});
  }
};

TEST_F(Feedback, RefusalsStoreNothing) {
  // Ownership is checked before the text: the last case also has a text that looks sensitive, yet
  // the answer is about the session.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sess-other", "按钮错位"},
      {"sess.1", "按钮错位"},
      {"missing", "token 泄露"},
  };
  for (const auto& [session, text] : cases)
    EXPECT_EQ(feedback(session, text), "error 无法确认会话归属当前项目") << session;
  // For a session of the project the text itself is checked. A file path and a web address count
  // as sensitive, text of nothing but white space counts as empty, and 2001 characters are one too
  // many.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"在 /home/u 下出错", "error 反馈可能包含敏感信息，请删去后再保存"},
      {"见 https://example", "error 反馈可能包含敏感信息，请删去后再保存"},
      {" \n\t\u3000", "error 请输入会话反馈"},
      {"", "error 请输入会话反馈"},
      {repeat("字", 2001), "error 审核文本最多 2000 字"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(feedback("sess-1", text), expected) << text;
  // Counts the whole table, so an episode stored under a different key would be noticed as well.
  EXPECT_EQ(episodes(), 0);
}

TEST_F(Feedback, StoresAnEpisodeWithItsCard) {
  ASSERT_EQ(feedback("sess-1", "  登录页按钮错位\n  "), "ok null");
  const Json cards = ok(list());
  ASSERT_EQ(cards.size(), 1u);
  // The id is generated, so it is read from the answer and put into the expected card below.
  const std::string id = cards[0]["id"];
  EXPECT_EQ(id.size(), 36u);
  // In the 36 character form of a UUID, index 14 holds the version digit; 4 marks a random one.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(cards[0], (Json{{"id", id},
                            {"title", "会话反馈"},
                            {"summary", "登录页按钮错位"},
                            {"status", "pending"},
                            {"evidence", {"用户标记"}},
                            {"sessionId", "sess-1"}}));
  {
    auto db = open_store().value();
    // Reads what the card does not show: the source, the stage and the missing task. Without a
    // task, feedback never gives way to a newer card.
    auto row =
        db.prepare("SELECT source || '|' || stage || '|' || feedback || '|' || (task_id IS NULL) FROM episodes")
            .value();
    ASSERT_EQ(row.step().value(), core::sqlite::Statement::Step::row);
    EXPECT_EQ(row.column_text(0).value(), "session|feedback|登录页按钮错位|1");
  }

  // After trimming this is the same text as before. Duplicates are not merged: each call stores
  // its own episode with a new id.
  ASSERT_EQ(feedback("sess-1", "登录页按钮错位"), "ok null");
  const Json both = ok(list());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0]["id"], both[1]["id"]);
}

// Points the settings at a fake server on this machine, so a test can set the model's answer and
// read back what was sent.
class Summary : public Inbox {
 protected:
  void SetUp() override {
    Inbox::SetUp();
    // The base address ends in a slash here, and the request still arrives at
    // /v1/chat/completions, as a test below checks.
    gateway("http://localhost:" + std::to_string(server.port()) + "/");
  }
  void gateway(const std::string& base, bool enabled = true) {
    state->with_config([&](app::Config& c) {
      c.settings.tarvik.enabled = enabled;
      c.settings.tarvik.baseUrl = base;
      c.settings.tarvik.model = "m1";
      return 0;
    });
  }
  std::string summarize(const std::string& id) {
    return call("review_summarize", {{"projectPath", project}, {"id", id}});
  }
  void answer(const std::string& summary) {
    // The model's reply is itself JSON, so the summary is wrapped twice: first as the text of the
    // message, then inside the response around it.
    const std::string content = json::dump_compact(Json{{"summary", summary}});
    server.route("POST /v1/chat/completions",
                 test::json_response(200, json::dump_compact(Json{
                                              {"choices",
                                               {{{"finish_reason", "stop"},
                                                 {"message", {{"role", "assistant"}, {"content", content}}}}}}})));
  }
  // The material of the last request: its user message.
  std::string material() {
    const auto requests = server.requests();
    // Returns a readable text where there is no request to take the last one from, so the
    // comparison fails with a clear message.
    if (requests.empty()) return "no request";
    return Json::parse(requests.back().body)["messages"][1]["content"];
  }
  test::FakeHttpServer server;
};

TEST_F(Summary, MaterialLeavesOutTaskAndCommitLines) {
  // The blanks around the answer show that the summary is trimmed before it is returned.
  answer(" 目标完成，无风险 ");
  add("rev-a", {"任务 t1", "阶段 completed", "本地提交 abc123", "验收 2/2 通过", "配置 a=b", "任务说明"},
      EpisodeOrigin{"t1", "completed"});
  ASSERT_EQ(decide("rev-a", "rejected", "请补充测试"), "ok null");
  EXPECT_EQ(summarize("rev-a"), "ok \"目标完成，无风险\"");
  // The title and summary come first, then the evidence, and the opinion last. The task and commit
  // lines are gone and "配置 a=b" is replaced as a whole line. "任务说明" stays although it starts with
  // the same two characters, because it is not a task line.
  EXPECT_EQ(material(), "标题 rev-a\n摘要\n阶段 completed\n验收 2/2 通过\n[已脱敏]\n任务说明\n审核意见 · 请补充测试");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions");

  // Only task and commit lines as evidence, and a summary the guard replaced.
  add("rev-b", {"任务 t2", "本地提交 def"}, EpisodeOrigin{"t2", "ready"}, std::nullopt, "", std::string(kRedacted));
  EXPECT_EQ(summarize("rev-b"), "ok \"目标完成，无风险\"");
  // The dropped lines leave no empty lines behind, and the marker that was already in the summary
  // is passed on unchanged.
  EXPECT_EQ(material(), "标题 rev-b\n[已脱敏]");

  // A label whose value is on the next line: both are replaced.
  add("rev-c", {"验收失败", "password:", "hunter2", "完毕"}, EpisodeOrigin{"t3", "ready"});
  EXPECT_EQ(summarize("rev-c"), "ok \"目标完成，无风险\"");
  // Each of the two lines gets its own marker, and the lines before and after them are kept.
  EXPECT_EQ(material(), "标题 rev-c\n摘要\n验收失败\n[已脱敏]\n[已脱敏]\n完毕");
}

TEST_F(Summary, RefusalsBeforeTheGateway) {
  add_delivery("rev-a");
  add("rev-long", {}, EpisodeOrigin{"t-long", "ready"}, std::nullopt, "", repeat("字", 2001));
  // Six lines of 2000 characters each: no line is over the text limit, but 12000 characters
  // together are too much for one request.
  add("rev-big", std::vector<std::string>(6, repeat("字", 2000)), EpisodeOrigin{"t-big", "ready"});
  add("rev-mine", {}, std::nullopt, std::nullopt, std::string(64, 'f'));
  struct Case {
    std::string id, base;
    bool enabled;
    std::string expected;
  };
  const std::string local = server.url();
  // The address must be plain HTTP to this machine with a port and without a path; the last four
  // cases each break one of these. A card of another project gets the same answer as a missing
  // one, so the message does not reveal that it exists.
  const std::vector<Case> cases = {
      {"missing", local, true, "error 审核卡不存在或不属于当前项目"},
      {"rev-mine", local, true, "error 审核卡不存在或不属于当前项目"},
      {"rev-long", local, true, "error 审核文本最多 2000 字"},
      {"rev-a", local, false, "error 未启用 Tarvik"},
      {"rev-big", local, true, "error 摘要材料为空、过长或含空字符"},
      {"rev-a", "https://127.0.0.1:" + std::to_string(server.port()), true, "error 仅支持本机 Tarvik HTTP 地址和明确端口"},
      {"rev-a", local + "/v1", true, "error 仅支持本机 Tarvik HTTP 地址和明确端口"},
      {"rev-a", "http://127.0.0.1", true, "error 仅支持本机 Tarvik HTTP 地址和明确端口"},
      {"rev-a", "http://example.com:" + std::to_string(server.port()), true,
       "error 仅支持本机 Tarvik HTTP 地址和明确端口"},
  };
  for (const auto& c : cases) {
    gateway(c.base, c.enabled);
    EXPECT_EQ(summarize(c.id), c.expected) << c.id << " " << c.base;
  }
  // Checked after all the cases: not one of the refusals sent a request first.
  EXPECT_EQ(server.request_count(), 0u);

  // An app that was never set up, so the function is called directly and not through the command
  // table.
  app::App bare;
  EXPECT_EQ(review_summarize(bare, project, "rev-a").error(), "应用尚未就绪");
}

TEST_F(Summary, GatewayFailuresReachTheCaller) {
  add_delivery("rev-a");
  // The card is valid and undecided, so only the gateway's answer can cause the errors. A failed
  // status and a successful reply without choices lead to different messages.
  server.route("POST /v1/chat/completions", test::respond(500));
  EXPECT_EQ(summarize("rev-a"), "error Tarvik 请求失败或超时");
  server.route("POST /v1/chat/completions", test::json_response(200, R"({"choices":[]})"));
  EXPECT_EQ(summarize("rev-a"), "error Tarvik 摘要响应格式无效");
}

}  // namespace
}  // namespace kovra::review

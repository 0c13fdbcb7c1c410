// The delivery bridge over real HTTP on 127.0.0.1: the real status server
// with the bridge wired as start-up wires it, a registered project that is a
// real repository, and the panel's commands beside it.
#include "delivery/bridge.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>

#include "agent_state.hpp"
#include "delivery/start.hpp"
#include "delivery_app.hpp"
#include "hooks/server.hpp"
#include "hooks/services.hpp"
#include "shell/fake_desktop.hpp"
#include "status/status_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace kovra::delivery {
namespace {

using json::Json;

// One text for an unknown tab, a wrong token and a missing one, so the answer does not tell which
// of them was at fault.
constexpr std::string_view kUnknown = "该终端未登记或令牌无效";

// Runs the status server in the test process and talks to it over sockets, while the panel's
// commands go through call(). Tabs t1 and t2 belong to the project with the in-session switch on;
// tab off belongs to one without it. Requests are handled on other threads, hence the two mutexes.
class Bridge : public test_support::DeliveryApp {
 protected:
  // The base set-up comes first because the rest builds on its state. The bridge route is
  // registered before the server starts, so no request can arrive ahead of it.
  void SetUp() override {
    DeliveryApp::SetUp();
    // Links in the temporary path are resolved, so this path compares equal to other canonical
    // paths.
    other = std::filesystem::canonical(repo_with_commit(tmp / "other"));
    state->with_config([&](app::Config& c) {
      c.projects[0].deliveryInSession = true;
      c.projects.push_back({other.string(), "other", std::nullopt, false});
    });
    engineering::register_tab(*engineering, "t1", source, "tok1");
    engineering::register_tab(*engineering, "t2", source, "tok2");
    engineering::register_tab(*engineering, "off", other, "tok-off");
    // Current session generation of each tab. Tests change an entry to play a restart of the
    // terminal.
    live = {{"t1", 7}, {"t2", 8}, {"off", 1}};
    // Stands in for the real terminals. A session is live when its tab is listed with exactly this
    // generation; generation 0 is never live. The lock is needed because the server's threads ask
    // while a test may be changing the map.
    deliveries->session_live = [this](const std::string& tab, std::uint64_t gen) {
      std::lock_guard lock(live_mu);
      auto it = live.find(tab);
      return gen != 0 && it != live.end() && it->second == gen;
    };
    agents = &app.manage(std::make_unique<agent_state::AgentStateStore>());
    app.set_desktop(&desktop);
    app.set_event_sink([this](std::string message) {
      std::lock_guard lock(events_mu);
      events.push_back(std::move(message));
      return Status{};
    });
    // The app owns the services and the agent store; the fixture keeps only borrowed pointers to
    // them.
    services = &app.manage(std::make_unique<hooks::StatusServices>());
    serve_bridge_route(app, *services);
    server = std::make_unique<test::BridgeStatusServer>();
    server->start(app);
  }
  // The server goes first, so that it is gone before the base class takes down the state its
  // requests use.
  void TearDown() override {
    server.reset();
    DeliveryApp::TearDown();
  }

  uint16_t port() const { return server->port(); }

  // An empty token leaves the header out entirely instead of sending it empty. The target is sent
  // as given, which lets tests write odd queries.
  std::optional<test::HttpReply> send(std::string_view target, std::string_view body, std::string_view token,
                                      std::string_view method = "POST") {
    const std::string headers = token.empty() ? std::string() : fmt::format("X-KOVRA-Hook-Token: {}\r\n", token);
    return test::http_raw(port(), test::request_text(port(), method, target, body, headers));
  }
  // A request of tab t1 in its live session.
  std::optional<test::HttpReply> as_t1(const Json& body) {
    return send("/kovra-delivery?tab=t1&gen=7", body.dump(), "tok1");
  }
  // Parsing runs without exceptions: a missing reply gives null and a malformed body a discarded
  // value, so the caller's comparison fails instead of the test throwing.
  static Json body_of(const std::optional<test::HttpReply>& reply) {
    return reply ? Json::parse(reply->body, nullptr, false) : Json();
  }
  // Copies the payloads out under the lock, in order of arrival, so callers can compare them
  // without holding it.
  std::vector<Json> events_named(std::string_view name) {
    std::lock_guard lock(events_mu);
    std::vector<Json> out;
    for (const auto& e : events) {
      Json m = Json::parse(e);
      if (m["event"] == name) out.push_back(m["payload"]);
    }
    return out;
  }
  // Asks through the panel's command, so it returns what a user would be shown, oldest first;
  // stale proposals are left out.
  std::vector<std::string> proposal_ids() {
    std::vector<std::string> out;
    for (const auto& p : ok(call("delivery_proposals", {{"projectPath", source.string()}})))
      out.push_back(p["id"].get<std::string>());
    return out;
  }
  // Puts a task straight into the store without going through a proposal. Goal and detail are what
  // the tests look at; scope and command are filler.
  void store_task(const std::string& id, const std::string& goal, const std::string& detail) {
    Request request;
    request.goal = goal;
    request.scope = {"src/"};
    request.commands = {{"true"}};
    Record r = new_task(id, source.string(), source.string(), base, request, false);
    r.task.detail = detail;
    test_support::insert_task(r, "key-" + id);
  }

  Path other;
  // Guards live, which the server's threads read. Take it for any change once the server runs.
  std::mutex live_mu;
  std::map<std::string, std::uint64_t> live;
  agent_state::AgentStateStore* agents = nullptr;
  test::FakeDesktop desktop;
  hooks::StatusServices* services = nullptr;
  // Guards events, which the event sink appends to.
  std::mutex events_mu;
  std::vector<std::string> events;
  std::unique_ptr<test::BridgeStatusServer> server;
};

// A valid proposal that tests send as it is. The commands are built with Json::array because a
// braced list of string pairs would become an object, {"git": "status"}, instead of a nested
// array.
const Json kPropose = {{"action", "propose"},
                       {"goal", "改进缓存\n细节"},
                       {"scope", {"src/"}},
                       {"commands", Json::array({Json::array({"git", "status"})})},
                       {"acceptance", {"命中时不再读盘"}}};

// The cases also fix the order of the checks: identity (401), generation (409), project switch
// (403), size (413), JSON and action (400), then the fields. An oversized body from an unknown tab
// therefore gets 401, and an old generation with an empty object gets 409.
TEST_F(Bridge, EveryRefusalHasItsStatusAndText) {
  // The status request is 19 characters long, so the padding brings it to exactly the limit.
  // Trailing spaces are valid in JSON, so this body is accepted and one more space makes it too
  // large.
  const std::string big_status = R"({"action":"status"})" + std::string(kBridgeBodyLimit - 19, ' ');
  ASSERT_EQ(big_status.size(), kBridgeBodyLimit);
  const std::string t1 = "/kovra-delivery?tab=t1&gen=7";
  struct Case {
    std::string name, target, token, body;
    int status;
    std::string error;  // empty: a 200 answer
  } cases[] = {
      {"unknown tab", "/kovra-delivery?tab=zz&gen=7", "tok1", R"({"action":"status"})", 401, std::string(kUnknown)},
      {"wrong token", t1, "tok2", R"({"action":"status"})", 401, std::string(kUnknown)},
      {"no token", t1, "", R"({"action":"status"})", 401, std::string(kUnknown)},
      {"token prefix", t1, "tok", R"({"action":"status"})", 401, std::string(kUnknown)},
      {"oversized body of an unknown tab", "/kovra-delivery?tab=zz&gen=7", "tok1", big_status + " ", 401,
       std::string(kUnknown)},
      {"escaped tab id is not decoded", "/kovra-delivery?tab=t%31&gen=7", "tok1", "{}", 401, std::string(kUnknown)},
      {"older generation", "/kovra-delivery?tab=t1&gen=6", "tok1", "{}", 409, "终端会话已结束或已被替换"},
      {"no generation", "/kovra-delivery?tab=t1", "tok1", "{}", 409, "终端会话已结束或已被替换"},
      {"letters in the generation", "/kovra-delivery?tab=t1&gen=7a", "tok1", "{}", 409, "终端会话已结束或已被替换"},
      {"switch off for the project", "/kovra-delivery?tab=off&gen=1", "tok-off", R"({"action":"status"})", 403,
       "此项目没有启用会话内自动任务，请在 KOVRA 自动任务面板中开启"},
      {"body of 65537 bytes", t1, "tok1", big_status + " ", 413, "请求体过大"},
      {"body of 65536 bytes", "/kovra-delivery?gen=+7&tab=t1", "tok1", big_status, 200, ""},
      {"not JSON", t1, "tok1", "action=status", 400, "请求体不是有效 JSON"},
      {"capital action", t1, "tok1", R"({"action":"Status"})", 400, "未知操作"},
      {"numeric action", t1, "tok1", R"({"action":1})", 400, "未知操作"},
      {"empty object", t1, "tok1", "{}", 400, "未知操作"},
      {"array", t1, "tok1", R"(["status"])", 400, "未知操作"},
      {"propose without commands", t1, "tok1", R"({"action":"propose","goal":"g"})", 422,
       "commands 必须是参数数组的数组"},
      {"command list not nested", t1, "tok1", R"({"action":"propose","commands":["git"]})", 422,
       "commands 必须是参数数组的数组"},
      {"numeric argument", t1, "tok1", R"({"action":"propose","commands":[["git",2]]})", 422, "命令参数必须是字符串"},
      {"scope as one text", t1, "tok1", R"({"action":"propose","scope":"src/","commands":[["git"]]})", 422,
       "scope 必须是字符串数组"},
      {"acceptance with a number", t1, "tok1", R"({"action":"propose","commands":[["git"]],"acceptance":[1]})", 422,
       "acceptance 必须是字符串数组"},
      {"invalid request", t1, "tok1",
       R"({"action":"propose","goal":"g","scope":["src/"],"commands":[["git"]],"codingModel":"x","acceptance":[""]})",
       422, "验收条目最多 50 条，每条不超过 2048 字符且不能为空"},
      {"blank goal", t1, "tok1", R"({"action":"propose","goal":" ","scope":["src/"],"commands":[["git"]]})", 422,
       "请核对任务目标、允许改动路径和验收命令"},
      {"cancel of an unknown task", t1, "tok1", R"({"action":"cancel","taskId":"nope"})", 404,
       "该项目最近没有这个任务"},
  };
  // The accepted case also swaps the query parameters and writes the generation as +7, showing
  // that neither matters.
  for (const auto& c : cases) {
    auto reply = send(c.target, c.body, c.token);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_NE(reply->head.find("Content-Type: application/json"), std::string::npos) << c.name;
    if (!c.error.empty()) {
      // Compares the whole body, so an extra field beside the error would fail too.
      EXPECT_EQ(reply->body, Json({{"error", c.error}}).dump()) << c.name;
    }
  }
  // None of the refused proposals may leave an entry in the panel or raise an event.
  EXPECT_TRUE(ok(call("delivery_proposals", {{"projectPath", source.string()}})).empty());
  EXPECT_TRUE(events_named("delivery-proposal").empty());
}

// The requests carry a valid tab, generation and token, so the method or the Host header alone
// causes the refusal.
TEST_F(Bridge, OnlyPostFromOurOwnAddressReachesIt) {
  for (std::string_view method : {"GET", "PUT", "OPTIONS"}) {
    auto reply = send("/kovra-delivery?tab=t1&gen=7", R"({"action":"status"})", "tok1", method);
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 405) << method;
    EXPECT_NE(reply->head.find("Allow: POST"), std::string::npos) << method;
    EXPECT_EQ(body_of(reply)["error"], "只接受 POST 请求") << method;
  }
  const std::string body = R"({"action":"status"})";
  // Even localhost with the right port is refused: the header must name the server's own address.
  // A web page whose host name resolves to this machine would send its own name here.
  for (std::string host : {std::string("localhost:") + std::to_string(port()), std::string("evil.example")}) {
    const std::string raw = fmt::format(
        "POST /kovra-delivery?tab=t1&gen=7 HTTP/1.1\r\nHost: {}\r\nX-KOVRA-Hook-Token: tok1\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        host, body.size(), body);
    auto reply = test::http_raw(port(), raw);
    ASSERT_TRUE(reply) << host;
    EXPECT_EQ(reply->status, 403) << host;
    EXPECT_EQ(body_of(reply)["error"], "请求的 Host 不是本机状态服务器地址，已拒绝") << host;
  }
}

TEST_F(Bridge, ProposalIsListedGoesStaleAfterACommitAndIsDismissed) {
  // Set before proposing, since the listed proposal is expected to carry the model of its session.
  agents->set_tab_model("t1", "Tarvik Pro");
  auto reply = as_t1(kPropose);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json answer = body_of(reply);
  const std::string id = answer["proposalId"];
  // The length and the 4 are those of a version 4 UUID in text form: groups of 8 and 4 digits with
  // their dashes take up indexes 0 to 13, so the version digit is at 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(answer.dump(), Json({{"proposalId", id},
                                 {"status", "pending_confirmation"},
                                 {"message", "提议已提交，等待用户在 KOVRA 自动任务面板确认。你不能自行启动，请告知用户去确认。"},
                                 {"validForMinutes", 30}})
                               .dump());
  // The event carries only the project and the id; the content is fetched through
  // delivery_proposals.
  EXPECT_EQ(events_named("delivery-proposal"),
            std::vector<Json>({Json{{"projectPath", source.string()}, {"proposalId", id}}}));

  const Json listed = ok(call("delivery_proposals", {{"projectPath", source.string()}}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["goal"], "改进缓存\n细节");
  EXPECT_EQ(listed[0]["sourcePath"], source.string());
  EXPECT_EQ(listed[0]["commands"], Json::array({Json::array({"git", "status"})}));
  EXPECT_EQ(listed[0]["acceptance"], Json({"命中时不再读盘"}));
  EXPECT_EQ(listed[0]["sessionModel"], "Tarvik Pro");
  // The commit the proposal was made against. Once the folder's head moves on, the proposal no
  // longer counts.
  EXPECT_EQ(listed[0]["base"], base);
  EXPECT_EQ(body_of(as_t1({{"action", "status"}}))["pendingProposals"], 1);

  // A commit in the work folder makes it stale.
  test::write_file(source / "src" / "b.txt", "two\n");
  // The new commit must take the proposal out of both the panel's list and the count the session
  // is told.
  commit_all(source, "third");
  EXPECT_TRUE(proposal_ids().empty());
  EXPECT_EQ(body_of(as_t1({{"action", "status"}}))["pendingProposals"], 0);

  // A fresh one is dismissed from the panel.
  const std::string second = body_of(as_t1(kPropose))["proposalId"];
  EXPECT_EQ(proposal_ids(), std::vector<std::string>{second});
  EXPECT_EQ(call("delivery_proposal_dismiss", {{"id", second}}), "ok null");
  EXPECT_TRUE(proposal_ids().empty());
}

// A terminal may run in a linked worktree that is not itself a registered project. The proposal is
// then listed under the main project, while its source folder and base are those of the worktree.
TEST_F(Bridge, LinkedWorktreeProposesForItsMainProject) {
  const Path worktree = tmp / "wt";
  git(source, {"worktree", "add", "-q", "-b", "side", worktree.string()});
  // Resolved only after git has made the folder, because canonical fails on a path that does not
  // exist.
  const Path canonical = std::filesystem::canonical(worktree);
  engineering::register_tab(*engineering, "w1", canonical, "tok-w");
  {
    std::lock_guard lock(live_mu);
    live["w1"] = 2;
  }
  auto reply = send("/kovra-delivery?tab=w1&gen=2", kPropose.dump(), "tok-w");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json listed = ok(call("delivery_proposals", {{"projectPath", source.string()}}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["projectPath"], source.string());
  EXPECT_EQ(listed[0]["sourcePath"], canonical.string());
  EXPECT_EQ(listed[0]["base"], head(canonical));
}

// A model name that is too long or holds a control character is replaced by null; the proposal
// itself is still accepted. The limit is 128: that many characters are kept, 129 are not. The last
// case is U+0085, a control character that takes two bytes in UTF-8.
TEST_F(Bridge, SessionModelIsKeptOnlyWhenShortAndPrintable) {
  struct Case {
    std::string model;
    Json expected;
  } cases[] = {
      {"Tarvik Pro", "Tarvik Pro"},
      {std::string(128, 'm'), std::string(128, 'm')},
      {std::string(129, 'm'), nullptr},
      {"Tarvik\tPro", nullptr},
      {"Tarvik\xC2\x85Pro", nullptr},
  };
  for (const auto& c : cases) {
    agents->set_tab_model("t1", c.model);
    ASSERT_EQ(as_t1(kPropose)->status, 200) << c.model;
    const Json listed = ok(call("delivery_proposals", {{"projectPath", source.string()}}));
    // Stays at one across the rounds because a tab's new proposal replaces its previous one.
    ASSERT_EQ(listed.size(), 1u) << c.model;
    EXPECT_EQ(listed[0]["sessionModel"], c.expected) << c.model;
  }
}

TEST_F(Bridge, ProposalBelongsToTheSessionGenerationThatMadeIt) {
  const std::string id = body_of(as_t1(kPropose))["proposalId"];
  // The same tab restarted: its new session may not confirm the old proposal.
  {
    std::lock_guard lock(live_mu);
    // The tab keeps its name and token and only the generation moves from 7 to 9, so the tab id
    // alone cannot keep the proposal valid.
    live["t1"] = 9;
  }
  // The project, source folder and base match the proposal, which leaves the ended session as the
  // reason for the refusal.
  EXPECT_EQ(call("auto_delivery_start", {{"projectPath", source.string()},
                                         {"sourcePath", source.string()},
                                         {"request", {{"goal", "改进缓存"}, {"scope", {"src/"}},
                                                      {"commands", Json::array({Json::array({"git", "status"})})}, {"autoCommit", true}}},
                                         {"expectedBase", base},
                                         {"proposalId", id},
                                         {"ackFlags", Json::array()}}),
            "error 提议所在的会话已结束，请让 agy 重新提议");
  // The proposal is gone from the list as well, so the panel does not go on offering it.
  EXPECT_TRUE(proposal_ids().empty());
  EXPECT_EQ(body_of(send("/kovra-delivery?tab=t1&gen=7", R"({"action":"status"})", "tok1"))["error"],
            "终端会话已结束或已被替换");
}

// Three limits at work: a tab's second proposal replaces its first, a project holds eight, and
// desktop notices are held back when proposals follow closely.
TEST_F(Bridge, OneProposalPerTabEightPerProjectOneNoticePerMinute) {
  ASSERT_EQ(as_t1(kPropose)->status, 200);
  const std::string kept = body_of(as_t1(kPropose))["proposalId"];
  EXPECT_EQ(proposal_ids(), std::vector<std::string>{kept});
  // Only the desktop notice is held back. The panel gets an event for both proposals, or it would
  // go on showing the replaced one.
  EXPECT_EQ(events_named("delivery-proposal").size(), 2u);
  const std::vector<std::string> notices = desktop.take_notifications();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("source - 有待确认的自动任务"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("agy 提交了任务提议，请在 KOVRA 自动任务面板核对并确认"), std::string::npos);

  // Eight more tabs of the project: the oldest proposal goes.
  std::vector<std::string> ids = {kept};
  // With the one from t1 this makes nine proposals from nine tabs, one more than the project may
  // hold.
  for (int i = 0; i < 8; ++i) {
    const std::string tab = fmt::format("x{}", i), token = fmt::format("tok-x{}", i);
    engineering::register_tab(*engineering, tab, source, token);
    {
      std::lock_guard lock(live_mu);
      live[tab] = 3;
    }
    auto reply = send(fmt::format("/kovra-delivery?tab={}&gen=3", tab), kPropose.dump(), token);
    ASSERT_EQ(reply->status, 200) << reply->body;
    ids.push_back(body_of(reply)["proposalId"]);
  }
  // The first id, from t1, was pushed out; the other eight remain in the order they were made.
  EXPECT_EQ(proposal_ids(), std::vector<std::string>(ids.begin() + 1, ids.end()));
}

// Of six stored tasks the status shows the newest five, task5 down to task1. Cancelling is bound
// to that same list, so task0 cannot be reached although it is running.
TEST_F(Bridge, StatusListsFiveRecentTasksAndCancelReachesOnlyRunningOnes) {
  // Goal and detail have a second line after CR LF; the status must show the first line only,
  // without the CR.
  for (int i = 0; i < 6; ++i) store_task(fmt::format("task{}", i), fmt::format("目标 {}\r\n第二行", i), "详情\r\n更多");
  // Claiming marks a task as running and yields the flag that a cancel sets. One claimed task is
  // inside the recent five and one outside.
  auto older = claim_running(*deliveries, "task0");
  auto recent = claim_running(*deliveries, "task5");
  ASSERT_TRUE(older && recent);

  const Json status = body_of(as_t1({{"action", "status"}}));
  ASSERT_EQ(status["recentTasks"].size(), 5u);
  EXPECT_EQ(status["recentTasks"][0].dump(),
            Json({{"taskId", "task5"}, {"stage", "queued"}, {"detail", "详情"}, {"goal", "目标 5"}, {"commit", nullptr}})
                .dump());
  EXPECT_EQ(status["recentTasks"][4]["taskId"], "task1");
  EXPECT_EQ(status["pendingProposals"], 0);

  struct Case {
    std::string id;
    int status;
    std::string answer;
  } cases[] = {
      {"task0", 404, R"({"error":"该项目最近没有这个任务"})"},
      {"task3", 409, R"({"error":"此任务当前未运行"})"},
      {"task5", 200, R"({"status":"canceling"})"},
  };
  for (const auto& c : cases) {
    auto reply = as_t1({{"action", "cancel"}, {"taskId", c.id}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.id;
    EXPECT_EQ(reply->body, c.answer) << c.id;
  }
  // The flags show the effect behind the answers: the cancel reached task5 and left task0
  // untouched.
  EXPECT_TRUE((*recent)->load());
  EXPECT_FALSE((*older)->load());
  release_running(*deliveries, "task0");
  release_running(*deliveries, "task5");
}

// Two limits are told apart: two requests in work per session and eight in all. Requests are held
// inside the handler, so the counts stay still while further ones are tried.
TEST_F(Bridge, NinthRequestInWorkIsRefusedAndEachSessionHoldsItsShare) {
  // Four live sessions of the project; the first two of each are held in work.
  for (int i = 3; i <= 5; ++i) {
    engineering::register_tab(*engineering, fmt::format("t{}", i), source, fmt::format("tok{}", i));
    std::lock_guard lock(live_mu);
    live[fmt::format("t{}", i)] = 9;
  }
  const auto as_tab = [&](int tab, const Json& body) {
    // Tabs 1 and 2 have the generations given in SetUp; those added above have 9.
    const std::uint64_t gen = tab == 1 ? 7 : tab == 2 ? 8 : 9;
    return send(fmt::format("/kovra-delivery?tab=t{}&gen={}", tab, gen), body.dump(), fmt::format("tok{}", tab));
  };
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Wraps the real handler behind a gate. A request that gets here has passed admission and keeps
  // its slot until the gate opens; then it runs as usual.
  services->delivery_bridge = [&](platform::loopback_http::Exchange& ex, const std::string& tab,
                                  const std::string& token, std::uint64_t gen) {
    {
      std::unique_lock lock(mu);
      // The predicate covers a wake-up without cause and a request that arrives after the gate was
      // opened.
      cv.wait(lock, [&] { return open; });
    }
    delivery_bridge_request(app, ex, tab, token, gen);
  };
  const Json status = {{"action", "status"}};
  std::vector<std::future<std::optional<test::HttpReply>>> held;
  // Sends one request from its own thread and waits until it is counted, for up to 3000 * 10 ms =
  // 30 s. Going one at a time makes before + 1 exact.
  const auto hold = [&](int tab) {
    const unsigned before = services->delivery_bridge_in_flight.load();
    // The tab number is copied because the thread outlives this call's parameter.
    held.push_back(std::async(std::launch::async, [&, tab] { return as_tab(tab, status); }));
    for (int i = 0; i < 3000 && services->delivery_bridge_in_flight.load() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(services->delivery_bridge_in_flight.load(), before + 1);
  };
  for (int tab = 1; tab <= 2; ++tab) {
    hold(tab);
    hold(tab);
  }
  // A session past its share is refused while slots are free.
  auto past_share = as_tab(1, status);
  ASSERT_TRUE(past_share);
  // Four of the eight slots are taken here, so it is the two held by t1 that cause the refusal.
  EXPECT_EQ(past_share->status, 429);
  EXPECT_EQ(past_share->body, R"({"error":"请求过多，请稍后重试"})");
  for (int tab = 3; tab <= 4; ++tab) {
    hold(tab);
    hold(tab);
  }
  ASSERT_EQ(services->delivery_bridge_in_flight.load(), 8u);

  // All eight in work: a session holding none is refused too.
  auto refused = as_tab(5, status);
  ASSERT_TRUE(refused);
  // t5 holds nothing, so this refusal comes from the total. The text is the same as for the other
  // limit.
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, R"({"error":"请求过多，请稍后重试"})");
  auto unknown = send("/kovra-delivery?tab=zz&gen=1", "{}", "x");
  ASSERT_TRUE(unknown);
  // Identity is checked before the slots, so a stranger gets 401 even when all are taken, and the
  // count stays at eight.
  EXPECT_EQ(unknown->status, 401);
  EXPECT_EQ(services->delivery_bridge_in_flight.load(), 8u);

  {
    std::lock_guard lock(mu);
    // Changed under the mutex so that no waiting request can check the flag and then miss the
    // wake-up.
    open = true;
  }
  cv.notify_all();
  for (auto& f : held) {
    auto reply = f.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  // A client may have its reply before the server has given the slot back, so wait for zero before
  // asking again.
  for (int i = 0; i < 3000 && services->delivery_bridge_in_flight.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(as_t1(status)->status, 200);
}

TEST_F(Bridge, SlowBodyHitsTheReadLimitAndIsNotActedOn) {
  // Each client sends a head and the start of a body that never ends.
  struct Case {
    std::string name;
    std::string part;
    size_t declared;
    std::string answer;
  } cases[] = {
      // What arrived is a whole JSON object, yet it is not what was declared.
      {"whole object, more declared", kPropose.dump(), kPropose.dump().size() + 100,
       R"({"error":"请求体不是有效 JSON"})"},
      {"declared beyond the limit", R"({"action":"status")", kBridgeBodyLimit + 1, R"({"error":"请求体过大"})"},
  };
  std::vector<int> fds;
  // Both connections are opened before either is read, so their waits for the read limit overlap
  // instead of adding up.
  for (const auto& c : cases) {
    const std::string sent = fmt::format(
        "POST /kovra-delivery?tab=t1&gen=7 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KOVRA-Hook-Token: tok1\r\n"
        "Content-Length: {}\r\n\r\n{}",
        port(), c.declared, c.part);
    const int fd = test::connect_loopback(port());
    ASSERT_GE(fd, 0) << c.name;
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
    // that would end the test program.
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size())) << c.name;
    fds.push_back(fd);
  }

  // Others are served meanwhile.
  EXPECT_EQ(send("/kovra-delivery?tab=t2&gen=8", R"({"action":"status"})", "tok2")->status, 200);

  for (size_t i = 0; i < fds.size(); ++i) {
    // Limits each recv to 60 seconds, so a server that never answers makes the test fail instead
    // of hang.
    timeval wait{60, 0};
    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    char buf[4096];
    // Reads until the server closes the connection. An interrupted call is repeated; a timeout or
    // another error ends the loop, and the check below judges what arrived.
    for (;;) {
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(fds[i]);
    // The blank line that ends the head is part of the comparison, so the body must be exactly
    // this answer.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + cases[i].answer)) << cases[i].name << ": " << answer;
  }
  // The first client's bytes formed a complete, valid proposal, yet nothing may be stored from a
  // body that was cut short.
  EXPECT_TRUE(proposal_ids().empty());
}

}  // namespace
}  // namespace kovra::delivery

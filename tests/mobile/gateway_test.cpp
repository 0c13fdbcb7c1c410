// The LAN gateway against real sockets on 127.0.0.1: the page, the upgrade
// table, hello, pings, publications, two phones, a live terminal, and the
// port freed when the gateway is switched off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/base64.hpp"
#include "gateway_fixture.hpp"
#include "mobile/creds.hpp"
#include "mobile/window.hpp"
#include "platform/tcp.hpp"
#include "platform/ws_client.hpp"
#include "pty/phone.hpp"

namespace kovra::test {

namespace {

using nlohmann::json;

constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n";

std::string page_of(std::string_view body) {
  return fmt::format(fmt::runtime(kHead), body.size()) + std::string(body);
}

std::string upgrade_request(std::string_view path, std::string_view extra = {}) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
      path, extra);
}

std::vector<std::string> types(const json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.value("type", std::string("?")));
  return out;
}

// The `mobile-inbound` payloads the window received, in order.
std::vector<json> inbound(EventLog& log) {
  std::lock_guard lock(log.mu);
  std::vector<json> out;
  for (const auto& e : log.other)
    if (e["event"] == "mobile-inbound") out.push_back(json::parse(e["payload"].dump()));
  return out;
}

TEST_F(GatewayTest, ThePageForEveryPlainRequest) {
  start_gateway();
  for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD /other HTTP/1.1\r\n\r\n",
                              "POST /a/b HTTP/1.1\r\nContent-Length: 0\r\n\r\n"})
    EXPECT_EQ(exchange(port, request), page_of("<html>embedded page</html>")) << request;

  // A page in the data folder is served as it is, read anew for each request.
  std::filesystem::create_directories(dir / "data");
  { std::ofstream(dir / "data" / "mobile.html", std::ios::binary) << "own\0page"; }
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), page_of("own"));
  { std::ofstream(dir / "data" / "mobile.html", std::ios::trunc); }
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), page_of(""));
  std::filesystem::remove(dir / "data" / "mobile.html");
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), page_of("<html>embedded page</html>"));
}

TEST_F(GatewayTest, TheUpgradeTable) {
  start_gateway();
  struct Case {
    std::string name;
    std::string request;
    std::string answer_starts;
  };
  const std::string origin = "Origin: http://127.0.0.1\r\n";  // the Host of these requests
  const std::vector<Case> cases = {
      {"upgrade on the root", upgrade_request("/"), "HTTP/1.1 101 "},
      {"upgrade on any path", upgrade_request("/any/where?x=1"), "HTTP/1.1 101 "},
      {"header in capitals",
       "GET / HTTP/1.1\r\nHost: h\r\nUPGRADE: WEBSOCKET\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 101 "},
      {"no space after the colon gets the page", "GET / HTTP/1.1\r\nUpgrade:websocket\r\n\r\n", "HTTP/1.1 200 OK"},
      {"the page's own origin", upgrade_request("/", origin), "HTTP/1.1 101 "},
      {"another site's origin", upgrade_request("/", "Origin: http://evil.example\r\n"), "HTTP/1.1 403 "},
      {"upgrade text in the path, no handshake", "GET /upgrade:%20websocket HTTP/1.1\r\nupgrade: websocket\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    std::string answer = exchange(port, c.request, "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.answer_starts)) << c.name << ": " << answer.substr(0, 60);
    if (c.answer_starts == "HTTP/1.1 101 ") {
      EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << c.name;
    }
  }
}

TEST_F(GatewayTest, HelloPingAndTheRequestsBeforeIt) {
  start_gateway();
  const std::string t = token();
  auto out = run_phone(json::array({
      {{"open", "wrong"}, {"url", url()}},
      {{"send", "wrong"}, {"text", hello(t + " ")}},
      {{"closed", "wrong"}},
      {{"open", "case"}, {"url", url()}},
      {{"send", "case"}, {"text", hello(t.substr(0, t.size() - 1) + "X")}},
      {{"closed", "case"}},
      {{"open", "early"}, {"url", url()}},
      {{"send", "early"}, {"text", {{"type", "ping"}}}},
      {{"count", "early"}, {"n", 1}},
      {{"send", "early"}, {"text", "not json at all"}},
      {{"send", "early"}, {"text", {{"type", "list"}}}},
      {{"closed", "early"}},
      {{"open", "right"}, {"url", url("/some/path")}},
      {{"send", "right"}, {"text", hello(t)}},
      {{"count", "right"}, {"n", 3}},
      {{"send", "right"}, {"text", {{"type", "list"}}}},
      {{"count", "right"}, {"n", 5}},
      {{"send", "right"}, {"text", hello(t)}},
      {{"count", "right"}, {"n", 8}},
  }));
  const json auth_failed = {{"message", "鉴权失败"}, {"type", "error"}};
  EXPECT_EQ(out["received"]["wrong"], json::array({auth_failed}));
  EXPECT_EQ(out["received"]["case"], json::array({auth_failed}));
  EXPECT_EQ(out["received"]["early"], json::array({{{"type", "pong"}}, {{"message", "未鉴权"}, {"type", "error"}}}));
  const auto& right = out["received"]["right"];
  EXPECT_EQ(types(right),
            (std::vector<std::string>{"ok", "sessions", "queues", "sessions", "queues", "ok", "sessions", "queues"}));
  EXPECT_EQ(right[0], (json{{"type", "ok"}, {"what", "hello"}}));
  EXPECT_EQ(right[1], (json{{"engineering", json::object()},
                            {"fsEnabled", false},
                            {"projects", json::array({{{"name", "demo"}, {"path", "/work/demo"}}})},
                            {"tabs", json::array()},
                            {"type", "sessions"}}));
  EXPECT_EQ(right[2], (json{{"queues", json::object()}, {"type", "queues"}}));
  EXPECT_TRUE(out["closed"].contains("right") == false || out["closed"]["right"] != -1);
}

// A peer without the token cannot make the gateway read (and parse) a large
// message; a phone that said hello still sends large ones (images).
TEST_F(GatewayTest, LargeMessagesOnlyAfterHello) {
  start_gateway();
  const std::string large = json{{"type", "ping"}, {"pad", std::string(1 << 20, 'x')}}.dump();
  struct Case {
    const char* name;
    bool hello_first;
    bool answered;
  };
  for (const Case& c : {Case{"before hello", false, false}, Case{"after hello", true, true}}) {
    auto client = platform::WsClient::connect(*platform::parse_ws_url(url()), {});
    ASSERT_TRUE(client) << client.error();
    auto& phone = **client;
    if (c.hello_first) {
      phone.queue(false, hello(token()).dump());
      ASSERT_TRUE(phone.flush());
      for (int i = 0; i < 3; ++i) ASSERT_EQ(phone.read(20s).kind, platform::WsRead::Kind::Text) << c.name;
    }
    phone.queue(false, large);
    (void)phone.flush();  // the gateway may close before it has all of it
    bool pong = false, ended = false;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !pong && !ended && std::chrono::steady_clock::now() < until;) {
      auto r = phone.read(200ms);
      pong = r.kind == platform::WsRead::Kind::Text && json::parse(r.data)["type"] == "pong";
      ended = r.kind == platform::WsRead::Kind::Closed || r.kind == platform::WsRead::Kind::Failed;
    }
    EXPECT_EQ(pong, c.answered) << c.name;
    EXPECT_EQ(ended, !c.answered) << c.name;
  }
}

TEST_F(GatewayTest, PublicationsReachEveryPhoneThatSaidHello) {
  start_gateway();
  const std::string t = token();
  auto phones = phone(json::array({
      {{"open", "a"}, {"url", url()}},
      {{"open", "b"}, {"url", url()}},
      {{"open", "idle"}, {"url", url()}},
      {{"send", "a"}, {"text", hello(t)}},
      {{"send", "b"}, {"text", hello(t)}},
      {{"count", "a"}, {"n", 5}},
      {{"count", "b"}, {"n", 5}},
  }));
  ASSERT_TRUE(wait_connections(2));
  mobile::publish_sessions(m, {{"t1", "s1", "/work/demo", "Tab", "running", "", "", ""}});
  mobile::publish_queues(m, {{"zz", {{"later", 1700000000000}}}, {"aa", {{"now", std::nullopt}, {"zero", 0}}}});
  auto out = phones.get();
  ASSERT_TRUE(out["failed"].is_null()) << out.dump();
  for (const char* name : {"a", "b"}) {
    const auto& got = out["received"][name];
    ASSERT_EQ(got.size(), 5u) << name << got.dump();
    EXPECT_EQ(got[3]["tabs"], json::array({{{"model", ""},
                                            {"projectPath", "/work/demo"},
                                            {"sessionId", "s1"},
                                            {"status", "running"},
                                            {"tabId", "t1"},
                                            {"title", "Tab"},
                                            {"worktreeBranch", ""},
                                            {"worktreePath", ""}}}));
    // Ordered by tab id; an item without a time is sent without one.
    EXPECT_EQ(
        mobile::dump(got[4]),
        R"({"queues":{"aa":[{"text":"now"},{"sendAt":0,"text":"zero"}],"zz":[{"sendAt":1700000000000,"text":"later"}]},"type":"queues"})");
  }
  EXPECT_EQ(out["received"]["idle"], json::array());
}

// A publication stored while a hello's snapshot is being made (here: from
// inside it) is not lost behind that older snapshot.
TEST_F(GatewayTest, APublicationDuringTheHelloSnapshotIsNotLost) {
  std::atomic<int> calls = 0;
  auto base = m.projects;
  m.projects = [&, base] {
    if (calls.fetch_add(1) == 0)
      mobile::publish_sessions(m, {{"t1", "s1", "/work/demo", "Tab", "running", "", "", ""}});
    return base();
  };
  start_gateway();
  const auto got = run_phone(json::array({
      {{"open", "a"}, {"url", url()}},
      {{"send", "a"}, {"text", hello(token())}},
      {{"count", "a"}, {"n", 3}},
  }))["received"]["a"];
  ASSERT_EQ(got.size(), 3u) << got.dump();
  ASSERT_EQ(got[1]["type"], "sessions");
  ASSERT_EQ(got[1]["tabs"].size(), 1u) << got.dump();
  EXPECT_EQ(got[1]["tabs"][0]["tabId"], "t1");
}

TEST_F(GatewayTest, ASnapshotReachesOnlyThePhoneThatAsked) {
  start_gateway();
  const std::string t = token();
  auto phones = phone(json::array({
      {{"open", "a"}, {"url", url()}},
      {{"open", "b"}, {"url", url()}},
      {{"send", "a"}, {"text", hello(t)}},
      {{"count", "a"}, {"n", 3}},
      {{"send", "b"}, {"text", hello(t)}},
      {{"count", "b"}, {"n", 3}},
      {{"send", "b"}, {"text", {{"type", "serialize"}, {"tabId", "t9"}}}},
      {{"count", "b"}, {"n", 4}},
      {{"sleep", 300}},
  }));
  ASSERT_TRUE(log->wait([&] {
    for (const auto& e : log->other)
      if (e["event"] == "mobile-inbound" && e["payload"]["kind"] == "serialize") return true;
    return false;
  }));
  uint64_t conn = 0;
  {
    std::lock_guard lock(log->mu);
    for (const auto& e : log->other)
      if (e["event"] == "mobile-inbound" && e["payload"]["kind"] == "serialize") conn = e["payload"]["connId"];
  }
  mobile::send_snapshot(m, conn + 1000, "t9", "nobody");  // a phone that has gone: nothing
  mobile::send_snapshot(m, conn, "t9", "screen");
  auto out = phones.get();
  EXPECT_EQ(out["received"]["b"].back(), (json{{"data", "screen"}, {"tabId", "t9"}, {"type", "snapshot"}}));
  EXPECT_EQ(out["received"]["a"].size(), 3u);
}

TEST_F(GatewayTest, AttachInputAndResizeOnALiveTerminal) {
  const auto gen = start("t1",
                         "printf 'ready\\n'; stty -echo; while read l; do if [ \"$l\" = size ]; then stty size; "
                         "else echo \"got:$l\"; fi; done");
  ASSERT_TRUE(log->wait_output({"t1", gen}, "ready"));
  start_gateway();
  const std::string t = token();
  auto b64 = [](std::string_view s) { return base64::encode(s); };
  auto out = run_phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(t)}},
      {{"count", "p"}, {"n", 3}},
      {{"send", "p"}, {"text", {{"type", "attach"}, {"tabId", "t1"}}}},
      {{"data", "p"}, {"tab", "t1"}, {"holds", "ready"}},
      {{"send", "p"}, {"text", {{"type", "input"}, {"tabId", "t1"}, {"data", b64("hi\n")}}}},
      {{"data", "p"}, {"tab", "t1"}, {"holds", "got:hi"}},
      {{"send", "p"}, {"text", {{"type", "input"}, {"tabId", "t1"}, {"data", "%%% not base64"}}}},
      {{"send", "p"}, {"text", {{"type", "resize"}, {"tabId", "t1"}, {"cols", 100}, {"rows", 30}}}},
      {{"send", "p"}, {"text", {{"type", "input"}, {"tabId", "t1"}, {"data", b64("size\n")}}}},
      {{"data", "p"}, {"tab", "t1"}, {"holds", "30 100"}},
      {{"send", "p"}, {"text", {{"type", "detach"}, {"tabId", "t1"}}}},
      {{"sleep", 200}},
  }));
  // The tail arrived once, ahead of the live output.
  std::string seen;
  for (const auto& msg : out["received"]["p"])
    if (msg["type"] == "data") seen += *base64::decode(msg["data"].get<std::string>());
  EXPECT_EQ(seen.find("ready"), seen.rfind("ready")) << seen;
  EXPECT_LT(seen.find("ready"), seen.find("got:hi")) << seen;
  EXPECT_TRUE(log->wait([&] {
    bool serialize = false, refit = false;
    for (const auto& e : log->other) {
      if (e["event"] != "mobile-inbound") continue;
      serialize = serialize || (e["payload"]["kind"] == "serialize" && e["payload"]["tabId"] == "t1");
      refit = refit || (e["payload"] == json::parse(R"({"kind":"refit","tabId":"t1"})"));
    }
    return serialize && refit;
  }));
}

// The phone page sizes a tab before it attaches; a phone that leaves in
// between (Back, a lost socket) still has the desktop fit the tab again,
// unless another phone holds it.
TEST_F(GatewayTest, APhoneThatResizedATabWithoutAttachingRefitsItWhenItLeaves) {
  const auto gen = start("t1", "printf 'up\\n'; read l");
  ASSERT_TRUE(log->wait_output({"t1", gen}, "up"));
  start_gateway();
  const std::string t = token();
  // Called under the log's lock, inside its wait.
  auto refits = [&] {
    return std::count_if(log->other.begin(), log->other.end(), [](const json& e) {
      return e["event"] == "mobile-inbound" && e["payload"] == json::parse(R"({"kind":"refit","tabId":"t1"})");
    });
  };
  const json resize = {{"type", "resize"}, {"tabId", "t1"}, {"cols", 40}, {"rows", 20}};
  const json detach = {{"type", "detach"}, {"tabId", "t1"}};

  // Back before the attach went out.
  run_phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(t)}},
      {{"count", "p"}, {"n", 3}},
      {{"send", "p"}, {"text", resize}},
      {{"send", "p"}, {"text", detach}},
      {{"sleep", 200}},
  }));
  ASSERT_TRUE(log->wait([&] { return refits() == 1; }));
  // The socket lost before the attach.
  run_phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(t)}},
      {{"count", "p"}, {"n", 3}},
      {{"send", "p"}, {"text", resize}},
      {{"sleep", 200}},
  }));
  ASSERT_TRUE(log->wait([&] { return refits() == 2; }));

  // Another phone holds the tab: only its own leaving refits it.
  run_phone(json::array({
      {{"open", "a"}, {"url", url()}},
      {{"send", "a"}, {"text", hello(t)}},
      {{"count", "a"}, {"n", 3}},
      {{"send", "a"}, {"text", {{"type", "attach"}, {"tabId", "t1"}}}},
      {{"data", "a"}, {"tab", "t1"}, {"holds", "up"}},
      {{"open", "b"}, {"url", url()}},
      {{"send", "b"}, {"text", hello(t)}},
      {{"count", "b"}, {"n", 3}},
      {{"send", "b"}, {"text", resize}},
      {{"send", "b"}, {"text", detach}},
      {{"sleep", 300}},
  }));
  ASSERT_TRUE(log->wait([&] { return refits() >= 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(log->wait([&] { return refits() == 3; }, 0ms));
}

TEST_F(GatewayTest, ATabThatEndsLeavesThePhoneConnectedWithoutItsHold) {
  const auto gen = start("t2", "printf 'up\\n'; read l; echo bye");
  ASSERT_TRUE(log->wait_output({"t2", gen}, "up"));
  start_gateway();
  const std::string t = token();
  auto phones = phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(t)}},
      {{"count", "p"}, {"n", 3}},
      {{"send", "p"}, {"text", {{"type", "attach"}, {"tabId", "t2"}}}},
      {{"data", "p"}, {"tab", "t2"}, {"holds", "up"}},
      {{"typed", "p"}, {"type", "sessions"}, {"n", 2}},
  }));
  auto held = [&] {
    std::lock_guard lock(state.tables.phone_attach_counts->mu);
    return state.tables.phone_attach_counts->map.contains("t2");
  };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!held() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(held());
  pty::send_phone_text(*state.tables.sessions, "t2", "x\n");  // the tab's process ends
  // The hold goes with the tab's session; the phone stays connected.
  while (held() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(held());
  EXPECT_EQ(connections(), 1u);
  mobile::publish_sessions(m, {});
  auto out = phones.get();
  EXPECT_TRUE(out["failed"].is_null()) << out.dump();
  EXPECT_FALSE(out["closed"].contains("p")) << out.dump();
}

// What the terminal reader does with a piece: one copy to each subscriber.
void feed(pty::PtyTables& tables, const std::string& tab, const std::string& piece) {
  pty::publish_output(*tables.output_subscribers, tab, piece);
}

TEST_F(GatewayTest, ASubscriptionThatIsNotReadHoldsABoundedBacklog) {
  auto [slow_id, slow] = pty::subscribe_output(*state.tables.output_subscribers, "t9");
  auto [fast_id, fast] = pty::subscribe_output(*state.tables.output_subscribers, "t9");
  const size_t offered = 3 * pty::kSubscriptionPieces + 7;
  size_t fast_got = 0;
  for (size_t i = 0; i < offered; ++i) {
    feed(state.tables, "t9", fmt::format("piece {}\n", i));
    while (fast.try_recv()) ++fast_got;
  }
  EXPECT_EQ(fast_got, offered);  // a reader keeping up loses nothing
  EXPECT_FALSE(fast.take_overflow());

  EXPECT_TRUE(slow.take_overflow());
  EXPECT_FALSE(slow.take_overflow());  // told once
  size_t held = 0;
  std::optional<pty::Bytes> last;
  while (auto piece = slow.try_recv()) {
    ++held;
    last = std::move(piece);
  }
  EXPECT_LE(held, pty::kSubscriptionPieces);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::string(last->data(), last->size()), fmt::format("piece {}\n", offered - 1));
  feed(state.tables, "t9", "later");
  EXPECT_TRUE(slow.try_recv());
  pty::unsubscribe_output(*state.tables.output_subscribers, "t9", slow_id);
  pty::unsubscribe_output(*state.tables.output_subscribers, "t9", fast_id);
}

TEST_F(GatewayTest, APhoneThatStopsReadingIsResynchronisedWhenItReadsAgain) {
  start_gateway();
  auto client = platform::WsClient::connect(*platform::parse_ws_url(url()), {});
  ASSERT_TRUE(client) << client.error();
  auto& phone = **client;
  const auto send = [&](const json& request) {
    phone.queue(false, request.dump());
    ASSERT_TRUE(phone.flush());
  };
  send(hello(token()));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(phone.read(20s).kind, platform::WsRead::Kind::Text);
  send({{"type", "attach"}, {"tabId", "t4"}});
  auto serializes = [&] {
    size_t n = 0;
    for (const auto& e : inbound(*log)) n += e["kind"] == "serialize" && e["tabId"] == "t4";
    return n;
  };
  ASSERT_TRUE(log->wait([&] {  // under the log's lock
    for (const auto& e : log->other)
      if (e["event"] == "mobile-inbound" && e["payload"]["kind"] == "serialize") return true;
    return false;
  }));

  // 64 MiB while the phone reads nothing: the terminal never waits for it.
  const std::string piece(16384, 'x');
  for (int i = 0; i < 4096; ++i) feed(state.tables, "t4", piece);

  // Reading again: the backlog is gone, the phone is attached afresh and
  // receives what comes next.
  size_t received = 0;
  bool after = false;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!after && std::chrono::steady_clock::now() < until) {
    auto r = phone.read(100ms);
    if (r.kind == platform::WsRead::Kind::Text) {
      auto msg = json::parse(r.data);
      if (msg["type"] != "data") continue;
      auto bytes = *base64::decode(msg["data"].get<std::string>());
      received += bytes.size();
      after = bytes == "after";
    }
    if (serializes() >= 2) feed(state.tables, "t4", "after");
  }
  EXPECT_TRUE(after);
  EXPECT_GE(serializes(), 2u);  // once more for every time it fell behind
  {
    std::lock_guard lock(state.tables.phone_attach_counts->mu);
    EXPECT_EQ(state.tables.phone_attach_counts->map["t4"], 1u);  // still one hold
  }
  EXPECT_LT(received, size_t{32} << 20) << "the whole backlog was kept";
}

TEST_F(GatewayTest, APhoneFarBehindIsResynchronisedInsteadOfBuffered) {
  start_gateway();
  const std::string t = token();
  auto phones = phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(t)}},
      {{"count", "p"}, {"n", 3}},
      {{"send", "p"}, {"text", {{"type", "attach"}, {"tabId", "t3"}}}},
      {{"data", "p"}, {"tab", "t3"}, {"holds", "after"}},
  }));
  auto serializes = [&] {
    size_t n = 0;
    for (const auto& e : inbound(*log)) n += e["kind"] == "serialize" && e["tabId"] == "t3";
    return n;
  };
  ASSERT_TRUE(log->wait([&] {
    for (const auto& e : log->other)
      if (e["event"] == "mobile-inbound" && e["payload"]["kind"] == "serialize") return true;
    return false;
  }));
  feed(state.tables, "t3", std::string(9 << 20, 'x'));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (serializes() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(serializes(), 2u);  // attached again: the window sends a fresh screen
  {
    std::lock_guard lock(state.tables.phone_attach_counts->mu);
    EXPECT_EQ(state.tables.phone_attach_counts->map["t3"], 1u);  // still one hold
  }
  feed(state.tables, "t3", "after");
  auto out = phones.get();
  ASSERT_TRUE(out["failed"].is_null()) << out.dump();
  for (const auto& msg : out["received"]["p"]) EXPECT_LT(msg.dump().size(), size_t{1} << 20) << "the backlog was sent";
}

TEST_F(GatewayTest, SwitchingTheGatewayOffEndsSessionsAndFreesThePort) {
  start_gateway();
  const std::string t = token();
  auto phones = phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(t)}},
      {{"count", "p"}, {"n", 3}},
      {{"closed", "p"}},
  }));
  ASSERT_TRUE(wait_connections(1));
  mobile::stop_gateway(m);
  auto out = phones.get();
  EXPECT_TRUE(out["failed"].is_null()) << out.dump();
  EXPECT_TRUE(wait_connections(0));
  // Nobody answers, and a listener may take the port (its own closed
  // connections may still linger in TIME_WAIT).
  auto until = std::chrono::steady_clock::now() + 10s;
  while (platform::loopback_port_answers(port) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(platform::loopback_port_answers(port));
  auto rebound = platform::tcp::listen_ipv4("127.0.0.1", port);
  ASSERT_TRUE(rebound) << rebound.error();
  platform::tcp::close_fd(*rebound);
  // Switched on again, it serves the same port at once.
  start_gateway();
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), page_of("<html>embedded page</html>"));
}

TEST_F(GatewayTest, RunningOutOfDescriptorsDoesNotEndTheListener) {
  start_gateway();
  // The client's socket first, then every descriptor the process may have.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  std::this_thread::sleep_for(600ms);  // the listener meets EMFILE on every try meanwhile
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(connected);
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  (void)::send(client, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (pollfd p{client, POLLIN, 0}; ::poll(&p, 1, 10'000) > 0;) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(got, page_of("<html>embedded page</html>"));
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), page_of("<html>embedded page</html>"));
}

TEST_F(GatewayTest, UnbindingEndsConnectedPhonesAndTheOldTokenFails) {
  start_gateway();
  const std::string old = token();
  auto phones = phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(old)}},
      {{"count", "p"}, {"n", 3}},
      {{"closed", "p"}},
      {{"open", "again"}, {"url", url()}},
      {{"send", "again"}, {"text", hello(old)}},
      {{"closed", "again"}},
  }));
  ASSERT_TRUE(wait_connections(1));
  mobile::unbind(m);
  auto out = phones.get();
  EXPECT_TRUE(out["failed"].is_null()) << out.dump();
  EXPECT_EQ(out["received"]["again"], json::array({{{"message", "鉴权失败"}, {"type", "error"}}}));
  EXPECT_NE(token(), old);
}

TEST_F(GatewayTest, ActionsHandedToTheWindow) {
  std::atomic<bool> allow_skip = false;  // the gateway's threads read it
  auto base = m.settings;
  m.settings = [&, base] {
    auto s = base();
    s.skip_permissions_allowed = allow_skip.load();
    return s;
  };
  start_gateway();
  const std::string t = token();
  auto send = [&](json frame) { return json{{"send", "p"}, {"text", std::move(frame)}}; };
  run_phone(json::array({
      {{"open", "p"}, {"url", url()}},
      send(hello(t)),
      {{"count", "p"}, {"n", 3}},
      send({{"type", "new"}, {"projectPath", "/work/demo"}, {"extraArgs", "--yolo"}}),
      send({{"type", "new"}, {"projectPath", "/work/demo"}, {"mode", "skip-permissions"}}),
      send({{"type", "resume"}, {"projectPath", "/work/demo"}, {"sessionId", "s"}, {"permissionMode", "skip-permissions"}}),
      // Folders that are not (or no longer) in the desktop's project list.
      send({{"type", "new"}, {"projectPath", "/etc"}}),
      send({{"type", "new"}, {"projectPath", "/work/demo/"}}),
      send({{"type", "resume"}, {"projectPath", "/work/removed"}, {"sessionId", "s"}}),
      send({{"type", "new"}, {"projectPath", "/work/demo"}, {"model", "m1"}, {"permissionMode", "plan"}}),
      send({{"type", "resume"}, {"projectPath", "/work/demo"}, {"sessionId", "s"}, {"mode", "auto"}}),
      send({{"type", "close"}, {"tabId", "t1"}}),
      send({{"type", "answer"}, {"tabId", "t1"}, {"choice", "2"}}),
      send({{"type", "queueAdd"}, {"tabId", "t1"}, {"text", "later"}}),
      send({{"type", "queueAdd"}, {"tabId", "t1"}, {"text", "timed"}, {"sendAt", 0}}),
      send({{"type", "queueRemove"}, {"tabId", "t1"}, {"index", 7}}),
      send({{"type", "queueClear"}, {"tabId", "t1"}}),
      send({{"type", "queueSendNow"}, {"tabId", "t1"}}),
      send({{"type", "ping"}}),
      {{"count", "p"}, {"n", 4}},
  }));
  const std::vector<json> expected = {
      json::parse(
          R"({"effort":"","extraArgs":"","kind":"new","mode":"","model":"m1","permissionMode":"plan","projectPath":"/work/demo"})"),
      json::parse(R"({"kind":"resume","mode":"auto","permissionMode":"","projectPath":"/work/demo","sessionId":"s"})"),
      json::parse(R"({"kind":"close","tabId":"t1"})"),
      json::parse(R"({"choice":"2","kind":"answer","promptId":"","tabId":"t1"})"),
      json::parse(R"({"kind":"queueAdd","sendAt":null,"tabId":"t1","text":"later"})"),
      json::parse(R"({"kind":"queueAdd","sendAt":0,"tabId":"t1","text":"timed"})"),
      json::parse(R"({"index":7,"kind":"queueRemove","tabId":"t1"})"),
      json::parse(R"({"kind":"queueClear","tabId":"t1"})"),
      json::parse(R"({"kind":"queueSendNow","tabId":"t1"})"),
  };
  EXPECT_EQ(inbound(*log), expected);

  // With the desktop's switch on, a phone may skip permission prompts.
  allow_skip = true;
  run_phone(json::array({
      {{"open", "p"}, {"url", url()}},
      send(hello(t)),
      {{"count", "p"}, {"n", 3}},
      send({{"type", "new"}, {"projectPath", "/work/demo"}, {"mode", "skip-permissions"}}),
      send({{"type", "ping"}}),
      {{"count", "p"}, {"n", 4}},
  }));
  EXPECT_EQ(inbound(*log).back()["mode"], "skip-permissions");
}

TEST_F(GatewayTest, RepliesOfTheGatewayItself) {
  // Set before the gateway's threads start, which read them.
  std::mutex added_mu;
  std::vector<std::string> added;
  m.services.confirm_add_project = [](const std::string& path) { return path.ends_with("/yes"); };
  m.add_project = [&](const std::string& path) -> Result<mobile::AddedProject> {
    std::lock_guard lock(added_mu);
    added.push_back(path);
    return mobile::AddedProject{path, "yes", added.size() == 1};
  };
  const auto home = dir / "home";
  std::filesystem::create_directories(home / "yes");
  std::filesystem::create_directories(home / "no");
  ScopedEnv env("HOME", home.string());
  start_gateway();
  const std::string t = token();
  const std::string png = base64::encode(std::string("\x89PNG\r\n\x1a\n", 8));
  auto send = [&](const char* socket, json frame) { return json{{"send", socket}, {"text", std::move(frame)}}; };
  auto out = run_phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"open", "other"}, {"url", url()}},
      send("other", hello(t)),
      {{"count", "other"}, {"n", 3}},
      {{"open", "video"}, {"url", url()}},
      send("video", {{"type", "hello"}, {"token", t}, {"kind", "video"}, {"link", "L1"}}),
      {{"count", "video"}, {"n", 1}},
      send("p", hello(t)),
      {{"count", "p"}, {"n", 3}},
      send("p", {{"type", "addProject"}, {"path", "/etc"}}),
      send("p", {{"type", "addProject"}, {"path", (home / "no").string()}}),
      send("p", {{"type", "addProject"}, {"path", (home / "yes").string()}}),
      {{"count", "p"}, {"n", 7}},
      send("p", {{"type", "addProject"}, {"path", (home / "yes").string()}}),
      send("p", {{"type", "fsCreate"}, {"path", (dir / "made").string()}, {"isDir", true}}),
      send("p", {{"type", "listDir"}, {"path", "/"}}),
      send("p", {{"type", "remoteStart"}, {"hwnd", 5}}),
      send("p", {{"type", "remoteInput"}, {"kind", "tap"}}),
      send("p", {{"type", "image"}, {"tabId", "none"}, {"data", png}}),
      send("p", {{"type", "image"}, {"tabId", "none"}, {"data", "not base64!"}}),
      send("p", {{"type", "ping"}}),
      {{"count", "p"}, {"n", 13}},
  }));
  const auto& p = out["received"]["p"];
  ASSERT_GE(p.size(), 13u) << p.dump();
  EXPECT_EQ(p[3], (json{{"message", "只能添加用户主目录下的文件夹"}, {"type", "error"}}));
  EXPECT_EQ(p[4], (json{{"message", "电脑端未同意添加该项目"}, {"type", "error"}}));
  const std::string yes = std::filesystem::weakly_canonical(home / "yes").string();
  EXPECT_EQ(p[5], (json{{"added", true}, {"name", "yes"}, {"path", yes}, {"type", "projectAdded"}}));
  EXPECT_EQ(p[6]["type"], "sessions");  // the broadcast after a new project
  EXPECT_EQ(p[7], (json{{"added", false}, {"name", "yes"}, {"path", yes}, {"type", "projectAdded"}}));
  EXPECT_EQ(p[8]["type"], "fsError");
  EXPECT_EQ(p[8]["op"], "create");
  EXPECT_FALSE(std::filesystem::exists(dir / "made"));
  EXPECT_EQ(p[9]["type"], "dirError");
  // No such window, or no X display to look for one on.
  EXPECT_EQ(p[10]["type"], "remoteError");
  EXPECT_TRUE(p[10]["message"] == "窗口不存在或已关闭" || p[10]["message"] == "当前桌面不支持窗口远控（需要 X11）")
      << p[10];
  EXPECT_EQ(p[11]["type"], "imageOk");
  const std::string saved = p[11]["path"];
  EXPECT_TRUE(saved.ends_with(".png")) << saved;
  EXPECT_NE(saved.find("/mobile-"), std::string::npos) << saved;
  EXPECT_EQ(p[12], (json{{"type", "pong"}}));
  {
    std::lock_guard lock(added_mu);
    EXPECT_EQ(added, (std::vector<std::string>{yes, yes}));
  }
  // The other phone got the broadcast; the video link none.
  EXPECT_EQ(types(out["received"]["other"]), (std::vector<std::string>{"ok", "sessions", "queues", "sessions"}));
  EXPECT_EQ(out["received"]["video"], json::array({{{"type", "ok"}, {"what", "hello"}}}));
  const auto events = inbound(*log);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json{{"kind", "projectAdded"}, {"path", yes}}));
}

}  // namespace
}  // namespace kovra::test

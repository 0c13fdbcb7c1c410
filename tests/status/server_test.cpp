/*
 * Tests the status server from its routing helpers, through requests over real sockets, down to
 * the HTTP layer beneath. The `StatusServerWire` tests share a fixture: a request goes in over
 * loopback, and its effects are read back from the store and the captured events once the server
 * has drained. Most `LoopbackHttp` tests bind their own server and play its consumer, where
 * `receive()` hands over an exchange and its responder answers it. A consumer thread that loops
 * until `receive()` gives nothing is ended by `stop()`, which therefore comes before its `join()`.
 */
#include "hooks/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/loopback_http.hpp"
#include "platform/run.hpp"
#include "status_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace kovra::hooks {
namespace {

using namespace std::chrono_literals;
using test::http_raw;
using test::request_text;

// Values come back undecoded ("a%20b" stays as it is), the first of two equal keys wins, and only
// the first "=" separates, so "tab=a=b" gives "a=b". A missing key and a key without a value both
// give the empty string.
TEST(StatusRoutes, QueryLookup) {
  struct Case {
    std::string_view url, key, value;
  } cases[] = {
      {"/kovra-hook?gen=7&tab=A", "tab", "A"},
      {"/kovra-hook?gen=7&tab=A", "gen", "7"},
      {"/kovra-hook?tab=a%20b", "tab", "a%20b"},
      {"/kovra-hook?tabs=x&tab=y", "tab", "y"},
      {"/kovra-hook?tab&gen=1", "tab", ""},
      {"/kovra-hook?tab=1&tab=2", "tab", "1"},
      {"/kovra-hook?tab=a=b", "tab", "a=b"},
      {"/kovra-hook", "tab", ""},
      {"/kovra-hook?TAB=x", "tab", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.url, c.key), c.value) << c.url << " " << c.key;
}

// Text that is not wholly a number gives 0, which the session checks refuse as a generation. One
// leading plus and leading zeros are accepted. The largest 64-bit value still parses, while one
// more gives 0 instead of wrapping round.
TEST(StatusRoutes, GenerationParsing) {
  struct Case {
    std::string_view text;
    uint64_t gen;
  } cases[] = {
      {"7", 7},  {"+42", 42}, {"-1", 0}, {"", 0}, {"+", 0}, {"4x", 0}, {" 4", 0},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}, {"00012", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gen(c.text), c.gen) << "'" << c.text << "'";
}

// The query is cut off before the comparison, and nothing else is normalised: a trailing slash,
// upper case or "%20" makes a different path. The method does not change the route in these cases,
// so GET and OPTIONS land where POST does.
TEST(StatusRoutes, PathsCompareExactly) {
  struct Case {
    std::string_view method, url;
    Route route;
  } cases[] = {
      {"POST", "/kovra-hook", Route::Hook},
      {"GET", "/kovra-hook?tab=a&gen=1", Route::Hook},
      {"OPTIONS", "/kovra-statusline", Route::StatusLine},
      {"POST", "/kovra-statusline?tab=x", Route::StatusLine},
      {"POST", "/kovra-hook/", Route::NotFound},
      {"POST", "/KOVRA-HOOK", Route::NotFound},
      {"POST", "/kovra-hook%20", Route::NotFound},
      {"POST", "kovra-hook", Route::NotFound},
      {"POST", "/kovra-mcp-pool", Route::McpPool},
      {"GET", "/kovra-mcp-pool?x=1", Route::McpPool},
      {"POST", "/kovra-mcp-pool/", Route::NotFound},
      {"POST", "/kovra-delivery", Route::Delivery},
      {"GET", "/kovra-delivery?tab=a&gen=1", Route::Delivery},
      {"POST", "/kovra-delivery/", Route::NotFound},
      {"POST", "/kovra-design?t=x", Route::Design},
      {"OPTIONS", "/kovra-design-off", Route::DesignOff},
      {"POST", "/kovra-design/", Route::NotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(route_of(c.method, c.url), c.route) << c.method << " " << c.url;
}

using StatusServerWire = test::StatusServerTest;

TEST_F(StatusServerWire, AnswersOverTheWire) {
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;
  } cases[] = {
      {"POST", "/kovra-hook/", 404, ""},
      {"POST", "/KOVRA-HOOK", 404, ""},
      // Served only once start-up wires the preview and the bridge.
      {"OPTIONS", "/kovra-design", 404, ""},
      {"POST", "/kovra-design-off", 404, ""},
      {"POST", "/kovra-delivery?tab=a&gen=1", 404, ""},
      {"POST", "/kovra-mcp-pool", 404, ""},
      {"OPTIONS", "/kovra-statusline?tab=a", 200, ""},
      {"POST", "/kovra-hook", 200, R"({"decision":"allow"})"},
  };
  for (const auto& c : cases) {
    // The same PreToolUse body goes to each target, without a token. The last case is therefore
    // allowed by its event alone, with no live session behind it.
    auto reply = http_raw(port(), request_text(port(), c.method, c.target, R"({"hookEventName":"PreToolUse"})"));
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply->body, c.body) << c.method << " " << c.target;
    // Without this header a browser keeps the answer from a page of another origin.
    EXPECT_EQ(reply->head.find("Access-Control-Allow-Origin"), std::string::npos) << c.target;
  }
}

TEST_F(StatusServerWire, RefusesOtherHosts) {
  sessions->add("A", 7, "tok");
  const std::string body = R"({"hookEventName":"SessionStart","conversationId":"c1"})";
  // Another name, a foreign host, no host at all, the right host twice, and the right address with
  // another port. Tab, generation and token are correct throughout, so the 403 can only come from
  // the Host header.
  for (std::string_view host : {"Host: localhost:{}\r\n", "Host: evil.example\r\n", "",
                                "Host: 127.0.0.1:{}\r\nHost: 127.0.0.1:{}\r\n", "Host: 127.0.0.1:1\r\n"}) {
    // The pattern is chosen at run time, hence `fmt::runtime`. Both ports are passed for the
    // doubled header, and patterns with fewer placeholders ignore the surplus.
    const std::string h = fmt::format(fmt::runtime(host), port(), port());
    const std::string raw =
        fmt::format("POST /kovra-hook?tab=A&gen=7 HTTP/1.1\r\n{}X-KOVRA-Hook-Token: tok\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n{}",
                    h, body.size(), body);
    auto reply = http_raw(port(), raw);
    ASSERT_TRUE(reply) << h;
    EXPECT_EQ(reply->status, 403) << h;
  }
  // A refusal must leave no trace either: no state in the store and no event.
  EXPECT_FALSE(session("c1"));
  EXPECT_TRUE(take_status_events().empty());
}

TEST_F(StatusServerWire, SurvivesBadRequests) {
  sessions->add("A", 7, "tok");
  const std::string bad[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      fmt::format("POST /kovra-hook HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: x\r\n\r\n", port()),
      fmt::format("POST /kovra-hook HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Big: {}\r\n\r\n", port(),
                  std::string(64 * 1024, 'a')),
      request_text(port(), "POST", "/kovra-hook?tab=A&gen=7", "\xff\xfe{not json"),
      request_text(port(), "POST", "/kovra-statusline?tab=A&gen=7", "[1,2"),
  };
  // The answers are ignored, since a malformed request may get an error or none at all. What
  // counts is that the well-formed report further down is still served and applied.
  for (const std::string& raw : bad) (void)http_raw(port(), raw);
  // A peer that goes away in the middle of its header.
  const int gone = test::connect_loopback(port());
  ASSERT_GE(gone, 0);
  const std::string partial = "POST /kovra-hook HTTP/1.1\r\nHo";
  ASSERT_EQ(::write(gone, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  ::close(gone);
  auto reply = hook("A", 7, R"({"hookEventName":"SessionStart","conversationId":"c1"})", "tok");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{}");
  EXPECT_TRUE(session("c1"));
}

TEST_F(StatusServerWire, BodyThatIsNotJsonGetsEmptyObject) {
  auto reply = hook("A", 7, "Stop please", "tok");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{}");
  // The empty object goes out as plain text, unlike a gate's decision, which is sent as JSON.
  EXPECT_NE(reply->head.find("text/plain"), std::string::npos);
}

TEST_F(StatusServerWire, AppliesOnlyWithTheLiveSessionsToken) {
  sessions->add("A", 7, "right-token");
  const std::string start = R"({"hookEventName":"SessionStart","conversationId":"c1"})";
  struct Case {
    std::string_view tab;
    uint64_t gen;
    // Each row differs from the live session in one respect: the token is missing, wrong or one
    // character short, the generation is older or 0, or the tab is unknown.
    std::string_view token;
  } refused[] = {{"A", 7, ""}, {"A", 7, "wrong-token"}, {"A", 7, "right-toke"}, {"A", 6, "right-token"},
                 {"A", 0, "right-token"}, {"B", 7, "right-token"}};
  for (const auto& c : refused) {
    auto reply = hook(c.tab, c.gen, start, c.token);
    ASSERT_TRUE(reply);
    // An accepted SessionStart is answered with "{}" as well, so the body does not tell the two
    // apart. Only the store and the events do.
    EXPECT_EQ(reply->body, "{}");
    EXPECT_FALSE(session("c1")) << c.tab << " " << c.gen << " " << c.token;
  }
  // Taking the events also clears them, so the count of 1 below belongs to the accepted report
  // alone.
  EXPECT_TRUE(take_status_events().empty());

  ASSERT_TRUE(hook("A", 7, start, "right-token"));
  EXPECT_TRUE(session("c1"));
  EXPECT_EQ(take_status_events().size(), 1u);

  // Status lines: the same check, the tab named by its sanitised id.
  sessions->add("tab one", 9, "t9", "tab_one");
  const std::string line = R"({"agent_state":"working","conversation_id":"c9"})";
  // Neither a missing token nor the raw tab id with the right token may create "c9". Only the
  // sanitised id together with its token does.
  ASSERT_TRUE(status_line("tab_one", 9, line, ""));
  ASSERT_TRUE(status_line("tab one", 9, line, "t9"));
  EXPECT_FALSE(session("c9"));
  ASSERT_TRUE(status_line("tab_one", 9, line, "t9"));
  ASSERT_TRUE(session("c9"));
  auto events = take_status_events();
  ASSERT_EQ(events.size(), 1u);
  // The event carries the real tab id: "tab_one" with generation 9 is translated back to "tab one"
  // before it is emitted.
  EXPECT_EQ(events[0]["tabId"], "tab one");
}

TEST_F(StatusServerWire, GateAnswersFirstForEveryTab) {
  std::vector<std::tuple<std::string, std::string, std::string>> calls;
  std::vector<std::string> emitted;
  // Decides only when the payload asks for a denial, but reports a change on every call. That is
  // why two emits are expected below for a single denial.
  services->engineering_gate = [&](const std::string& tab, const std::string& token, const std::string& event,
                                   const json::Json& payload) {
    calls.emplace_back(tab, token, event);
    GateAnswer a;
    if (payload.value("deny", false)) a.decision = json::Json::parse(R"({"decision":"deny","reason":"不行"})");
    a.changed = true;
    return a;
  };
  // The server's threads read the services unlocked, so the gate is set first and the server
  // started again to see it.
  restart_server();
  services->emit_engineering_state = [&](const std::string& tab) { emitted.push_back(tab); };
  // The tab registered its token; it has no live session.
  services->tab_token_matches = [](const std::string& tab, const std::string& token) {
    return tab == "ghost" && token == "tk";
  };

  auto reply = hook("ghost", 3, R"({"hookEventName":"PreToolUse","deny":true})", "tk");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"decision":"deny","reason":"不行"})");
  EXPECT_NE(reply->head.find("application/json"), std::string::npos);
  // Here the gate gives no decision, and the server falls back to its own answer for Stop.
  reply = hook("ghost", 3, R"({"hookEventName":"Stop"})", "tk");
  EXPECT_EQ(reply->body, R"({"decision":"stop"})");
  // The emit may still be running when the reply arrives. Draining lets the server finish it
  // before the test reads the two vectors that the callbacks fill.
  drain();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_tuple(std::string("ghost"), std::string("tk"), std::string("PreToolUse")));
  EXPECT_EQ(emitted, (std::vector<std::string>{"ghost", "ghost"}));
}

// The relay processes of the executable against this server.
TEST_F(StatusServerWire, RelaysEndToEnd) {
  sessions->add("T1", 5, "relay-token", "T1");
  services->engineering_gate = [](const std::string&, const std::string& token, const std::string&,
                                  const json::Json& payload) {
    GateAnswer a;
    // Denies only with both the token and a "deny" key. The first relay call below lacks the key
    // and gets the server's default "allow", the second has it and gets the denial.
    if (token == "relay-token" && payload.contains("deny")) a.decision = json::Json::parse(R"({"decision":"deny"})");
    return a;
  };
  restart_server();
  // Runs the real executable with the session's tab, generation and token in its environment and
  // returns what it prints. A failed run or a non-zero exit fails the test and gives whatever
  // output there is.
  const auto relay = [&](std::vector<std::string> args, std::string input) {
    platform::RunOptions o;
    o.program = KOVRA_EXE;
    o.args = std::move(args);
    o.stdin_data = std::move(input);
    o.env_set = {{"KOVRA_TAB_ID", "T1"}, {"KOVRA_PTY_GEN", "5"}, {"KOVRA_ENGINEERING_HOOK_TOKEN", "relay-token"}};
    o.time_limit = 20s;
    auto out = platform::run(o);
    EXPECT_TRUE(out && out->exit_code == 0);
    return out ? out->stdout : std::string();
  };
  const std::string p = std::to_string(port());
  EXPECT_EQ(relay({"--hook-relay", "--port", p}, R"({"hookEventName":"PreToolUse","toolCall":{"name":"x"}})"),
            R"({"decision":"allow"})");
  EXPECT_EQ(relay({"--hook-relay", "--port", p},
                  R"({"hookEventName":"PreToolUse","toolCall":{"name":"x"},"deny":1,"conversationId":"cv"})"),
            R"({"decision":"deny"})");
  // The denied tool call still counts as activity of the conversation, so its state was recorded
  // as working.
  auto s = session("cv");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, agent_state::AgentState::Working);

  // The status line relay prints nothing. Its effect shows only in the store, where the same
  // conversation turns from working to idle.
  EXPECT_EQ(relay({"--statusline-relay", "--port", p, "--tab", "T1", "--gen", "5"},
                  R"({"agent_state":"idle","conversation_id":"cv","email":"a@b.c"})"),
            "");
  s = session("cv");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, agent_state::AgentState::Idle);
}

// ---- the HTTP layer beneath ----

TEST(LoopbackHttp, SlowClientDelaysNobody) {
  platform::loopback_http::Limits limits;
  limits.request_time = 120s;  // far beyond the fast clients' own limit
  auto server = platform::loopback_http::Server::bind(0, limits);
  ASSERT_TRUE(server);
  std::thread consumer([&] {
    while (auto ex = (*server)->receive()) ex->responder.send({200, {}, ex->request.body});
  });
  const uint16_t port = (*server)->port();
  const int slow = test::connect_loopback(port);
  ASSERT_GE(slow, 0);
  // Declares 100 body bytes but sends 5, so the server goes on waiting for this request during the
  // whole exchange with the fast clients.
  const std::string head = fmt::format(
      "POST /kovra-hook HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{\"a\":", port);
  ASSERT_EQ(::write(slow, head.data(), head.size()), static_cast<ssize_t>(head.size()));

  for (int i = 0; i < 5; ++i) {
    platform::LoopbackLimits fast;
    // Far shorter than the 120 seconds granted to the slow request. If the server read one
    // connection after another, the first fast client would run into this limit.
    fast.io_timeout = 10s;
    auto reply = platform::loopback_exchange(port, request_text(port, "POST", "/x", fmt::format("body{}", i)), fast);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->ends_with(fmt::format("body{}", i)));
  }
  ::close(slow);
  (*server)->stop();
  // Must follow `stop()`, which ends the consumer's `receive()` loop; joined earlier, the thread
  // would wait for ever.
  consumer.join();
}

TEST(LoopbackHttp, BodyCutShortIsDeliveredAsRead) {
  platform::loopback_http::Limits limits;
  // The client keeps its socket open after 4 of 50 bytes, so it is this limit that ends the
  // reading. The request is then delivered with what has arrived and marked incomplete.
  limits.request_time = 300ms;
  auto server = platform::loopback_http::Server::bind(0, limits);
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->port();
  const int fd = test::connect_loopback(port);
  const std::string head =
      fmt::format("POST /kovra-hook HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-kovra-hook-token: T\r\nContent-Length: 50\r\n\r\n{{\"a\"", port);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  auto ex = (*server)->receive();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->request.body, "{\"a\"");
  EXPECT_FALSE(ex->request.body_complete);
  // Sent in lower case and looked up in mixed case: header names match regardless of case.
  EXPECT_EQ(ex->request.header("X-KOVRA-Hook-Token"), "T");
  ::close(fd);
  (*server)->stop();
  // A stopped server gives no exchange instead of blocking, which is how the consumer loops of the
  // other tests end.
  EXPECT_FALSE((*server)->receive());
}

// Heads admitted by the path: "/refuse" at once, "/trusted" with 8 body
// bytes, anything else untrusted with 8; each admission holds a counter.
platform::loopback_http::Limits admitting(std::atomic<int>& held) {
  namespace http = platform::loopback_http;
  http::Limits limits;
  limits.request_time = 60s;
  limits.connections = 4;
  // More than the 4,000,000 bytes that the refused client sends, so it can get rid of its whole
  // body and still read the answer.
  limits.linger_bytes = std::size_t{8} << 20;
  limits.admit = [&held](const http::Request& head) {
    http::Admission a;
    if (head.target == "/refuse") {
      a.refusal = http::Response{401, {}, "no"};
      return a;
    }
    // Counted only after the refusal has returned, so a refused head never touches the counter.
    ++held;
    // A `shared_ptr` made with a deleter runs it even for a null pointer. The counter thus falls
    // when the last copy of the hold goes, and it must outlive the server that keeps such copies.
    a.hold = std::shared_ptr<void>(nullptr, [&held](void*) { --held; });
    a.trusted = head.target == "/trusted";
    a.body_bytes = 8;
    return a;
  };
  return limits;
}

// Ends with the blank line that closes a head, so that a caller can append the body directly.
// `framing` is the one header line that says how the body is delimited.
std::string head_for(uint16_t port, std::string_view target, std::string_view framing) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n\r\n", target, port, framing);
}

TEST(LoopbackHttp, BodiesAreReadWithinWhatTheHeadWasAdmittedTo) {
  std::atomic<int> held{0};
  auto server = platform::loopback_http::Server::bind(0, admitting(held));
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->port();
  struct Case {
    const char* name;
    std::string framing;
    std::string body;  // sent after the head
    std::string delivered;
    // A declared length is judged before any body byte is read: 9 exceeds the bound of 8, so
    // nothing is delivered. A chunked body shows its size only as it comes: the first 6 bytes fit,
    // the next chunk would make 12, and it is dropped whole, leaving "abcdef".
    bool complete, over;
  } cases[] = {
      {"within the bound", "Content-Length: 8", "12345678", "12345678", true, false},
      {"declared beyond it: nothing read", "Content-Length: 9", "", "", false, true},
      {"declared far beyond it", "Content-Length: 15728640", "", "", false, true},
      {"chunked within", "Transfer-Encoding: chunked", "4\r\nabcd\r\n0\r\n\r\n", "abcd", true, false},
      {"chunked beyond: cut", "Transfer-Encoding: chunked", "6\r\nabcdef\r\n6\r\nghijkl\r\n", "abcdef", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string sent = head_for(port, "/trusted", c.framing) + c.body;
    ASSERT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    auto ex = (*server)->receive();
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->request.body, c.delivered);
    EXPECT_EQ(ex->request.body_complete, c.complete);
    EXPECT_EQ(ex->request.body_over_limit, c.over);
    EXPECT_TRUE(ex->trusted);
    // The admission lasts as long as the exchange does. It is still held before the answer is
    // sent, and must be gone as soon as the exchange is reset, with no wait in between.
    EXPECT_EQ(held.load(), 1);
    ex->responder.send({200, {}, "done"});
    *ex = {};
    EXPECT_EQ(held.load(), 0);
    ::close(fd);
  }

  // A refused head is answered on its own, its body never awaited; the
  // peer, still sending it, can finish and read the answer.
  const int fd = test::connect_loopback(port);
  const std::string refused = head_for(port, "/refuse", "Content-Length: 4000000") + std::string(4'000'000, 'x');
  for (std::string_view left = refused; !left.empty();) {
    // A send may take only part of the text, hence the loop. With `MSG_NOSIGNAL` a connection
    // closed too early fails the assertion below, where a SIGPIPE would end the whole test
    // program.
    const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0) << std::strerror(errno);
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  // Without a limit, a server that never closed the connection would hang the read loop. After 10
  // seconds without data `recv` fails and the loop ends.
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buf[256];
  for (ssize_t m; (m = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(m));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nno")) << answer;
  EXPECT_EQ(held.load(), 0);
  (*server)->stop();
}

TEST(LoopbackHttp, OnlyTrustedConnectionsKeepTheirPlaceWhenAllAreTaken) {
  std::atomic<int> held{0};
  auto server = platform::loopback_http::Server::bind(0, admitting(held));
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->port();
  // Echoes each body, which is how a newcomer below can tell that its own request was served.
  std::thread consumer([&] {
    while (auto ex = (*server)->receive()) ex->responder.send({200, {}, ex->request.body});
  });
  // Every place taken by a head whose body never ends.
  const auto fill = [&](std::string_view target) {
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      const int fd = test::connect_loopback(port);
      // One byte of eight: the head is admitted, but the body stays unfinished, so the connection
      // keeps its place.
      const std::string head = head_for(port, target, "Content-Length: 8") + "1";
      EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      fds.push_back(fd);
    }
    // Admission happens on the server's side some time after the write, so the count is polled for
    // up to 5 seconds. Going on earlier would let the newcomer find a free place.
    for (int i = 0; i < 500 && held.load() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(held.load(), 4);
    return fds;
  };
  const auto newcomer = [&] {
    platform::LoopbackLimits fast;
    fast.io_timeout = 10s;
    return platform::loopback_exchange(port, head_for(port, "/trusted", "Content-Length: 3") + "new", fast);
  };

  // All four places belong to untrusted connections, so one of them has to give way and the
  // newcomer gets its echo.
  std::vector<int> strangers = fill("/untrusted");
  auto reply = newcomer();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->ends_with("\r\n\r\nnew")) << *reply;
  for (int fd : strangers) ::close(fd);
  // The old holds must be gone before the next round. Otherwise they would count towards the four
  // that `fill` waits for, and it could return before its own heads were admitted.
  for (int i = 0; i < 500 && held.load() > 0; ++i) std::this_thread::sleep_for(10ms);

  std::vector<int> proven = fill("/trusted");
  reply = newcomer();
  // Trusted connections are not displaced, so the newcomer ends with an error or an empty reply.
  // The text is printed only on failure, when there is a reply to print.
  EXPECT_TRUE(!reply || reply->empty()) << *reply;
  for (int fd : proven) ::close(fd);
  (*server)->stop();
  consumer.join();
}

// Proven requests wait for the consumer by key: the key served the fewest
// body bytes first (of keys served alike the smaller body first, then the
// older), each key's in their order, and strangers last.
TEST(LoopbackHttp, TheKeyServedTheFewestBytesIsServedFirst) {
  platform::loopback_http::Limits limits;
  limits.admit = [](const platform::loopback_http::Request& head) {
    platform::loopback_http::Admission a;
    const auto key = head.header("X-Key");
    // Having the header is what makes a request proven here. Without it the key is empty and the
    // request counts as a stranger's.
    a.trusted = key.has_value();
    a.key = std::string(key.value_or(""));
    // Room for the bodies of one mebibyte and one byte used below, so the bound plays no part in
    // the order.
    a.body_bytes = std::size_t{4} << 20;
    return a;
  };
  auto server = platform::loopback_http::Server::bind(0, limits);
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->port();
  const std::string large(std::size_t{1} << 20, 'x');
  // In the order sent: B's three large bodies, C's two, a stranger, then A's small one.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"B", large + "1"}, {"B", large + "2"}, {"B", large + "3"}, {"C", large + "1"},
      {"C", large + "2"}, {"", "stranger"},   {"A", "a1"},
  };
  std::vector<int> fds;
  for (const auto& [key, body] : sent) {
    fds.push_back(test::connect_loopback(port));
    const std::string text =
        fmt::format("POST /x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: {}\r\n\r\n{}", port,
                    key.empty() ? std::string() : fmt::format("X-Key: {}\r\n", key), body.size(), body);
    // Each whole before the next, so that they are read in this order.
    ASSERT_TRUE(test::send_all(fds.back(), text));
    // Nothing is received until all seven are queued. The order taken out then comes from the
    // server's choice alone, not from how consumer and clients happened to interleave.
    for (int i = 0; i < 3000 && (*server)->queued() < fds.size(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ((*server)->queued(), fds.size());
  }
  std::vector<std::string> order;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto ex = (*server)->receive();
    ASSERT_TRUE(ex);
    // The last character tells the bodies of one key apart; "r" is the end of "stranger".
    order.push_back(ex->key + ":" + ex->request.body.substr(ex->request.body.size() - 1));
    ex->responder.send({200, {}, {}});
  }
  // At first no key has been served, so the smallest body, A's, goes first. B and C are level with
  // equal sizes, and the older B:1 goes; C, still at 0 bytes, follows. Both now stand at 1,048,577
  // bytes, so B:2 goes as the older, then C:2, then B:3. The stranger comes last although it was
  // sent before A.
  EXPECT_EQ(order, (std::vector<std::string>{"A:1", "B:1", "C:1", "B:2", "C:2", "B:3", ":r"}));
  for (int fd : fds) ::close(fd);
  (*server)->stop();
}

// A consumer that takes each new exchange over the one it still holds:
// the old connection is closed unanswered, on the server's own thread.
TEST(LoopbackHttp, AnExchangeTakenOverAnUnansweredOneClosesIt) {
  // Every connection is let go on the server's own thread, which owns what
  // letting go touches.
  std::atomic<int> elsewhere{0};
  platform::loopback_http::Limits limits;
  limits.connection_ended = [&] {
    // Linux thread names hold 15 characters and a terminating zero, and the name compared here
    // fills that exactly.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string_view(name) != "kovra-status-io") ++elsewhere;
  };
  auto server = platform::loopback_http::Server::bind(0, limits);
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->port();
  constexpr int kClients = 6, kEach = 150;
  std::thread consumer([&] {
    // Holds one exchange at a time. Each of the 899 later ones is moved over it without an answer,
    // and only the last of the 900 is answered.
    auto held = (*server)->receive();
    ASSERT_TRUE(held);
    for (int i = 1; i < kClients * kEach; ++i) {
      auto next = (*server)->receive();
      ASSERT_TRUE(next);
      *held = std::move(*next);
    }
    held->responder.send({200, {}, "last"});
  });
  // Each client sends its next request before it reads the last one's
  // answer, so a held exchange always has one to be taken over by.
  const auto send_one = [port] {
    const int fd = test::connect_loopback(port);
    const std::string text = request_text(port, "POST", "/x", "b");
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return fd;
  };
  std::atomic<int> closed_unanswered{0}, answered{0};
  const auto read_one = [&](int fd) {
    std::string answer;
    char buf[512];
    // Reads until the server closes the connection. No bytes at all means that the exchange was
    // taken over.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (answer.empty()) ++closed_unanswered;
    if (answer.ends_with("\r\n\r\nlast")) ++answered;
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      int pending = send_one();
      for (int i = 1; i < kEach; ++i) {
        // Sending before reading matters: a held exchange is closed only when another arrives, so
        // a client that read first could wait for a request that nobody sends.
        const int next = send_one();
        read_one(pending);
        pending = next;
      }
      read_one(pending);
    });
  }
  for (auto& t : clients) t.join();
  // This consumer ends by its count, not by `stop()`, so it can be joined while the server still
  // runs.
  consumer.join();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(closed_unanswered.load(), kClients * kEach - 1);
  (*server)->stop();
  // Read after `stop()`, so that connections let go during the shutdown are meant to be covered
  // too.
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(LoopbackHttp, BindFailureGivesTheSystemText) {
  // Port 0 lets the system pick a free port, which the second bind then finds taken.
  auto first = platform::loopback_http::Server::bind(0);
  ASSERT_TRUE(first);
  auto second = platform::loopback_http::Server::bind((*first)->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");

  app::App app;
  // The start reports its failure as one line on stderr and returns nothing, so both the captured
  // text and the empty result are checked.
  testing::internal::CaptureStderr();
  auto none = start_status_server(app, (*first)->port());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(none);
  EXPECT_EQ(err, fmt::format("本地状态服务器启动失败（端口 {}）: Address already in use (os error 98)\n", (*first)->port()));
}

}  // namespace
}  // namespace kovra::hooks

// Peers that send a whole request head and then drip the body, or never send
// it, or send large ones by the hundred: a live session's hooks are still
// applied at once, another session's token holds only its share, and the
// bridge and the design picker's routes refuse their requests from the head
// alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery/bridge.hpp"
#include "delivery/service.hpp"
#include "engineering/state.hpp"
#include "hooks/server.hpp"
#include "index/mcp_pool.hpp"
#include "platform/process.hpp"
#include "preview/design_picks.hpp"
#include "status/status_fixture.hpp"
#include "support/dense_json.hpp"
#include "support/fake_http_server.hpp"
#include "support/flood.hpp"
#include "support/own_process.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef KOVRA_SANITIZED
constexpr bool kTimed = false;  // the sanitizers' own cost says nothing of the server's speed
#else
constexpr bool kTimed = true;
#endif

using test::send_all;

// What arrives on `fd` until the peer closes or `limit` passes.
std::string read_answer(int fd, std::chrono::milliseconds limit) {
  timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return answer;
    }
  }
}

// Connections that each send a request head and then one body byte at a
// time; one the server closes is opened again at once, as an attacker would.
class DrippingBodies {
 public:
  DrippingBodies(uint16_t port, std::string head, std::size_t count) : port_(port), head_(std::move(head)) {
    for (std::size_t i = 0; i < count; ++i) fds_.push_back(open());
    dripper_ = std::thread([this] {
      while (!stop_) {
        for (int& fd : fds_) {
          if (fd < 0 || !send_all(fd, "x")) {
            if (fd >= 0) ::close(fd);
            fd = open();
            ++reopened_;
          }
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~DrippingBodies() {
    stop_ = true;
    dripper_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  std::size_t reopened() const { return reopened_; }

 private:
  int open() {
    const int fd = test::connect_loopback(port_);
    if (fd >= 0 && !send_all(fd, head_)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  uint16_t port_;
  std::string head_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread dripper_;
};

class SlowBodies : public test::StatusServerTest {
 protected:
  SlowBodies() {
    platform::raise_descriptor_limit();
    sessions->add("T1", 5, "tok");
    // Answers of the gate, which the relay's fallback never gives.
    services->engineering_gate = [](const std::string&, const std::string& token, const std::string& event,
                                    const json::Json&) {
      hooks::GateAnswer answer;
      if (token == "tok") answer.decision = json::Json{{"gate", event}};
      return answer;
    };
    restart_server();
  }

  std::string relay(const std::string& input) { return hook_relay(input, "T1", 5, "tok"); }

  // T1's SessionStart and PreToolUse through the real relay: each gets the
  // gate's answer and is applied within a second. The sanitizer build, far
  // slower than the relay's 800 ms allow, sends them and checks no speed.
  void expect_hooks_applied_at_once(const std::string& conversation) {
    const std::string start = fmt::format(R"({{"hookEventName":"SessionStart","conversationId":"{}"}})", conversation);
    const std::string started = relay(start);
    const std::string use = fmt::format(
        R"({{"hookEventName":"PreToolUse","conversationId":"{}","toolCall":{{"name":"run_command"}}}})", conversation);
    if (!kTimed) {
      (void)relay(use);
      return;
    }
    EXPECT_EQ(started, R"({"gate":"SessionStart"})");
    EXPECT_TRUE(applied_within(conversation, 1s));

    EXPECT_EQ(relay(use), R"({"gate":"PreToolUse"})");
    const auto working = [&] {
      const auto s = store->session(conversation);
      return s && s->state == agent_state::AgentState::Working;
    };
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until && !working()) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(working());
  }

  // T1's SessionStart sent raw: answered 200 with the gate's answer, and
  // applied within a second of being sent (in the sanitizer build, at all).
  void expect_raw_hook_applied_at_once(const std::string& conversation) {
    const auto sent = Clock::now();
    const auto reply =
        hook("T1", 5, fmt::format(R"({{"hookEventName":"SessionStart","conversationId":"{}"}})", conversation), "tok");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"gate":"SessionStart"})");
    const auto limit = kTimed ? std::chrono::duration_cast<std::chrono::milliseconds>(1s - (Clock::now() - sent))
                              : std::chrono::milliseconds(30s);
    EXPECT_TRUE(applied_within(conversation, limit));
  }

  // A head of another live session's own, declaring `declared` body bytes.
  std::string other_session_head(std::size_t declared) const {
    return fmt::format(
        "POST /kovra-hook?tab=T2&gen=3 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KOVRA-Hook-Token: tokB\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        port(), declared);
  }

  // Polls the store without going through the server.
  bool applied_within(const std::string& key, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (store->session(key)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return store->session(key).has_value();
  }
};

TEST_F(SlowBodies, LiveSessionHooksAreAppliedWhileSixHundredBodiesDrip) {
  // Bodies within what a stranger may send, so that they are read, and one far beyond.
  struct Case {
    const char* name;
    std::string target;
    std::string token_header;
    std::size_t declared;
  } cases[] = {
      {"hook without a token", "/kovra-hook?tab=T1&gen=5", "", 50'000},
      {"hook with a wrong token", "/kovra-hook?tab=T1&gen=5", "X-KOVRA-Hook-Token: nope\r\n", 50'000},
      {"hook of a wrong generation", "/kovra-hook?tab=T1&gen=4", "X-KOVRA-Hook-Token: tok\r\n", 50'000},
      {"status line", "/kovra-statusline?tab=T1&gen=5", "", 50'000},
      {"unknown path", "/elsewhere", "", 50'000},
      {"hook declaring a huge body", "/kovra-hook?tab=T1&gen=5", "", std::size_t{15} << 20},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        c.target, port(), c.token_header, c.declared);
    DrippingBodies attackers(port(), head, 600);
    std::this_thread::sleep_for(300ms);
    expect_hooks_applied_at_once(fmt::format("c{}", ++round));
  }
}

// Another live session, or a process inside it that read its token, holds
// connections with its proven token: they take no more than its share.
TEST_F(SlowBodies, AnotherSessionsProvenConnectionsLeaveRoomForThisOnesHooks) {
  sessions->add("T2", 3, "tokB");
  struct Case {
    const char* name;
    std::size_t declared;
  } cases[] = {
      {"small bodies that never end", 50'000},
      {"bodies of 16 MiB that never end", std::size_t{16} << 20},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrippingBodies attackers(port(), other_session_head(c.declared), 520);
    std::this_thread::sleep_for(300ms);
    expect_hooks_applied_at_once(fmt::format("held{}", ++round));
    // Those past the share wait for a place, then are refused or make way for
    // newcomers, and are opened again.
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until && attackers.reopened() < 520 - 64) std::this_thread::sleep_for(50ms);
    EXPECT_GE(attackers.reopened(), 520u - 64u);
    expect_hooks_applied_at_once(fmt::format("renewed{}", round));
  }
}

// Whether `flood` has had an answer 200 within `limit`.
bool answered_within(const test::Flood& flood, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto answers = flood.answers();
    if (answers.contains(200)) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The body kinds that cost a reader the most for their bytes, at `bytes`.
struct BodyKind {
  const char* name;
  std::string body;
};
std::vector<BodyKind> body_kinds(std::size_t bytes) {
  return {
      {"a plain string", "\"" + std::string(bytes - 2, 's') + "\""},
      {"[0,0,…]", test::dense_json_filling("", "0", "", bytes)},
      {"[{},{},…]", test::dense_json_filling("", "{}", "", bytes)},
      {"511 nested arrays of numbers", test::dense_json_filling(std::string(510, '['), "0", std::string(510, ']'), bytes)},
      {"an unterminated string", "\"" + std::string(bytes - 1, 'u')},
  };
}

// Memory these floods may take at most, from the server's limits: the body
// bytes proven requests hold (64 MiB); the one hook or status line the loop
// handles after answering it: its body (16 MiB) and its tree (strings at
// twice their bytes, 100,000 values at 80 bytes), twice for an ask_question
// whose arguments are read again; and the sixteen pool envelopes the pool's
// 32 MiB share lets be read at once (strings at twice their bytes, 4,096
// values a tree at 224 bytes).
constexpr long kMiB = 1024;  // in KiB
constexpr long kHookTreeKiB = 2 * 16 * kMiB + 100'000 * 80 / 1024;
constexpr long kPoolTreesKiB = 2 * 32 * kMiB + 16 * 4096 * 224 / 1024;
constexpr long kFloodFigureKiB = 64 * kMiB + 16 * kMiB + 2 * kHookTreeKiB + kPoolTreesKiB;
static_assert(kFloodFigureKiB < 256'000'000 / 1024);

TEST_F(SlowBodies, BodiesThatHoldTheMostForTheirBytesStayWithinTheFigure) {
  sessions->add("T2", 3, "tokB");
  services->mcp_pool = [](platform::loopback_http::Exchange& ex, const std::string&) {
    // Reads the envelope as the pool does, and answers as it answers one it cannot read.
    const bool readable = index::mcp_pool::parse_envelope(ex.request.body).has_value();
    ex.responder.send({readable ? 200 : 400, {}, readable ? "{}" : "invalid json"});
  };
  services->mcp_pool_token_matches = [](const std::string& token) { return token == "pool-tok"; };
  restart_server();
  const auto request = [&](const std::string& target, std::string_view token_header, const std::string& body) {
    return test::Flood::Request{
        fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n",
                    target, port(), token_header, body.size()),
        body};
  };
  // Built before the baseline: they are the senders' and stay.
  const std::vector<BodyKind> large = body_kinds(std::size_t{16} << 20);
  const std::vector<BodyKind> pooled = body_kinds(hooks::kPoolBodyBytes);

  const long before = test::resident_kib();
  test::reset_peak_resident();
  int round = 0;
  for (std::size_t k = 0; k < large.size(); ++k) {
    SCOPED_TRACE(large[k].name);
    std::vector<test::Flood::Request> requests;
    for (int i = 0; i < 3; ++i) {
      requests.push_back(request("/kovra-hook?tab=T2&gen=3", "X-KOVRA-Hook-Token: tokB\r\n", large[k].body));
      requests.push_back(request("/kovra-statusline?tab=T2&gen=3", "X-KOVRA-Hook-Token: tokB\r\n", large[k].body));
    }
    for (int i = 0; i < 16; ++i)
      requests.push_back(request("/kovra-mcp-pool", "X-KOVRA-Mcp-Token: pool-tok\r\n", pooled[k].body));
    test::Flood flood(port(), std::move(requests), /*again=*/false);
    std::this_thread::sleep_for(100ms);
    expect_hooks_applied_at_once(fmt::format("kind{}", ++round));
    flood.wait();
    // Each one answered as an unreadable body is: the hook "{}", the pool
    // 400. A loaded machine may leave one parked past its head time (503) or
    // sending its body past the slow time, dropped for a key holding less.
    const auto answers = flood.answers();
    for (const auto& [status, count] : answers) EXPECT_TRUE(status == 200 || status == 400 || status == 503) << status;
    const auto count_of = [&](int status) { return answers.contains(status) ? answers.at(status) : 0; };
    EXPECT_LE(count_of(200), 6u);
    EXPECT_LE(count_of(400), 16u);
    EXPECT_EQ(count_of(200) + count_of(400) + count_of(503) + flood.unanswered(), 22u);
  }
  const long growth = test::peak_resident_kib() - before;
#ifndef KOVRA_SANITIZED  // the sanitizer holds freed memory back on purpose
  EXPECT_LT(growth, kFloodFigureKiB) << growth << " KiB";
#endif
  (void)growth;
  services->mcp_pool_requests.close();
  services->mcp_pool_requests.join();
}

// Connections without any token, each sending whole hook bodies of the
// densest kind a stranger may send, one after another.
TEST_F(SlowBodies, StrangersSendingDenseBodiesHoldUpNoSession) {
  const std::string body = test::dense_json_filling("", "0", "", 64 * 1024);
  const std::string head = fmt::format(
      "POST /kovra-hook?tab=T1&gen=5 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      port(), body.size());
  test::Flood strangers(port(), std::vector<test::Flood::Request>(512, {head, body}));
  std::this_thread::sleep_for(300ms);
  for (int round = 1; round <= 3; ++round) expect_hooks_applied_at_once(fmt::format("beside-strangers{}", round));
  // They are answered too, as a body without an event is, or refused when
  // too many of them wait.
  EXPECT_TRUE(answered_within(strangers, 30s));
  strangers.stop();
  for (const auto& [status, count] : strangers.answers()) EXPECT_TRUE(status == 200 || status == 503) << status;
}

// Three other sessions each sending whole 16 MiB bodies, two at a time and
// again as each ends: more than all keys may hold together.
TEST_F(SlowBodies, ThreeSessionsFillingTheBodyTotalLeaveRoomForAnother) {
  const std::string body((std::size_t{16} << 20) - 64, 'x');
  std::vector<test::Flood::Request> requests;
  for (const char* token : {"tokB", "tokC", "tokD"}) {
    const std::string tab = fmt::format("tab-{}", token);
    sessions->add(tab, 3, token);
    for (int i = 0; i < 2; ++i)
      requests.push_back({fmt::format("POST /kovra-hook?tab={}&gen=3 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                      "X-KOVRA-Hook-Token: {}\r\nContent-Length: {}\r\n\r\n",
                                      tab, port(), token, body.size()),
                          body});
  }
  test::Flood flood(port(), std::move(requests));
  std::this_thread::sleep_for(300ms);
  for (int round = 1; round <= 3; ++round) {
    expect_raw_hook_applied_at_once(fmt::format("raw-beside-totals{}", round));
    expect_hooks_applied_at_once(fmt::format("beside-totals{}", round));
  }
  // They are served too.
  EXPECT_TRUE(answered_within(flood, 30s));
}

// Ten other sessions each sending whole 16 MiB hook bodies, two at a time
// and again as each ends: far more than all keys may hold together, of
// plain text and of escapes that cost the reader the most for their bytes.
TEST_F(SlowBodies, TenSessionsSendingLargeBodiesTwoAtATimeHoldUpNoOther) {
  // Each at the route's bound: four of them fill the total.
  const std::size_t bytes = platform::loopback_http::Limits{}.body_bytes;
  std::string escapes = "\"";
  while (escapes.size() + 6 < bytes) escapes += "\\u00e9";
  escapes += std::string(bytes - 1 - escapes.size(), ' ') + '"';
  const std::vector<BodyKind> kinds = {{"a plain string", "\"" + std::string(bytes - 2, 's') + "\""},
                                       {"a string of escapes", escapes}};
  int round = 0;
  for (const BodyKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<test::Flood::Request> requests;
    for (int k = 0; k < 10; ++k) {
      const std::string tab = fmt::format("tab-{}-{}", round, k), token = fmt::format("tok-{}-{}", round, k);
      sessions->add(tab, 3, token);
      for (int i = 0; i < 2; ++i)
        requests.push_back({fmt::format("POST /kovra-hook?tab={}&gen=3 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                        "X-KOVRA-Hook-Token: {}\r\nContent-Length: {}\r\n\r\n",
                                        tab, port(), token, kind.body.size()),
                            kind.body});
    }
    test::Flood flood(port(), std::move(requests));
    std::this_thread::sleep_for(300ms);
    for (int i = 1; i <= 3; ++i) expect_hooks_applied_at_once(fmt::format("beside-ten{}-{}", round, i));
    // They are served too.
    EXPECT_TRUE(answered_within(flood, 30s));
    ++round;
  }
}

// Seven other sessions and the index pool each holding their 64 connections
// with bodies that never end, renewed as they close: more than the book's
// places for proven connections.
TEST_F(SlowBodies, EightKeysHoldingEveryProvenPlaceLeaveRoomForAnother) {
  services->mcp_pool = [](platform::loopback_http::Exchange& ex, const std::string&) {
    ex.responder.send({400, {}, "invalid json"});
  };
  services->mcp_pool_token_matches = [](const std::string& token) { return token == "pool-tok"; };
  restart_server();
  std::vector<std::unique_ptr<DrippingBodies>> holders;
  for (int i = 0; i < 7; ++i) {
    const std::string tab = fmt::format("H{}", i);
    const std::string token = fmt::format("tokH{}", i);
    sessions->add(tab, 3, token);
    holders.push_back(std::make_unique<DrippingBodies>(
        port(),
        fmt::format("POST /kovra-hook?tab={}&gen=3 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KOVRA-Hook-Token: {}\r\n"
                    "Content-Length: 50000\r\n\r\n",
                    tab, port(), token),
        64));
  }
  holders.push_back(std::make_unique<DrippingBodies>(
      port(),
      fmt::format("POST /kovra-mcp-pool HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-KOVRA-Mcp-Token: pool-tok\r\n"
                  "Content-Length: 50000\r\n\r\n",
                  port()),
      64));
  std::this_thread::sleep_for(500ms);
  for (int round = 1; round <= 3; ++round) {
    expect_raw_hook_applied_at_once(fmt::format("raw-beside-places{}", round));
    expect_hooks_applied_at_once(fmt::format("beside-places{}", round));
  }
  holders.clear();
  services->mcp_pool_requests.close();
  services->mcp_pool_requests.join();
}

// The bridge behind the real status server, wired as start-up wires it.
class SlowBridgeBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    engineering = &app.manage(std::make_unique<engineering::Engineering>());
    app.manage(std::make_unique<delivery::Delivery>());
    engineering::register_tab(*engineering, "t1", folder.path(), "tok1");
    services = &app.manage(std::make_unique<hooks::StatusServices>());
    delivery::serve_bridge_route(app, *services);
    server.start(app);
  }

  // A head of `tab` announcing `declared` body bytes, sent on a new connection.
  int send_head(std::string_view tab, std::string_view token, std::size_t declared) {
    const int fd = test::connect_loopback(server.port());
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(send_all(fd, fmt::format("POST /kovra-delivery?tab={}&gen=7 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                         "X-KOVRA-Hook-Token: {}\r\nContent-Type: application/json\r\n"
                                         "Content-Length: {}\r\n\r\n",
                                         tab, server.port(), token, declared)));
    return fd;
  }

  // The answer to a whole request of `tab` on a new connection.
  std::string whole_request(std::string_view tab, std::string_view token, const std::string& body) {
    const int fd = send_head(tab, token, body.size());
    EXPECT_TRUE(send_all(fd, body));
    const std::string answer = read_answer(fd, 30s);
    ::close(fd);
    return answer;
  }

  static void expect_too_many(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 429 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" R"({"error":"请求过多，请稍后重试"})")) << answer;
  }

  test::TempDir folder;
  app::App app;
  engineering::Engineering* engineering = nullptr;
  hooks::StatusServices* services = nullptr;
  test::BridgeStatusServer server;
};

TEST_F(SlowBridgeBodies, WrongTokenIsRefusedBeforeAnyOfTheBodyIsSent) {
  for (const char* token : {"wrong", "tok1x", ""}) {
    SCOPED_TRACE(token);
    const int fd = send_head("t1", token, std::size_t{15} << 20);
    const std::string answer = read_answer(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" R"({"error":"该终端未登记或令牌无效"})")) << answer;
  }
  EXPECT_EQ(services->delivery_bridge_in_flight.load(), 0u);
}

TEST_F(SlowBridgeBodies, OneSessionsUnfinishedBodiesHoldOnlyItsShareOfTheSlots) {
  engineering::register_tab(*engineering, "t2", folder.path(), "tok2");
  const std::string body = R"({"action":"status"})";
  // Twenty unfinished bodies of one session: two of them hold slots.
  std::vector<int> held;
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    const int fd = send_head("t1", "tok1", body.size());
    ASSERT_TRUE(send_all(fd, body.substr(0, 3)));
    if (i >= 2) {
      expect_too_many(read_answer(fd, 5s));
      ::close(fd);
      ++refused;
      continue;
    }
    held.push_back(fd);
  }
  EXPECT_EQ(refused, 18);
  EXPECT_EQ(services->delivery_bridge_in_flight.load(), 2u);
  // Another session's request is admitted and worked on (up to the project
  // check: no project has in-session tasks on).
  const std::string admitted = whole_request("t2", "tok2", body);
  EXPECT_TRUE(admitted.starts_with("HTTP/1.1 403 ")) << admitted;
  for (int fd : held) ::close(fd);
}

TEST_F(SlowBridgeBodies, EightUnfinishedBodiesOfFourSessionsHoldEveryBridgeSlot) {
  for (int i = 2; i <= 5; ++i)
    engineering::register_tab(*engineering, fmt::format("t{}", i), folder.path(), fmt::format("tok{}", i));
  const std::string body = R"({"action":"status"})";
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    const int tab = 1 + i / 2;
    held.push_back(send_head(fmt::format("t{}", tab), fmt::format("tok{}", tab), body.size()));
    ASSERT_TRUE(send_all(held.back(), body.substr(0, 3)));
  }
  for (int i = 0; i < 300 && services->delivery_bridge_in_flight.load() < 8; ++i) std::this_thread::sleep_for(10ms);
  // A fifth session is refused from its head, its own body unfinished too.
  const int ninth = send_head("t5", "tok5", body.size());
  ASSERT_TRUE(send_all(ninth, body.substr(0, 3)));
  expect_too_many(read_answer(ninth, 5s));
  ::close(ninth);

  // Once the eight have their bodies they are worked on and free their slots.
  for (int fd : held) {
    ASSERT_TRUE(send_all(fd, body.substr(3)));
    const std::string answer = read_answer(fd, 30s);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
  }
  for (int i = 0; i < 3000 && services->delivery_bridge_in_flight.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(services->delivery_bridge_in_flight.load(), 0u);
  const std::string admitted = whole_request("t5", "tok5", body);
  EXPECT_TRUE(admitted.starts_with("HTTP/1.1 403 ")) << admitted;
}

// The design routes behind the real status server, wired as start-up wires
// them, with a count of the requests that reached their handler.
class DesignPickHeads : public ::testing::Test {
 protected:
  void SetUp() override {
    preview = &app.manage(std::make_unique<preview::PreviewState>());
    services = &app.manage(std::make_unique<hooks::StatusServices>());
    preview::serve_design_routes(app, *services);
    services->design = [this, answer = services->design](platform::loopback_http::Exchange& ex, bool off) {
      ++handled;
      answer(ex, off);
    };
    app.set_event_sink([this](std::string message) -> Status {
      const auto m = json::Json::parse(message);
      std::lock_guard lock(mu);
      if (m["event"] == "design-picked") picked.push_back(m["payload"]["id"].get<std::string>());
      picked_cv.notify_all();
      return {};
    });
    auto started = hooks::StatusServer::start(app, 0);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    preview->hook_port = server->port();
    preview->cdp_port = test::closed_port();  // no DevTools session: picks come without a screenshot
    preview->shared->target = preview::PreviewTarget{"tab-1", "t", "/p"};
    (void)preview::picker_script_for(*preview);
    token = preview->picker_token->get();
    ASSERT_FALSE(token.empty());
  }
  void TearDown() override {
    if (server) server->stop();
  }

  std::string head(std::string_view method, const std::string& target, std::size_t declared) const {
    return fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n",
        method, target, server->port(), declared);
  }

  // Sends `text` on a new connection and reads the answer until the server closes.
  std::string exchange(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    const int fd = test::connect_loopback(server->port());
    if (fd < 0) return {};
    const bool sent = send_all(fd, text);
    const std::string answer = read_answer(fd, limit);
    ::close(fd);
    return sent ? answer : "(not sent) " + answer;
  }

  // The wrong tokens, on both routes.
  std::vector<std::string> wrong_targets() const {
    std::vector<std::string> targets;
    for (const char* path : {"/kovra-design", "/kovra-design-off"}) {
      for (const std::string& query :
           {std::string(), std::string("?t="), std::string("?t=wrong"), "?t=" + token.substr(0, token.size() - 1),
            "?t=" + token + "0", "?x=" + token, "?tt=" + token})
        targets.push_back(path + query);
    }
    return targets;
  }

  bool picked_within(const std::string& id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return picked_cv.wait_for(lock, limit, [&] { return std::find(picked.begin(), picked.end(), id) != picked.end(); });
  }

  app::App app;
  preview::PreviewState* preview = nullptr;
  hooks::StatusServices* services = nullptr;
  std::unique_ptr<hooks::StatusServer> server;
  std::string token;
  std::atomic<int> handled{0};
  std::mutex mu;
  std::condition_variable picked_cv;
  std::vector<std::string> picked;
};

std::string pick_body(std::string_view id) {
  return json::Json{{"id", id},    {"url", "http://127.0.0.1:1/"},   {"selector", "#b"}, {"tag", "button"},
                    {"text", "t"}, {"html", std::string(3000, 'h')}, {"styles", ""},     {"rect", {1, 2, 3, 4}},
                    {"dpr", 1}}
      .dump();
}

void expect_refused_token(const std::string& answer) {
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
  EXPECT_NE(answer.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ntoken")) << answer;
}

TEST_F(DesignPickHeads, TwoThousandWrongTokenPicksReachNoHandler) {
  const std::vector<std::string> targets = wrong_targets();
  const std::string body = pick_body("stranger");
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int i = s; i < 2000; i += 4) {
        const std::string& target = targets[static_cast<std::size_t>(i) % targets.size()];
        const std::string answer = exchange(head("POST", target, body.size()) + body);
        if (answer.starts_with("HTTP/1.1 403 ") && answer.ends_with("\r\n\r\ntoken")) ++refused;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 2000);
  EXPECT_EQ(handled.load(), 0);

  // The picker's own pick is still taken, and handled once.
  const std::string mine = pick_body("mine");
  const std::string answer = exchange(head("POST", "/kovra-design?t=" + token, mine.size()) + mine);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  EXPECT_TRUE(picked_within("mine", 30s));
  EXPECT_EQ(handled.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(picked, std::vector<std::string>{"mine"});
}

TEST_F(DesignPickHeads, AWrongTokenIsRefusedBeforeAnyOfTheBodyIsSent) {
  // Each head announces a body within the pick bound and sends none of it.
  for (const std::string& target : wrong_targets()) {
    SCOPED_TRACE(target);
    expect_refused_token(exchange(head("POST", target, 2000), 5s));
  }
  // A preflight needs no token and is answered there too.
  const std::string preflight = exchange(head("OPTIONS", "/kovra-design", 0), 5s);
  EXPECT_TRUE(preflight.starts_with("HTTP/1.1 204 ")) << preflight;
  EXPECT_NE(preflight.find("Access-Control-Allow-Methods: POST, OPTIONS\r\n"), std::string::npos) << preflight;
  EXPECT_EQ(handled.load(), 0);

  // The right token's switch-off reads no body either.
  {
    std::lock_guard lock(*preview->lock);
    preview->shared->picker_on = true;
  }
  const std::string off = exchange(head("POST", "/kovra-design-off?t=" + token, 2000), 5s);
  EXPECT_TRUE(off.starts_with("HTTP/1.1 200 ")) << off;
  EXPECT_TRUE(off.ends_with("\r\n\r\nok")) << off;
  std::lock_guard lock(*preview->lock);
  EXPECT_FALSE(preview->shared->picker_on);
}

}  // namespace
}  // namespace kovra

// A relay that turns on the desktop: it pushes a request body at a local
// server that takes nothing in, opens streams it never ends, and writes its
// own lines into the request heads. The tunnel keeps its memory, threads and
// descriptors bounded and forwards only heads that make one request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "support/dense_json.hpp"
#include "support/own_process.hpp"
#include "tunnel/fake_relay.hpp"
#include "tunnel/link.hpp"
#include "tunnel/wire.hpp"

namespace kovra::tunnel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeRelay;
using test::relay_frame;
using test::resident_kib;
using test::thread_count;

std::string open_head(const std::string& sub, const nlohmann::json& fields = nlohmann::json::object()) {
  nlohmann::json head = {{"sub", sub}, {"method", "GET"}, {"url", "/"}, {"headers", nlohmann::json::object()}};
  head.update(fields);
  return head.dump();
}

struct HostileRelay : ::testing::Test {
  test::HoldingServer holder;  // takes nothing in
  test::RawHttpServer server{
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); }};
  FakeRelay relay;
  app::AppState config{app::Config{}};
  TunnelState state;

  void SetUp() override {
    state.services.relay_room = [] { return std::string("room"); };
    state.services.phone_token = [] { return std::string("token"); };
    config.with_config([&](app::Config& c) {
      c.settings.tunnelEnabled = true;
      c.settings.mobileRelayEnabled = true;
      c.settings.mobileRelayUrl = relay.url();
      c.settings.tunnelMappings = {{"1", "hold", holder.port(), true}, {"2", "web", server.port(), true}};
    });
  }
  void TearDown() override { state.shutdown(); }

  std::shared_ptr<FakeRelay::Peer> connect_confirmed() {
    start_link(config, state);
    auto peer = relay.accept();
    if (!peer || !peer->next()) return nullptr;
    peer->send_text(R"({"type":"tunnel-registered","active":["hold","web"]})");
    if (!eventually([&] { return state.online->load(); })) return nullptr;
    return peer;
  }
};

TEST_F(HostileRelay, AGibibyteForALocalServerThatNeverReadsEndsTheStreamInBoundedMemory) {
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  constexpr std::size_t kPush = std::size_t{1} << 30;
  constexpr std::size_t kFrame = 64 * 1024;
  peer->send_binary(relay_frame(
      1, 7,
      open_head("hold",
                {{"method", "PUT"}, {"url", "/upload"}, {"headers", {{"Content-Length", std::to_string(kPush)}}}})));
  ASSERT_TRUE(eventually([&] { return holder.accepted() == 1; }));

  const long before = resident_kib();
  long peak = before;
  const std::string body = relay_frame(2, 7, std::string(kFrame, 'x'));
  std::size_t pushed = 0;
  std::optional<std::string> answer;
  // The relay pushes until the stream is ended, as a relay that heeds the
  // desktop would.
  while (pushed < kPush) {
    peer->send_binary_paced(body);
    pushed += kFrame;
    if (pushed % (16 * kFrame) == 0) {
      peak = std::max(peak, resident_kib());
      if ((answer = peer->next_frame(7, 0ms))) break;
    }
  }
  if (!answer) answer = peer->next_frame(7, 5s);
  peak = std::max(peak, resident_kib());

  EXPECT_EQ(answer, frame_head(TunnelFrameType::ResponseFail, 7));
  EXPECT_LT(pushed, kPush / 8) << "the stream was not ended while the relay pushed";
#ifndef KOVRA_SANITIZED  // the sanitizer holds freed memory back on purpose
  // Without a bound the whole push piled up (about 1 GiB).
  EXPECT_LT(peak - before, 128 * 1024) << peak - before << " KiB";
#endif
  // The stream let go of its local connection; the link still serves.
  EXPECT_TRUE(eventually([&] { return holder.open_connections() == 0; }));
  peer->send_binary(relay_frame(1, 8, open_head("web")));
  const auto head = peer->next_frame(8);
  ASSERT_TRUE(head);
  EXPECT_EQ(static_cast<uint8_t>((*head)[0]), 16);
}

TEST_F(HostileRelay, StreamsNeverEndedAreRefusedPastTheBound) {
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  const long threads_before = thread_count();
  constexpr uint32_t kOpens = 3000;
  for (uint32_t id = 1; id <= kOpens; ++id)
    peer->send_binary(relay_frame(1, id, open_head("hold", {{"url", "/events"}})));

  // Every open past the bound is answered at once with exactly 19 and its id.
  std::set<uint32_t> refused;
  while (refused.size() < kOpens - kMaxStreams) {
    auto m = peer->next(5s);
    if (!m) break;
    auto f = parse_frame(m->data);
    ASSERT_TRUE(m->binary && f);
    EXPECT_EQ(m->data, frame_head(TunnelFrameType::ResponseFail, f->stream_id));
    refused.insert(f->stream_id);
  }
  ASSERT_EQ(refused.size(), kOpens - kMaxStreams);
  EXPECT_EQ(*refused.begin(), kMaxStreams + 1);
  EXPECT_TRUE(eventually([&] { return holder.accepted() == kMaxStreams; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(holder.accepted(), kMaxStreams);
  EXPECT_LE(thread_count(), threads_before + static_cast<long>(kMaxStreams));

  // Streams that end give their places to new ones.
  for (uint32_t id = 1; id <= 10; ++id) peer->send_binary(relay_frame(4, id));
  ASSERT_TRUE(eventually([&] { return holder.open_connections() == kMaxStreams - 10; }));
  std::size_t served = 0;
  for (uint32_t id = 5001; served < 10 && id < 5100; ++id) {
    const std::size_t held = holder.accepted();
    peer->send_binary(relay_frame(1, id, open_head("hold")));
    std::optional<std::string> refusal;
    ASSERT_TRUE(eventually([&] { return holder.accepted() > held || (refusal = peer->next_frame(id, 0ms)); }));
    if (!refusal) ++served;
  }
  EXPECT_EQ(served, 10u);
  EXPECT_EQ(holder.open_connections(), kMaxStreams);
}

// Texts and request heads of small values at the link's message limit: read
// whole, each would cost gigabytes. Each is read no further than its bound
// and handled as text that is no JSON; real ones still read.
TEST_F(HostileRelay, JsonOfSmallValuesAtTheMessageLimitIsReadNoFurtherThanItsBound) {
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  constexpr std::size_t kLimit = std::size_t{64} << 20;  // the link's largest message
  constexpr std::size_t kHead = kLimit - 5;              // a frame's payload
  struct Row {
    const char* name;
    std::string message;
    TunnelFrameType answer;  // to an open; none to a text
  } rows[] = {
      {"a reply of [0,0,…]",
       test::dense_json_filling(R"({"type":"tunnel-registered","active":)", "0", "}", kLimit),
       {}},
      {"a reply of [{},{},…]",
       test::dense_json_filling(R"({"conflicts":)", "{}", R"(,"type":"tunnel-registered"})", kLimit),
       {}},
      {"a head of [0,0,…]", relay_frame(1, 41, test::dense_json_filling({}, "0", {}, kHead)),
       TunnelFrameType::ResponseFail},
      {"a head of [{},{},…]",
       relay_frame(32, 42,
                   test::dense_json_filling(R"({"sub":"web","url":"/ws","headers":{"X-A":)", "{}", "}}", kHead)),
       TunnelFrameType::UpgradeClose},
  };
  const long before = resident_kib();
  test::reset_peak_resident();
  uint32_t id = 100;
  for (auto& row : rows) {
    if (row.answer == TunnelFrameType{}) {
      peer->send_text(std::move(row.message));
    } else {
      const auto open = parse_frame(row.message)->stream_id;
      peer->send_binary(std::move(row.message));
      EXPECT_EQ(peer->next_frame(open), frame_head(row.answer, open)) << row.name;
    }
    // The link goes on: an open after it is served.
    peer->send_binary(relay_frame(1, ++id, open_head("web")));
    const auto head = peer->next_frame(id);
    ASSERT_TRUE(head) << row.name;
    EXPECT_EQ(static_cast<uint8_t>((*head)[0]), 16) << row.name;
  }
  const long growth = test::peak_resident_kib() - before;
#ifndef KOVRA_SANITIZED  // the sanitizer holds freed memory back on purpose
  // The link's copy of one message (64 MiB), with room for the rest; read
  // whole, the four messages took 2.4 GB.
  EXPECT_LT(growth, 256 * 1024) << growth << " KiB";
#endif
  (void)growth;
  // Neither refused reply touched the lists.
  EXPECT_EQ(state.active->copy(), (std::vector<std::string>{"hold", "web"}));
  EXPECT_TRUE(state.conflicts->copy().empty());

  // A reply for two thousand mappings and a head of a hundred headers read.
  nlohmann::json names = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i) names.push_back("app" + std::to_string(i));
  peer->send_text(nlohmann::json{{"type", "tunnel-registered"}, {"active", names}, {"conflicts", {"web"}}}.dump());
  ASSERT_TRUE(eventually([&] { return state.conflicts->copy() == std::vector<std::string>{"web"}; }));
  EXPECT_EQ(state.active->copy().size(), 2000u);
  nlohmann::json headers = {{"Cookie", {"a=1", "b=2"}}};
  for (int i = 0; i < 100; ++i) headers["X-Header-" + std::to_string(i)] = std::string(40, 'v');
  peer->send_binary(relay_frame(1, ++id, open_head("web", {{"headers", headers}})));
  const auto head = peer->next_frame(id);
  ASSERT_TRUE(head);
  EXPECT_EQ(static_cast<uint8_t>((*head)[0]), 16);
  ASSERT_TRUE(server.wait_requests(5));
  const std::string last = server.requests().back();
  EXPECT_NE(last.find("\r\nCookie: a=1\r\nCookie: b=2\r\n"), std::string::npos);
  EXPECT_NE(last.find("\r\nX-Header-99: " + std::string(40, 'v') + "\r\n"), std::string::npos);
}

TEST_F(HostileRelay, LineBreaksInARequestHeadAreRefused) {
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  struct Case {
    const char* name;
    uint8_t type;
    nlohmann::json fields;
    uint8_t answer;
  } cases[] = {
      {"CR LF in a header value", 1, {{"headers", {{"X-A", "1\r\nHost: evil.example"}}}}, 19},
      {"LF in an array item", 1, {{"headers", {{"X-A", {"ok", "2\nX-B: 3"}}}}}, 19},
      {"a second request in the URL", 1, {{"url", "/a HTTP/1.1\r\nHost: evil\r\n\r\nGET /b"}}, 19},
      {"NUL in the method", 1, {{"method", std::string("GE\0T", 4)}}, 19},
      {"CR in a header name", 1, {{"headers", {{"X-A\rHost", "1"}}}}, 19},
      {"a header name that is no token", 1, {{"headers", {{"X A:", "1"}}}}, 19},
      {"CR LF in an upgraded stream's header", 32, {{"headers", {{"Upgrade", "websocket\r\nHost: evil"}}}}, 35},
  };
  uint32_t id = 100;
  for (const auto& c : cases) {
    peer->send_binary(relay_frame(c.type, ++id, open_head("web", c.fields)));
    EXPECT_EQ(peer->next_frame(id), std::string(1, static_cast<char>(c.answer)) + frame_head({}, id).substr(1))
        << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
  // Unusual but whole heads still pass.
  peer->send_binary(relay_frame(1, ++id, open_head("web", {{"headers", {{"X-!#$%&'*+.^_`|~", "a\tb 密"}}}})));
  const auto head = peer->next_frame(id);
  ASSERT_TRUE(head);
  EXPECT_EQ(static_cast<uint8_t>((*head)[0]), 16);
  ASSERT_TRUE(server.wait_requests(1));
  EXPECT_NE(server.requests().at(0).find("\r\nX-!#$%&'*+.^_`|~: a\tb 密\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kovra::tunnel

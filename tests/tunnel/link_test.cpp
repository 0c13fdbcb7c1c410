// The tunnel link against a fake relay on 127.0.0.1: registration, streams
// carried to a local server, refusals, reconnects and generations.
#include "tunnel/link.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "app/app_state.hpp"
#include "support/blocking_lookup.hpp"
#include "tunnel/fake_relay.hpp"
#include "tunnel/mappings.hpp"
#include "tunnel/wire.hpp"

namespace kovra::tunnel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeRelay;
using test::RawHttpServer;
using test::relay_frame;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string open_head(const std::string& sub, const std::string& method, const std::string& url,
                      nlohmann::json headers = nlohmann::json::object()) {
  return nlohmann::json{{"sub", sub}, {"method", method}, {"url", url}, {"headers", std::move(headers)}}.dump();
}

struct LinkFixture : ::testing::Test {
  RawHttpServer local{[this](const std::string& raw) { return answer(raw); }};
  FakeRelay relay;
  app::AppState config{app::Config{}};
  TunnelState state;
  std::function<std::string(const std::string&)> answer = [](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };

  void SetUp() override {
    state.timing.retry_pause = 200ms;
    state.timing.retry_step = 10ms;
    state.services.relay_room = [] { return std::string("room-1"); };
    state.services.phone_token = [] { return std::string("token-1"); };
    config.with_config([&](app::Config& c) {
      c.settings.tunnelEnabled = true;
      c.settings.mobileRelayEnabled = true;
      c.settings.mobileRelayUrl = "  " + relay.url() + "/base//  ";
      c.settings.tunnelSecret = "s3cret";
      c.settings.tunnelMappings = {{"id-1", "blog", local.port(), true}, {"id-2", "off", local.port(), false}};
    });
  }
  void TearDown() override { state.shutdown(); }

  // A started link's connection, registered and confirmed.
  std::shared_ptr<FakeRelay::Peer> connect_confirmed() {
    start_link(config, state);
    auto peer = relay.accept();
    if (!peer) return nullptr;
    auto reg = peer->next();
    if (!reg || reg->binary) return nullptr;
    peer->send_text(R"({"type":"tunnel-registered","active":["blog",3],"conflicts":["x"]})");
    if (!eventually([&] { return state.online->load(); })) return nullptr;
    return peer;
  }

  // Frames of a stream until its end (18, 19 or 35).
  std::vector<std::string> frames_until_end(FakeRelay::Peer& peer, uint32_t id) {
    std::vector<std::string> frames;
    while (auto f = peer.next_frame(id)) {
      frames.push_back(*f);
      const uint8_t type = static_cast<uint8_t>((*f)[0]);
      if (type == 18 || type == 19 || type == 35) break;
    }
    return frames;
  }
};

TEST_F(LinkFixture, RegistersMappingsOnTheTunnelPath) {
  start_link(config, state);
  auto peer = relay.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(relay.last_target(), "/base/__kovra_tunnel__");
  auto reg = peer->next();
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->binary);
  EXPECT_EQ(reg->data,
            R"({"room":"room-1","secret":"s3cret","token":"token-1","tunnels":[{"enabled":true,"sub":"blog"},)"
            R"({"enabled":false,"sub":"off"}],"type":"tunnel-register"})");
  EXPECT_FALSE(state.online->load());
  peer->send_text("not json");
  peer->send_text(R"({"type":"tunnel-registered","active":["blog",3]})");
  ASSERT_TRUE(eventually([&] { return state.online->load(); }));
  EXPECT_EQ(state.active->copy(), std::vector<std::string>{"blog"});
  EXPECT_TRUE(state.conflicts->copy().empty());
  // One link per generation however often it is asked for.
  start_link(config, state);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.connections(), 1u);
}

TEST(TunnelLinkUrl, TrimsAndAppendsTheTunnelPath) {
  EXPECT_EQ(link_url("  wss://relay.example//  "), "wss://relay.example/__kovra_tunnel__");
  EXPECT_EQ(link_url("wss://relay.example:8443/r/"), "wss://relay.example:8443/r/__kovra_tunnel__");
  EXPECT_FALSE(link_url("   "));
}

TEST_F(LinkFixture, TheSecretGoesOnlyOverTlsOrToThisMachine) {
  // Refused before any connection is tried.
  for (const char* url : {"ws://relay.example/__kovra_tunnel__", "ws://10.1.2.3:80/__kovra_tunnel__"})
    EXPECT_EQ(tunnel_link_worker(config, state, url, state.generation->load()).error(),
              "中继地址须为 wss://（ws:// 只用于本机）")
        << url;
  EXPECT_FALSE(tunnel_link_worker(config, state, "http://127.0.0.1:1/x", state.generation->load()));
  EXPECT_EQ(relay.connections(), 0u);
}

TEST_F(LinkFixture, CarriesHttpBytesIdenticalBothWays) {
  const std::string request_body = random_bytes(300 * 1024, 1);
  const std::string response_body = random_bytes(500 * 1024 + 17, 2);
  answer = [&](const std::string&) {
    return "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(response_body.size()) +
           "\r\nX-Kind: bin\r\n\r\n" + response_body;
  };
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  peer->send_binary(relay_frame(
      1, 42, open_head("BLOG", "PUT", "/up?x=1", {{"Content-Length", std::to_string(request_body.size())}})));
  for (std::size_t at = 0; at < request_body.size(); at += 7000)
    peer->send_binary(relay_frame(2, 42, request_body.substr(at, 7000)));
  peer->send_binary(relay_frame(3, 42));

  const auto frames = frames_until_end(*peer, 42);
  ASSERT_GE(frames.size(), 3u);
  ASSERT_EQ(frames.front()[0], 16);
  const auto head = nlohmann::json::parse(frames.front().substr(5));
  EXPECT_EQ(head["status"], 201);
  EXPECT_EQ(head["statusText"], "Created");
  EXPECT_EQ(head["headers"]["X-Kind"], "bin");
  std::string body;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i][0], 17);
    EXPECT_LE(frames[i].size() - 5, 16384u);
    body += frames[i].substr(5);
  }
  EXPECT_EQ(frames.back(), frame_head(TunnelFrameType::ResponseEnd, 42));
  EXPECT_TRUE(body == response_body);

  ASSERT_TRUE(local.wait_requests(1));
  const std::string raw = local.requests().at(0);
  const auto blank = raw.find("\r\n\r\n");
  EXPECT_EQ(raw.substr(0, blank + 4), "PUT /up?x=1 HTTP/1.1\r\nContent-Length: " + std::to_string(request_body.size()) +
                                          "\r\nHost: 127.0.0.1:" + std::to_string(local.port()) +
                                          "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.substr(blank + 4) == request_body);
}

TEST_F(LinkFixture, OpensWithoutAServingMappingAreRefusedWithFiveBytes) {
  config.with_config([&](app::Config& c) {
    c.settings.tunnelMappings.push_back({"id-3", "own", c.settings.hookPort, true});
  });
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  struct Case {
    uint8_t type;
    const char* sub;
    uint8_t answer;
  } cases[] = {{1, "nobody", 19}, {32, "nobody", 35}, {1, "off", 19}, {1, "own", 19}};
  uint32_t id = 100;
  for (const auto& c : cases) {
    peer->send_binary(relay_frame(c.type, ++id, open_head(c.sub, "GET", "/")));
    EXPECT_EQ(peer->next_frame(id),
              std::string(1, static_cast<char>(c.answer)) + frame_head(TunnelFrameType::RequestOpen, id).substr(1))
        << c.sub;
  }
  // Junk and frames for ids that are not open change nothing and answer nothing.
  for (const auto& junk : {std::string("\x01\x00\x00", 3), relay_frame(0, 1), relay_frame(5, 1), relay_frame(33, 1),
                           relay_frame(50, 1), relay_frame(2, 999, "x"), relay_frame(3, 999), relay_frame(4, 999),
                           relay_frame(48, 999), relay_frame(49, 999), relay_frame(1, 200, "{not json")})
    peer->send_binary(junk);
  EXPECT_EQ(peer->next_frame(200), frame_head(TunnelFrameType::ResponseFail, 200));
  EXPECT_FALSE(peer->next_frame(999, 200ms));
  // The master switch off refuses every open.
  config.with_config([&](app::Config& c) { c.settings.tunnelEnabled = false; });
  peer->send_binary(relay_frame(1, 300, open_head("blog", "GET", "/")));
  EXPECT_EQ(peer->next_frame(300), frame_head(TunnelFrameType::ResponseFail, 300));
}

TEST_F(LinkFixture, UpgradedStreamsPipeRawBytes) {
  answer = [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\nhello"); };
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  peer->send_binary(relay_frame(
      32, 9, open_head("blog", "GET", "/ws", {{"Origin", "https://blog.example"}, {"Upgrade", "websocket"}})));
  std::string piped;
  auto frames = frames_until_end(*peer, 9);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), frame_head(TunnelFrameType::UpgradeClose, 9));
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i][0], 34);
    piped += frames[i].substr(5);
  }
  EXPECT_EQ(piped, "HTTP/1.1 101 Switching Protocols\r\n\r\nhello");
  ASSERT_TRUE(local.wait_requests(1));
  EXPECT_NE(local.requests().at(0).find("Origin: http://127.0.0.1:" + std::to_string(local.port()) + "\r\n"),
            std::string::npos);
}

TEST_F(LinkFixture, ReconnectsAfterItsPauseWhenTheRelayEndsTheConnection) {
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"error","message":"bad secret"})");
  ASSERT_TRUE(eventually([&] { return !state.online->load(); }));
  auto second = relay.accept();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->next());
  second->close();
  auto third = relay.accept();
  ASSERT_TRUE(third);
  auto reg = third->next();
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->data.find("tunnel-register"), std::string::npos);
}

// The link's connect gives up once its generation moves on, also while the
// relay host's name lookup has not answered: the shutdown joins this thread.
TEST_F(LinkFixture, AGenerationChangeEndsAConnectStillLookingUpTheRelayHost) {
  auto gate = std::make_shared<test::LookupGate>();
  state.services.relay_lookup = test::blocking_lookup(gate);
  const uint64_t gen = state.generation->load();
  Status ended;
  std::thread worker([&] { ended = tunnel_link_worker(config, state, "wss://relay.invalid:9/__kovra_tunnel__", gen); });
  gate->wait(&test::LookupGate::started);
  ASSERT_TRUE(gate->is(&test::LookupGate::started));
  state.generation->fetch_add(1);
  worker.join();
  EXPECT_FALSE(gate->is(&test::LookupGate::finished)) << "the connect waited for the lookup";
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "连接已取消");
  gate->set(&test::LookupGate::released);
}

TEST_F(LinkFixture, AGenerationChangeEndsTheLinkAndItsStreams) {
  answer = [](const std::string&) { return std::string(); };  // holds the connection
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  peer->send_binary(relay_frame(1, 5, open_head("blog", "GET", "/hold")));
  ASSERT_TRUE(local.wait_requests(1));
  state.generation->fetch_add(1);
  EXPECT_TRUE(eventually([&] { return local.closed_by_client() == 1; }));
  EXPECT_TRUE(eventually([&] { return peer->ended(); }));
  EXPECT_FALSE(state.online->load());
  std::this_thread::sleep_for(400ms);  // past the pause: no new attempt
  EXPECT_EQ(relay.connections(), 1u);
}

TEST_F(LinkFixture, StreamsOfAConnectionThatEndedLetGoOfTheirLocalSockets) {
  answer = [](const std::string&) { return std::string(); };  // holds the connection
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  peer->send_binary(relay_frame(1, 5, open_head("blog", "GET", "/events")));
  peer->send_binary(relay_frame(32, 6, open_head("blog", "GET", "/ws", {{"Upgrade", "websocket"}})));
  ASSERT_TRUE(local.wait_requests(2));
  // The relay goes away; the generation stays, so the link connects again.
  peer->close();
  EXPECT_TRUE(eventually([&] { return local.closed_by_client() == 2; }));
  auto again = relay.accept();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->next());
}

TEST_F(LinkFixture, AResponseWaitsForARelayThatTakesItInSlowly) {
  const std::string body = random_bytes(64 << 20, 4);
  answer = [&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  peer->hold_reading(true);
  peer->send_binary(relay_frame(1, 11, open_head("blog", "GET", "/big")));
  ASSERT_TRUE(local.wait_requests(1));
  // The desktop reads from the local server only as far as the relay keeps up.
  std::size_t taken = 0;
  for (int still = 0; still < 10;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = local.bytes_sent();
    still = now == taken ? still + 1 : 0;
    taken = now;
  }
  EXPECT_LT(taken, body.size() / 2);
  peer->hold_reading(false);
  const auto frames = frames_until_end(*peer, 11);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front()[0], 16);
  EXPECT_EQ(frames.back(), frame_head(TunnelFrameType::ResponseEnd, 11));
  std::size_t got = 0;
  bool same = true;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    same = same && body.compare(got, frames[i].size() - 5, frames[i], 5) == 0;
    got += frames[i].size() - 5;
  }
  EXPECT_EQ(got, body.size());
  EXPECT_TRUE(same);
  EXPECT_EQ(relay.connections(), 1u);
}

TEST_F(LinkFixture, AReopenedIdAbortsTheOldStreamAndKeepsTheNewOne) {
  answer = [](const std::string&) { return std::string(); };
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  peer->send_binary(relay_frame(1, 5, open_head("blog", "GET", "/first")));
  ASSERT_TRUE(local.wait_requests(1));
  peer->send_binary(relay_frame(1, 5, open_head("blog", "GET", "/second")));
  ASSERT_TRUE(local.wait_requests(2));
  EXPECT_TRUE(eventually([&] { return local.closed_by_client() == 1; }));
  // The first stream's end must not have removed the second's row: a cancel
  // still reaches it.
  std::this_thread::sleep_for(100ms);
  peer->send_binary(relay_frame(4, 5));
  EXPECT_TRUE(eventually([&] { return local.closed_by_client() == 2; }));
  EXPECT_FALSE(peer->next_frame(5, 100ms));
}

TEST_F(LinkFixture, AStaleLinkNeverClearsANewerOnline) {
  relay.delay_next_handshake(1500ms);
  start_link(config, state);  // stuck in its opening handshake
  std::this_thread::sleep_for(100ms);
  restart_link({config, state}, true, true);
  auto newer = relay.accept();
  ASSERT_TRUE(newer);
  ASSERT_TRUE(newer->next());
  newer->send_text(R"({"type":"tunnel-registered","active":["blog"]})");
  ASSERT_TRUE(eventually([&] { return state.online->load(); }));
  auto stale = relay.accept();
  ASSERT_TRUE(stale);
  EXPECT_TRUE(eventually([&] { return stale->ended(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(state.online->load());
  EXPECT_EQ(state.active->copy(), std::vector<std::string>{"blog"});
}

TEST_F(LinkFixture, AStreamWhoseLocalServerStopsReadingEndsAsFailed) {
  test::HoldingServer holder;
  config.with_config([&](app::Config& c) {
    c.settings.tunnelMappings.push_back({"id-3", "hold", holder.port(), true});
  });
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  struct Case {
    uint8_t open;
    uint8_t data;
    TunnelFrameType end;
  } cases[] = {{1, 2, TunnelFrameType::ResponseFail}, {32, 34, TunnelFrameType::UpgradeClose}};
  uint32_t id = 20;
  for (const auto& c : cases) {
    ++id;
    const std::size_t held = holder.accepted();
    peer->send_binary(relay_frame(c.open, id, open_head("hold", "POST", "/")));
    ASSERT_TRUE(eventually([&] { return holder.accepted() == held + 1; }));
    const std::string chunk = relay_frame(c.data, id, std::string(64 * 1024, 'b'));
    std::size_t pushed = 0;
    std::optional<std::string> answer;
    while (!answer && pushed < (std::size_t{512} << 20)) {
      peer->send_binary_paced(chunk);
      pushed += 64 * 1024;
      answer = peer->next_frame(id, 0ms);
    }
    EXPECT_EQ(answer, frame_head(c.end, id));
    EXPECT_GE(pushed, kStreamQueueBytes);
    // Its local connection goes; what the relay still sends for it is dropped.
    EXPECT_TRUE(eventually([&] { return holder.open_connections() == 0; }));
    peer->send_binary(chunk);
    EXPECT_FALSE(peer->next_frame(id, 100ms));
  }
}

TEST_F(LinkFixture, AnUploadBeyondTheQueueBoundsReachesALocalServerThatKeepsUp) {
  const std::size_t size = kLinkQueueBytes + kStreamQueueBytes;
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  peer->send_binary(relay_frame(1, 12, open_head("blog", "PUT", "/big", {{"Content-Length", std::to_string(size)}})));
  std::string piece(64 * 1024, '\0');
  for (std::size_t at = 0; at < size; at += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((at + i) * 7 / 5);
    peer->send_binary_paced(relay_frame(2, 12, piece));
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // no faster than a fast link's relay
  }
  peer->send_binary(relay_frame(3, 12));
  const auto frames = frames_until_end(*peer, 12);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front()[0], 16);
  EXPECT_EQ(frames.back(), frame_head(TunnelFrameType::ResponseEnd, 12));
  ASSERT_TRUE(local.wait_requests(1));
  const std::string raw = local.requests().at(0);
  const std::size_t start = raw.find("\r\n\r\n") + 4;
  ASSERT_EQ(raw.size() - start, size);
  bool same = true;
  for (std::size_t i = 0; i < size && same; ++i) same = raw[start + i] == static_cast<char>(i * 7 / 5);
  EXPECT_TRUE(same);
}

TEST_F(LinkFixture, PausedStreamsReadNothingUntilResumed) {
  const std::string body = random_bytes(96 * 1024, 3);
  answer = [&](const std::string&) {
    std::this_thread::sleep_for(300ms);  // the pause is in force before anything is sent
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto peer = connect_confirmed();
  ASSERT_TRUE(peer);
  peer->send_binary(relay_frame(48, 8));  // not open yet: ignored
  peer->send_binary(relay_frame(1, 8, open_head("blog", "GET", "/")));
  peer->send_binary(relay_frame(48, 8));
  ASSERT_TRUE(local.wait_requests(1));
  std::vector<std::string> frames;
  while (auto f = peer->next_frame(8, 300ms)) frames.push_back(*f);
  const std::size_t while_paused = frames.size();
  EXPECT_LE(while_paused, 2u);  // one read at most
  peer->send_binary(relay_frame(49, 8));
  auto rest = frames_until_end(*peer, 8);
  frames.insert(frames.end(), rest.begin(), rest.end());
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front()[0], 16);
  EXPECT_EQ(frames.back(), frame_head(TunnelFrameType::ResponseEnd, 8));
  std::string got;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) got += frames[i].substr(5);
  EXPECT_TRUE(got == body);
  EXPECT_GT(frames.size(), while_paused + 2);
}

}  // namespace
}  // namespace kovra::tunnel

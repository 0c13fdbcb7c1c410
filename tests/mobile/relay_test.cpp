// The desktop's links to a fake relay on 127.0.0.1: registration, the pauses
// before a new link, the relay's control messages, and one phone after
// another on the same link.
#include "mobile/relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "gateway_fixture.hpp"
#include "mobile/creds.hpp"
#include "pty/phone.hpp"
#include "support/blocking_lookup.hpp"
#include "support/dense_json.hpp"
#include "tunnel/fake_relay.hpp"

namespace kovra::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Peer = FakeRelay::Peer;
using Clock = std::chrono::steady_clock;

class RelayTest : public GatewayTest {
 protected:
  RelayTest() {
    m.settings = [this] {
      mobile::GatewaySettings s;
      s.enabled = true;
      s.port = port;
      s.bind_address = "127.0.0.1";
      s.relay_enabled = true;
      s.relay_url = relay_url;
      return s;
    };
    m.relay_pause = 200ms;
    m.relay_displaced_pause = 2500ms;
  }
  ~RelayTest() override {
    mobile::stop_relay(m);
    workers_done();
  }

  // The next link of `role`; links of the other role are kept for later.
  std::shared_ptr<Peer> link(const std::string& role, std::chrono::milliseconds limit = kRelayWait) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (auto it = kept_.find(role); it != kept_.end() && !it->second.empty()) {
        auto p = it->second.front();
        it->second.erase(it->second.begin());
        return p;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return nullptr;
      auto p = relay.accept(left);
      if (!p) return nullptr;
      auto first = p->next();
      if (!first) continue;
      registers.push_back(json::parse(first->data, nullptr, false));
      raw_registers.push_back(first->data);
      kept_[registers.back().value("role", "")].push_back(p);
    }
  }

  // Text messages of `p` until one of `type` arrives (that one included).
  static std::vector<json> until_type(Peer& p, const std::string& type) {
    std::vector<json> seen;
    for (;;) {
      auto msg = p.next();
      if (!msg) {
        ADD_FAILURE() << "no " << type << " message";
        return seen;
      }
      if (msg->binary) continue;
      seen.push_back(json::parse(msg->data, nullptr, false));
      if (seen.back().value("type", "") == type) return seen;
    }
  }

  void say_hello(Peer& p) {
    p.send_text(hello(token()).dump());
    auto seen = until_type(p, "queues");
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 3], json::parse(R"({"type":"ok","what":"hello"})"));
  }

  template <class P>
  static bool wait_for(P pred, std::chrono::milliseconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (!pred() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return pred();
  }

  void add_worker(std::function<void()> body) {
    std::lock_guard lock(workers_mu);
    workers.emplace_back(std::move(body));
  }
  void workers_done() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(workers_mu);
      all.swap(workers);
    }
    for (auto& t : all) t.join();
  }

  FakeRelay relay;
  std::string relay_url = relay.url();
  std::vector<json> registers;
  std::vector<std::string> raw_registers;
  std::mutex workers_mu;
  std::vector<std::thread> workers;

 private:
  std::map<std::string, std::vector<std::shared_ptr<Peer>>> kept_;
};

// The relay's control messages by their top-level "type" alone, read
// without a tree.
TEST(RelaySignal, OnlyTheTopLevelTypeCounts) {
  using mobile::RelaySignal;
  struct Case {
    std::string text;
    RelaySignal signal;
  } cases[] = {
      {R"({"type":"peer-online"})", RelaySignal::PeerChange},
      {R"({"room":"r","type":"peer-offline"})", RelaySignal::PeerChange},
      {R"({"type":"error","message":"x"})", RelaySignal::RelayError},
      {R"({"type":"registered"})", RelaySignal::Registered},
      {R"({"type":"error","type":"registered"})", RelaySignal::Registered},  // the last one, as a tree keeps it
      {R"({"type":"error","type":5})", RelaySignal::Other},
      {R"({"x":{"type":"error"}})", RelaySignal::Other},
      {R"([{"type":"error"}])", RelaySignal::Other},
      {R"({"type":"Error"})", RelaySignal::Other},
      {R"({"type":"error"} x)", RelaySignal::Other},
      {"not json", RelaySignal::Other},
      {dense_json(R"({"pad":)", "0", 100'000, R"(,"type":"error"})"), RelaySignal::RelayError},  // builds nothing
  };
  for (const auto& c : cases) EXPECT_EQ(mobile::handle_relay_signal(c.text), c.signal) << c.text.substr(0, 80);
}

TEST_F(RelayTest, BothLinksRegisterWithTheRoomAndTokenOfTheCredentials) {
  relay_url = "  " + relay.url() + " \t";  // used trimmed
  mobile::start_relay(m);
  auto host = link("host");
  auto video = link("host-video");
  ASSERT_TRUE(host && video);
  const std::string room = mobile::ensure_room(m.data_dir());
  const std::string tok = token();
  std::set<std::string> raws(raw_registers.begin(), raw_registers.end());
  EXPECT_EQ(raws, (std::set<std::string>{
                      fmt::format(R"({{"role":"host","room":"{}","token":"{}","type":"register"}})", room, tok),
                      fmt::format(R"({{"role":"host-video","room":"{}","token":"{}","type":"register"}})", room, tok),
                  }));
  // Online without waiting for "registered".
  EXPECT_TRUE(wait_for([&] { return m.relay_online->load(); }));

  // Neither "registered" nor stray texts get an answer; the session goes on.
  host->send_text(R"({"type":"registered"})");
  host->send_text("not json");
  host->send_text(R"({"type":"whatever"})");
  host->send_text(R"({"type":"ping"})");
  auto first = host->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, R"({"type":"pong"})");
  EXPECT_FALSE(host->ended());
}

TEST_F(RelayTest, ABlankAddressStartsNothing) {
  relay_url = " \t ";
  mobile::start_relay(m);
  EXPECT_EQ(m.threads.load(), 0);
  EXPECT_FALSE(link("host", 500ms));
  EXPECT_FALSE(m.relay_online->load());
}

TEST_F(RelayTest, StoppingDoesNotWaitForTheLookupOfTheRelayHost) {
  auto gate = std::make_shared<LookupGate>();
  m.relay_lookup = blocking_lookup(gate);
  relay_url = "ws://relay.invalid:9/";
  mobile::start_relay(m);
  gate->wait(&LookupGate::started);
  ASSERT_TRUE(gate->is(&LookupGate::started));
  mobile::stop_relay(m);
  EXPECT_TRUE(mobile::wait_for_threads(m, 60s));
  EXPECT_FALSE(gate->is(&LookupGate::finished)) << "the relay threads waited for the lookup";
  gate->set(&LookupGate::released);
}

TEST_F(RelayTest, EveryPlainEndOpensANewLinkAfterTheShortPause) {
  mobile::start_relay(m);
  auto host = link("host");
  ASSERT_TRUE(host);
  struct Case {
    const char* name;
    std::function<void(Peer&)> end;
  };
  const std::vector<Case> cases = {
      {"plain close", [](Peer& p) { p.close(); }},
      {"close 4001", [](Peer& p) { p.close_with(4001); }},
      {"relay error", [](Peer& p) { p.send_text(R"({"type":"error","message":"no"})"); }},
      {"request before hello", [](Peer& p) { p.send_text(R"({"type":"list"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ended_at = Clock::now();
    c.end(*host);
    auto next = link("host");
    ASSERT_TRUE(next);
    EXPECT_GE(Clock::now() - ended_at, m.relay_pause);
    EXPECT_TRUE(wait_for([&] { return host->ended(); }));
    host = next;
  }
  EXPECT_TRUE(wait_for([&] { return m.relay_online->load(); }));
}

TEST_F(RelayTest, DisplacedByAnotherDesktopWaitsTheLongPause) {
  mobile::start_relay(m);
  auto host = link("host");
  auto video = link("host-video");
  ASSERT_TRUE(host && video);
  ASSERT_TRUE(wait_for([&] { return m.relay_online->load(); }));
  const auto ended_at = Clock::now();
  host->close_with(4000);
  // Well past the short pause nothing comes, and the link counts as offline.
  EXPECT_FALSE(link("host", 1500ms));
  EXPECT_FALSE(m.relay_online->load());
  auto again = link("host");
  ASSERT_TRUE(again);
  EXPECT_GE(Clock::now() - ended_at, m.relay_displaced_pause);
  // The video link was not touched.
  EXPECT_FALSE(video->ended());
}

TEST_F(RelayTest, SwitchingTheRelayOffEndsTheLinksForGood) {
  mobile::start_relay(m);
  auto host = link("host");
  auto video = link("host-video");
  ASSERT_TRUE(host && video);
  say_hello(*host);
  EXPECT_EQ(connections(), 1u);
  mobile::stop_relay(m);
  EXPECT_TRUE(wait_for([&] { return host->ended() && video->ended(); }));
  EXPECT_TRUE(wait_for([&] { return m.threads.load() == 0; }));
  EXPECT_FALSE(m.relay_online->load());
  EXPECT_EQ(connections(), 0u);
  EXPECT_FALSE(link("host", 600ms));
}

// A relay that takes the connection into its backlog but never answers the
// opening handshake: quitting still ends the links within the quit wait.
TEST_F(RelayTest, QuittingEndsALinkStillConnecting) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  relay_url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  mobile::start_relay(m);
  pollfd waiting{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 20000), 1);  // a link sits in the backlog
  mobile::stop_relay(m);
  EXPECT_TRUE(mobile::wait_for_threads(m, 5s));  // as long as quitting waits
  ::close(fd);
}

TEST_F(RelayTest, NothingOfThePreviousPhoneReachesTheNextOne) {
  const auto gen = start("ta", "printf 'phone-a-tail\\n'; while read l; do echo \"out:$l\"; done");
  ASSERT_TRUE(log->wait_output({"ta", gen}, "phone-a-tail"));
  // A download that streams until its outbox is gone, and a git diff whose
  // reply is still being computed when the phone changes.
  std::atomic<bool> download_stopped{false};
  std::atomic<bool> diff_release{false};
  std::atomic<bool> diff_delivered{false};
  std::atomic<bool> give_up{false};
  // The workers end with the test, whatever its outcome.
  struct Join {
    std::function<void()> end;
    ~Join() { end(); }
  } join{[&] {
    give_up = true;
    workers_done();
  }};
  m.services.serve = [&](const mobile::ServiceRequest& req) {
    if (req.msg.kind == mobile::MsgKind::FsDownload) {
      add_worker([&, out = req.outbox] {
        for (int i = 0; !give_up; ++i) {
          if (!out->push_text(fmt::format(R"({{"chunk":{},"type":"dlChunk"}})", i))) {
            download_stopped = true;
            return;
          }
          std::this_thread::sleep_for(1ms);
        }
      });
      return true;
    }
    if (req.msg.kind == mobile::MsgKind::GitDiff) {
      add_worker([&, out = req.outbox] {
        while (!diff_release && !give_up) std::this_thread::sleep_for(1ms);
        diff_delivered = out->push_text(R"({"reqId":"a","type":"gitDiff"})");
      });
      return true;
    }
    return false;
  };
  mobile::start_relay(m);
  auto host = link("host");
  ASSERT_TRUE(host);
  say_hello(*host);
  uint64_t id_a = 0;
  {
    std::lock_guard lock(m.connections_mu);
    ASSERT_EQ(m.connections.size(), 1u);
    id_a = m.connections.begin()->first;
  }
  host->send_text(R"({"type":"attach","tabId":"ta"})");
  host->send_text(R"({"type":"gitDiff","reqId":"a","tabId":"ta"})");
  host->send_text(R"({"type":"fsDownload","path":"/tmp/x","reqId":"d"})");
  // The download is streaming.
  until_type(*host, "dlChunk");
  auto held = [&] {
    std::lock_guard lock(state.tables.phone_attach_counts->mu);
    auto it = state.tables.phone_attach_counts->map.find("ta");
    return it != state.tables.phone_attach_counts->map.end() && it->second > 0;
  };
  ASSERT_TRUE(wait_for(held));

  // Phone B takes the guest role.
  host->send_text(R"({"type":"peer-offline"})");
  host->send_text(R"({"type":"peer-online"})");
  ASSERT_TRUE(wait_for([&] { return download_stopped.load(); })) << "the download kept its outbox";
  EXPECT_TRUE(wait_for([&] { return !held(); }));
  EXPECT_EQ(connections(), 0u);  // broadcasts stop until the next hello
  diff_release = true;
  workers_done();
  EXPECT_FALSE(diff_delivered.load());
  pty::send_phone_text(*state.tables.sessions, "ta", "after-reset\n");
  ASSERT_TRUE(log->wait_output({"ta", gen}, "out:after-reset"));

  // B must say hello first; then it gets the greeting and nothing of A's.
  host->send_text(hello(token()).dump());
  std::vector<json> b_seen;
  for (;;) {
    auto msg = host->next();
    ASSERT_TRUE(msg);
    b_seen.push_back(json::parse(msg->data, nullptr, false));
    if (b_seen.back() == json::parse(R"({"type":"ok","what":"hello"})")) break;
  }
  b_seen.clear();
  host->send_text(R"({"type":"ping"})");
  b_seen = until_type(*host, "pong");
  std::vector<std::string> types;
  for (const auto& msg : b_seen) types.push_back(msg.value("type", ""));
  EXPECT_EQ(types, (std::vector<std::string>{"sessions", "queues", "pong"}));
  {
    std::lock_guard lock(m.connections_mu);
    ASSERT_EQ(m.connections.size(), 1u);
    EXPECT_EQ(m.connections.begin()->first, id_a);  // one connection id per link
  }
  EXPECT_FALSE(host->ended());
}

TEST_F(RelayTest, AVideoLinkIgnoresChangesOfPhone) {
  mobile::start_relay(m);
  auto video = link("host-video");
  ASSERT_TRUE(video);
  video->send_text(json{{"type", "hello"}, {"token", token()}, {"kind", "video"}, {"link", "v1"}}.dump());
  until_type(*video, "ok");
  auto bound = [&] {
    std::lock_guard lock(m.video_mu);
    return m.video_links.contains("v1");
  };
  ASSERT_TRUE(wait_for(bound));
  video->send_text(R"({"type":"peer-offline"})");
  video->send_text(R"({"type":"peer-online"})");
  video->send_text(R"({"type":"ping"})");
  until_type(*video, "pong");
  EXPECT_TRUE(bound());
  EXPECT_EQ(connections(), 0u);  // a video link receives no broadcasts
  video->close();
  EXPECT_TRUE(wait_for([&] { return !bound(); }));
}

TEST_F(RelayTest, AnEndingVideoLinkRemovesOnlyItsOwnEntry) {
  start_gateway();
  mobile::start_relay(m);
  auto video = link("host-video");
  ASSERT_TRUE(video);
  const json video_hello = {{"type", "hello"}, {"token", token()}, {"kind", "video"}, {"link", "v1"}};
  video->send_text(video_hello.dump());
  until_type(*video, "ok");
  mobile::OutboxPtr relay_sink;
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(m.video_mu);
    if (m.video_links.contains("v1")) relay_sink = m.video_links["v1"];
    return relay_sink != nullptr;
  }));
  // The phone comes back on the LAN with the same link id while the relay
  // session is still up; then the relay session ends.
  auto lan = phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", video_hello}},
      {{"typed", "p"}, {"type", "ok"}, {"n", 1}},
      {{"sleep", 1500}},
  }));
  auto sink = [&] {
    std::lock_guard lock(m.video_mu);
    auto it = m.video_links.find("v1");
    return it == m.video_links.end() ? nullptr : it->second;
  };
  ASSERT_TRUE(wait_for([&] { return sink() && sink() != relay_sink; }));
  const auto lan_sink = sink();
  video->close();
  ASSERT_TRUE(wait_for([&] { return video->ended(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink(), lan_sink);
  EXPECT_TRUE(lan.get()["failed"].is_null());
  EXPECT_TRUE(wait_for([&] { return sink() == nullptr; }));  // the LAN session's end removes its own
}

}  // namespace
}  // namespace kovra::test

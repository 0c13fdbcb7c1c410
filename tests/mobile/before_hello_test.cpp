// Connections to the LAN gateway that have not said hello: how many one peer
// address and all peers together may hold, and how long each may take; a
// phone past its hello is no longer one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gateway_fixture.hpp"

namespace kovra::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A connection from `from` (an address in 127.0.0.0/8) that sends `first`
// and then nothing.
int connect_from(const char* from, uint16_t port, std::string_view first = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  if (!first.empty()) {
    EXPECT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
  }
  return fd;
}

// Whether the gateway closes `fd` within `limit` (what it sends is read and dropped).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

struct Sockets {
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

TEST_F(GatewayTest, APeerOverItsShareLosesItsOldestConnectionsBeforeHello) {
  start_gateway();
  Sockets s;
  const int other = connect_from("127.0.0.3", port);
  s.fds.push_back(other);
  constexpr std::size_t kOver = 3;
  for (std::size_t i = 0; i < mobile::kMaxBeforeHelloPerPeer + kOver; ++i)
    s.fds.push_back(connect_from("127.0.0.2", port, i % 2 ? kUpgrade : std::string_view{}));
  for (std::size_t i = 1; i <= kOver; ++i) EXPECT_TRUE(closed_within(s.fds[i], 10s)) << "oldest " << i;
  for (std::size_t i = kOver + 1; i < s.fds.size(); ++i) EXPECT_FALSE(closed_within(s.fds[i], 50ms)) << i;
  EXPECT_FALSE(closed_within(other, 50ms)) << "another peer's connection";

  // A phone from a third address gets in and says hello.
  auto out = run_phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(token())}},
      {{"count", "p"}, {"n", 3}},
  }));
  EXPECT_EQ(out["received"]["p"].size(), 3u) << out.dump();
}

TEST_F(GatewayTest, AllPeersTogetherMakeRoomFromThePeerHoldingTheMost) {
  start_gateway();
  Sockets s;
  // The oldest of all, alone on its address, then the rest of the book from
  // addresses holding two each, the last of them four.
  const int lone = connect_from("127.0.1.1", port, kUpgrade);
  s.fds.push_back(lone);
  std::vector<int> busiest;
  for (std::size_t i = 1; i < mobile::kMaxBeforeHello; ++i) {
    const bool last = i + 4 >= mobile::kMaxBeforeHello;
    const std::string from = last ? "127.0.3.1" : fmt::format("127.0.2.{}", 1 + (i - 1) / 2);
    s.fds.push_back(connect_from(from.c_str(), port));
    if (last) busiest.push_back(s.fds.back());
  }
  ASSERT_EQ(busiest.size(), 4u);
  // Two newcomers: the busiest address loses its two oldest.
  for (const char* from : {"127.0.4.1", "127.0.4.2"}) s.fds.push_back(connect_from(from, port));
  EXPECT_TRUE(closed_within(busiest[0], 10s));
  EXPECT_TRUE(closed_within(busiest[1], 10s));
  EXPECT_FALSE(closed_within(busiest[2], 50ms));
  EXPECT_FALSE(closed_within(lone, 50ms)) << "the oldest connection, alone on its address";
}

TEST_F(GatewayTest, AConnectionThatDoesNotSayHelloInTimeIsClosed) {
  m.hello_limit = 1500ms;  // read by the listener thread
  start_gateway();
  // A phone that says hello at once stays past the limit.
  auto phone_out = phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(token())}},
      {{"count", "p"}, {"n", 3}},
      {{"sleep", 3000}},
      {{"send", "p"}, {"text", json{{"type", "ping"}}}},
      {{"count", "p"}, {"n", 4}},
  }));
  struct Case {
    const char* name;
    std::string_view first;
    bool pings = false;  // then a ping frame every 200 ms
  };
  const std::vector<Case> cases = {
      {"silent", {}},
      {"upgraded, no hello", kUpgrade},
      {"upgraded, pinging instead of saying hello", kUpgrade, true},
      {"a request head never finished", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n"},
  };
  Sockets s;
  const auto opened = Clock::now();
  for (const auto& c : cases) s.fds.push_back(connect_from("127.0.0.2", port, c.first));
  std::atomic<bool> stop = false;
  std::thread pinger([&] {
    constexpr std::string_view kPing("\x89\x80\0\0\0\0", 6);  // masked, empty
    while (!stop) {
      for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].pings) (void)::send(s.fds[i], kPing.data(), kPing.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
    }
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(closed_within(s.fds[i], 8s)) << cases[i].name;
    EXPECT_GE(Clock::now() - opened, 1400ms) << cases[i].name;
  }
  stop = true;
  pinger.join();
  auto out = phone_out.get();
  EXPECT_TRUE(out["failed"].is_null()) << out.dump();
  EXPECT_EQ(out["received"]["p"].back(), (json{{"type", "pong"}})) << out.dump();
  EXPECT_FALSE(out["closed"].contains("p"));
}

TEST_F(GatewayTest, PhonesPastTheirHelloAreNotAmongThoseBeforeIt) {
  start_gateway();
  constexpr int kPhones = static_cast<int>(mobile::kMaxBeforeHelloPerPeer) + 4;
  json opening = json::array(), after = json::array();
  const std::string t = token();
  for (int i = 0; i < kPhones; ++i) {
    const std::string name = fmt::format("p{}", i);
    opening.push_back({{"open", name}, {"url", url()}});
    opening.push_back({{"send", name}, {"text", hello(t)}});
    opening.push_back({{"count", name}, {"n", 3}});
    after.push_back({{"send", name}, {"text", json{{"type", "ping"}}}});
    after.push_back({{"count", name}, {"n", 4}});
  }
  opening.push_back({{"sleep", 3000}});
  for (auto& step : after) opening.push_back(std::move(step));
  auto phones = phone(std::move(opening));
  ASSERT_TRUE(wait_connections(kPhones));
  // Their address's whole share taken, twice over, by connections without a hello.
  Sockets s;
  for (std::size_t i = 0; i < 2 * mobile::kMaxBeforeHelloPerPeer; ++i) s.fds.push_back(connect_from("127.0.0.1", port));
  EXPECT_TRUE(closed_within(s.fds.front(), 10s));
  EXPECT_EQ(connections(), static_cast<std::size_t>(kPhones));
  auto out = phones.get();
  EXPECT_TRUE(out["failed"].is_null()) << out.dump();
  for (int i = 0; i < kPhones; ++i)
    EXPECT_EQ(out["received"][fmt::format("p{}", i)].back(), (json{{"type", "pong"}})) << i;
  EXPECT_TRUE(out["closed"].empty()) << out.dump();
}

}  // namespace
}  // namespace kovra::test

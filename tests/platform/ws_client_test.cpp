#include "platform/ws_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/tcp.hpp"
#include "platform/ws_server.hpp"
#include "support/blocking_lookup.hpp"

namespace kovra::platform {
namespace {

using namespace std::chrono_literals;

using test::LookupGate;

TEST(WsClient, AConnectThatGivesUpDuringTheLookupDoesNotWaitForIt) {
  struct Case {
    const char* name;
    bool cancel;
    const char* failure;
  };
  for (const Case& c : {Case{"cancelled", true, "连接已取消"}, Case{"deadline", false, "连接超时"}}) {
    // A new gate for each case, because its flags stay set once the case is through. The cancel
    // callback holds a share of it, so the gate lives as long as the options do.
    auto gate = std::make_shared<LookupGate>();
    WsClient::Options options;
    options.lookup = test::blocking_lookup(gate);
    // The callback turns true once the lookup has started, so the cancelled case gives up with the
    // lookup under way. The other case leaves it unset and relies on the 200 ms limit.
    if (c.cancel)
      options.cancelled = [gate] { return gate->is(&LookupGate::started); };
    else
      options.connect_limit = 200ms;
    auto url = parse_ws_url("ws://relay.invalid:9/");
    ASSERT_TRUE(url);
    auto client = WsClient::connect(*url, options);
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error(), c.failure) << c.name;
    EXPECT_FALSE(gate->is(&LookupGate::finished)) << c.name << ": the connect waited for the lookup";
    // The finished flag has to be checked before this, since the release is what lets the lookup
    // end. Waiting for the end keeps it from running on into the next case.
    gate->set(&LookupGate::released);
    gate->wait(&LookupGate::finished);
    EXPECT_TRUE(gate->is(&LookupGate::finished)) << c.name;
  }
}

// One WebSocket peer on 127.0.0.1 that greets its first client.
class GreetingServer {
 public:
  GreetingServer() {
    // Port 0 lets the kernel choose a free port, which getsockname reads back below. If listening
    // fails, port_ stays 0 and no thread starts, so the test must check the port first.
    auto fd = tcp::listen_ipv4("127.0.0.1", 0);
    if (!fd) return;
    fd_ = *fd;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~GreetingServer() {
    // The flag comes first so that serve() can end, then the join, then the close; closing earlier
    // would leave the thread polling a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) tcp::close_fd(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle server takes to notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto accepted = tcp::accept_one(fd_);
      if (accepted.state != tcp::AcceptState::Accepted) continue;
      if (tcp::set_blocking_with_limits(accepted.fd, 5000, 5000) && ws::server_handshake(accepted.fd)) {
        ws::Connection peer(accepted.fd);
        (void)peer.write_text("hello");
        (void)peer.read(2000);  // until the client goes
      }
      tcp::close_fd(accepted.fd);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WsClient, ConnectsToTheAddressesOfItsLookupAndToAnAddressWithoutOne) {
  GreetingServer server;
  ASSERT_NE(server.port(), 0);
  struct Case {
    const char* host;
    bool looked_up;
  };
  for (const Case& c : {Case{"relay.invalid", true}, Case{"127.0.0.1", false}}) {
    std::vector<std::string> asked;
    WsClient::Options options;
    options.lookup = [&asked](const std::string& host, uint16_t port) -> Result<std::vector<std::string>> {
      asked.push_back(host + ":" + std::to_string(port));
      return std::vector<std::string>{"127.0.0.1"};
    };
    auto url = parse_ws_url("ws://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(url);
    auto client = WsClient::connect(*url, options);
    ASSERT_TRUE(client) << c.host << ": " << client.error();
    const auto greeting = (*client)->read(10s);
    EXPECT_EQ(greeting.kind, WsRead::Kind::Text) << c.host;
    EXPECT_EQ(greeting.data, "hello") << c.host;
    // With the server on port 4000, the name must be asked once, as "relay.invalid:4000", while
    // the literal address must leave the list empty.
    const std::vector<std::string> expected =
        c.looked_up ? std::vector<std::string>{std::string(c.host) + ":" + std::to_string(server.port())}
                    : std::vector<std::string>{};
    EXPECT_EQ(asked, expected) << c.host;
  }
}

}  // namespace
}  // namespace kovra::platform

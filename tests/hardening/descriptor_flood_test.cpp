// Idle connections by the thousand against the status server and the bridge:
// hooks, windows and pages still get through, and none of the servers'
// descriptors would reach a child.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <thread>

#include "platform/bridge.hpp"
#include "platform/process.hpp"
#include "platform/run.hpp"
#include "shell/ws_client.hpp"
#include "status/status_fixture.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Connections that send nothing, held open.
class IdleConnections {
 public:
  IdleConnections(uint16_t port, std::size_t count) : port_(port) { open(count); }
  ~IdleConnections() {
    for (int fd : fds_) ::close(fd);
  }

  // Closes the `count` oldest and opens as many new ones.
  void renew(std::size_t count) {
    // The sockets are closed before new ones are opened, so the test never holds more than its
    // usual number. renew(size()) replaces them all, since the count is passed by value before the
    // first close.
    for (std::size_t i = 0; i < count && !fds_.empty(); ++i) {
      ::close(fds_.front());
      fds_.pop_front();
    }
    open(count);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  // A function of its own because gtest's ASSERT macros return without a value, which a
  // constructor does not allow. After a failure fewer connections than asked for are held.
  void open(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The kernel completes the handshake from the listener's backlog, so connect can succeed
      // before the server has accepted anything.
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
      fds_.push_back(fd);
    }
  }

  uint16_t port_;
  std::deque<int> fds_;
};

// This process's sockets whose local port is `port` (the listener and the
// connections it accepted) that are not close-on-exec.
std::vector<int> inheritable_sockets_of_port(uint16_t port) {
  std::vector<int> found;
  std::size_t sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // The walk also meets files, pipes and its own directory handle; getsockname fails on those
    // and they are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    // An accepted socket keeps the listener's local port. The test's own ends have other local
    // ports, so they are not counted although they live in the same process.
    if (ntohs(addr.sin_port) != port) continue;
    ++sockets;
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) found.push_back(fd);
  }
  // Without this check an empty result could also mean that no server socket was found. The
  // listener alone would count 1.
  EXPECT_GT(sockets, 1u) << "the listener and some connections";
  return found;
}

// The start-up's raise of the descriptor limit, from the usual 1,024.
void raise_from_the_usual_limit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Both ends of each connection live in this process, so 1,200 connections need about 2,400
  // descriptors.
  ASSERT_GE(limit.rlim_max, rlim_t{8192}) << "the hard limit leaves no room for this test";
  // Only the soft limit is lowered. A process may raise it again up to the hard limit without
  // privileges, but could not undo a lowered hard limit.
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  platform::raise_descriptor_limit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

class StatusFlood : public test::StatusServerTest {
 protected:
  StatusFlood() {
    // The tab, number and token are the ones `relay` sends, so the hooks belong to a known
    // session.
    sessions->add("T1", 5, "tok");
    // The gate's own answer, which the relay's fallback never is.
    services->engineering_gate = [](const std::string&, const std::string&, const std::string& event,
                                    const json::Json&) {
      hooks::GateAnswer answer;
      // Other events get an answer without a decision, which the relay prints as `{}`.
      if (event == "PreToolUse") answer.decision = json::Json{{"decision", "deny"}, {"reason", "gate"}};
      return answer;
    };
    // Restarted last, so the server under test starts with the session and the gate already in
    // place.
    restart_server();
  }

  std::string relay(const std::string& input) { return hook_relay(input, "T1", 5, "tok"); }
  static std::string session_start(int i) {
    // Doubled braces are fmt's escape for single ones: 1 gives
    // {"hookEventName":"SessionStart","conversationId":"c1"}.
    return fmt::format(R"({{"hookEventName":"SessionStart","conversationId":"c{}"}})", i);
  }
  static constexpr const char* kPreToolUse = R"({"hookEventName":"PreToolUse","toolCall":{"name":"x"}})";
  static constexpr const char* kGateAnswer = R"({"decision":"deny","reason":"gate"})";
};

TEST_F(StatusFlood, HooksGetThroughTwelveHundredIdleConnections) {
  // Has to come before the flood, because the 1,200 client sockets alone exceed a limit of 1,024.
  raise_from_the_usual_limit();
  IdleConnections idle(port(), 1200);
  EXPECT_EQ(relay(kPreToolUse), kGateAnswer);
  EXPECT_EQ(relay(session_start(1)), "{}");
  // The empty answer alone would not show that the hook arrived; the registered session does.
  EXPECT_TRUE(session("c1"));
  EXPECT_EQ(inheritable_sockets_of_port(port()), std::vector<int>{});
}

TEST_F(StatusFlood, HooksGetThroughIdleConnectionsRenewedAllTheTime) {
  IdleConnections idle(port(), 600);
  std::atomic<bool> stop{false};
  // From here until the join only this thread touches `idle`.
  std::thread renewer([&] {
    while (!stop) {
      idle.renew(idle.size());
      std::this_thread::sleep_for(50ms);
    }
  });
  // Answers are collected now and compared after the join. Leaving the test early with the thread
  // still joinable would terminate the process.
  std::vector<std::string> answers;
  for (int i = 0; i < 5; ++i) {
    (void)relay(session_start(i));
    answers.push_back(relay(kPreToolUse));
  }
  stop = true;
  renewer.join();
  for (const std::string& a : answers) EXPECT_EQ(a, kGateAnswer);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(session(fmt::format("c{}", i))) << i;
}

TEST(BridgeFlood, PagesAndWindowsGetThroughTwelveHundredIdleConnections) {
  raise_from_the_usual_limit();
  platform::bridge::Handlers handlers;
  handlers.assets = [](std::string_view path) -> std::optional<platform::bridge::AssetResponse> {
    if (path == "/index.html") return platform::bridge::AssetResponse{"<html>", "text/html", ""};
    return std::nullopt;
  };
  // The handlers are moved into the server before its outbox exists. The callback therefore shares
  // this empty one, which is filled in once the server has started.
  std::shared_ptr<platform::bridge::Outbox> outbox = std::make_shared<platform::bridge::Outbox>();
  handlers.on_message = [outbox](platform::bridge::ConnectionId id, const std::string&, std::string text) {
    (void)outbox->send(id, "echo " + text);
  };
  auto server = platform::bridge::Server::start(std::move(handlers));
  ASSERT_TRUE(server) << server.error();
  *outbox = (*server)->outbox();
  const uint16_t port = (*server)->port();
  const std::string host = fmt::format("127.0.0.1:{}", port);
  const std::string token = (*server)->add_window("main");

  IdleConnections idle(port, 1200);
  EXPECT_EQ(test::http_request(port, boost::beast::http::verb::get, "/index.html", host).status, 200u);
  test::WsClient window(port, "/bridge?token=" + token, test::WsClient::Options{host, (*server)->origin()});
  ASSERT_TRUE(window.open());
  ASSERT_TRUE(window.send("hello"));
  // A failed read becomes "no answer", so it shows up as a mismatch.
  EXPECT_EQ(window.read().value_or("no answer"), "echo hello");
  // Checked while the idle connections and the window are still open, so accepted sockets are
  // covered as well as the listener.
  EXPECT_EQ(inheritable_sockets_of_port(port), std::vector<int>{});
  (*server)->stop();
}

}  // namespace
}  // namespace kovra

// Thousands of connections that never say hello against the phone gateway,
// which any host of the network can reach: under a 4,096-descriptor limit a
// phone still gets in at once and the program's own work still finds
// descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/file_listing.hpp"
#include "mobile/gateway_fixture.hpp"
#include "pty/session.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr rlim_t kDescriptorLimit = 4096;
constexpr int kFloodSize = 4000;

int64_t monotonic_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

// A child process holding `count` connections to `port` that never say
// hello: each sends a WebSocket upgrade request and then nothing. The child
// does nothing but system calls, and lives until the flood goes.
class Flood {
 public:
  Flood(uint16_t port, int count) {
    int result[2], hold[2];
    if (::pipe2(result, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipes: " << std::strerror(errno);
      return;
    }
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::vector<pollfd> polled(static_cast<std::size_t>(count), pollfd{-1, POLLOUT, 0});
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(result[0]);
      ::close(hold[1]);
      rlimit own{static_cast<rlim_t>(count) + 4 * kDescriptorLimit, static_cast<rlim_t>(count) + 4 * kDescriptorLimit};
      rlimit hard{};
      ::getrlimit(RLIMIT_NOFILE, &hard);
      own.rlim_cur = own.rlim_max = std::min(own.rlim_cur, hard.rlim_max);
      (void)::setrlimit(RLIMIT_NOFILE, &own);
      // At most 64 handshakes under way, so that the listener's backlog never overflows.
      int started = 0, connected = 0, failed = 0;
      // Until all are connected, or none more was for 15 s.
      int64_t progress = monotonic_ms();
      while (connected + failed < count && monotonic_ms() < progress + 15'000) {
        while (started < count && started - connected - failed < 64) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
          if (fd < 0) ::_exit(3);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            ++failed;
            continue;
          }
          polled[static_cast<std::size_t>(started++)].fd = fd;
        }
        (void)::poll(polled.data(), static_cast<nfds_t>(started), 100);
        for (int i = 0; i < started; ++i) {
          pollfd& p = polled[static_cast<std::size_t>(i)];
          if (p.fd < 0 || p.revents == 0) continue;
          int error = 0;
          socklen_t len = sizeof error;
          (void)::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          progress = monotonic_ms();
          if (error == 0) {
            ++connected;
            (void)::send(p.fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
          } else {
            ++failed;
          }
          p.fd = -p.fd - 1;  // still held, no longer polled
        }
      }
      (void)::write(result[1], &connected, sizeof connected);
      char byte;
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(result[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      ::close(result[0]);
      return;
    }
    pollfd p{result[0], POLLIN, 0};
    if (::poll(&p, 1, 120'000) == 1 && ::read(result[0], &connected_, sizeof connected_) != sizeof connected_)
      connected_ = -1;
    ::close(result[0]);
  }
  ~Flood() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  int connected() const { return connected_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int connected_ = -1;
};

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class GatewayFlood : public test::GatewayTest {
 protected:
  GatewayFlood() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit limit = saved_;
    limit.rlim_cur = kDescriptorLimit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ~GatewayFlood() override {
    stop_and_wait();
    for (int fd : held_) ::close(fd);
    (void)::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // The descriptors the rest of the program holds (its database, terminals,
  // watchers, display connection): this process holds `count` in all.
  void hold_descriptors(std::size_t count) {
    while (open_descriptors() < count) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      held_.push_back(fd);
    }
  }

  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(GatewayFlood, PhoneAndProgramGetThroughFourThousandConnectionsThatNeverSayHello) {
  start_gateway();
  hold_descriptors(kDescriptorLimit - kFloodSize);
  fs::create_directories(dir / "listed");
  std::ofstream(dir / "listed" / "a.txt") << "a";

  Flood flood(port, kFloodSize);
  EXPECT_EQ(flood.connected(), kFloodSize);

  // A phone (its own process, as on the network) is served at once: its
  // hello answered with ok, sessions and queues.
  auto out = run_phone(nlohmann::json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(token())}},
      {{"count", "p"}, {"n", 3}},
  }));
  std::vector<std::string> types;
  for (const auto& message : out["received"]["p"]) types.push_back(message.value("type", "?"));
  EXPECT_EQ(types, (std::vector<std::string>{"ok", "sessions", "queues"}));
  const int waited = out["waited"].is_object() ? out["waited"].value("p", -1) : -1;
  EXPECT_GE(waited, 0);
  EXPECT_LT(waited, 1000) << "ms from connecting to the answer of its hello";

  // The program's own work: a folder listed, a terminal session started.
  auto listed = app::fs_list_dir((dir / "listed").string());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "a.txt");
  start("T1", "echo started");
}

}  // namespace
}  // namespace kovra

/*
 * Starts several launches under one id and checks that one becomes the primary while the others
 * hand it their arguments and folder over a Unix socket. The launches come from the test itself,
 * from threads, from forked children and from raw socket clients that send their own bytes.
 * SingleInstance::acquire returns an error, a guard for the primary, or null when the launch was
 * handed over. The fixture points XDG_RUNTIME_DIR at a temporary folder, which keeps the socket
 * apart from any real one, and Inbox gathers what the primary's handler receives.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kId = "com.kovra.test";

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

// Collects the launches a primary receives.
class Inbox {
 public:
  SingleInstance::Handler handler() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mu_);
      got_.push_back({std::move(args), std::move(cwd)});
      cv_.notify_all();
    };
  }
  // The launches once there are `n` of them (or what came within 10 s).
  std::vector<Launch> wait(size_t n) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first sleep, so launches that arrived before the call
    // count as well. After a timeout the shorter list makes the caller's comparison fail instead
    // of hanging the test.
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Launch> got_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() : env_("XDG_RUNTIME_DIR", runtime_.path().string()) {}

  // Has to match the place where SingleInstance puts its socket, since tests bind, probe and
  // connect to this path directly.
  fs::path socket_path() const { return runtime_ / "kovra" / (std::string(kId) + ".sock"); }

  // Returns null both on an error and when another primary already answered, so callers assert the
  // result before using it.
  std::unique_ptr<SingleInstance> primary(const std::vector<std::string>& args = {"kovra"}) {
    auto guard = SingleInstance::acquire(kId, args, "/");
    EXPECT_TRUE(guard) << guard.error();
    EXPECT_TRUE(guard && *guard) << "expected to be the primary";
    return guard ? std::move(*guard) : nullptr;
  }

  // True when the launch was handed to a running primary.
  bool hand_over(const std::vector<std::string>& args, const std::string& cwd) {
    auto guard = SingleInstance::acquire(kId, args, cwd);
    EXPECT_TRUE(guard) << guard.error();
    return guard && *guard == nullptr;
  }

  // A raw client of the primary's socket.
  int connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }

  // The order matters: members are built as declared, and env_ takes its value from the path of
  // runtime_.
  test::TempDir runtime_;
  test::ScopedEnv env_;
};

// Waits for a forked child; its exit code, or -1.
int child_exit(pid_t pid) {
  int status = 0;
  // A child ended by a signal has no exit code and also gives -1.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(SingleInstanceTest, ArgumentsAndFolderArriveIntact) {
  auto guard = primary();
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->on_second_instance(inbox.handler());

  // Covers empty arguments, an empty folder, multibyte text and fields far longer than a usual
  // command line. The string with a NUL inside needs its length of 10 (3 + 1 + 6), or it would end
  // at "nul".
  const std::vector<Launch> cases = {
      {{"/usr/bin/kovra"}, "/home/me"},
      {{"/usr/bin/kovra", "--open", "/home/me/my project"}, "/home/me/with space"},
      {{"kovra", "", "--open", ""}, ""},
      {{"kovra", "--open", "项目/目录 😀", "ünïcödé"}, "/tmp/工作"},
      {{"kovra", std::string("nul\0inside", 10), "line\nbreak", "\"quoted\" 'x'"}, "/"},
      {{"kovra", std::string(200'000, 'a')}, std::string(5000, '/')},
  };
  for (const Launch& c : cases) EXPECT_TRUE(hand_over(c.args, c.cwd));
  EXPECT_EQ(inbox.wait(cases.size()), cases);
}

TEST_F(SingleInstanceTest, LaunchFromAnotherProcess) {
  auto guard = primary();
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->on_second_instance(inbox.handler());

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The exit code carries the result to the parent: 2 for an error, 1 if the child became
    // primary itself, 0 if it handed over. Leaving through _exit keeps the child from tearing down
    // its copy of the parent's guard.
    auto second = SingleInstance::acquire(kId, {"/opt/kovra", "--open", "/srv/a b"}, "/srv");
    ::_exit(!second ? 2 : *second ? 1 : 0);
  }
  EXPECT_EQ(child_exit(pid), 0);
  EXPECT_EQ(inbox.wait(1), (std::vector<Launch>{{{"/opt/kovra", "--open", "/srv/a b"}, "/srv"}}));
}

TEST_F(SingleInstanceTest, LaunchesBeforeTheHandlerAreKeptInOrder) {
  auto guard = primary();
  ASSERT_TRUE(guard);
  // The hand-over succeeds although no handler is set yet, so a launch is confirmed on receipt and
  // not after it has been handled.
  EXPECT_TRUE(hand_over({"kovra", "1"}, "/a"));
  EXPECT_TRUE(hand_over({"kovra", "2"}, "/b"));
  Inbox inbox;
  guard->on_second_instance(inbox.handler());
  EXPECT_EQ(inbox.wait(2), (std::vector<Launch>{{{"kovra", "1"}, "/a"}, {{"kovra", "2"}, "/b"}}));
}

TEST_F(SingleInstanceTest, EndingThePrimaryFreesTheName) {
  // Destroying the guard has to remove the socket file before it returns, as the next line looks
  // for it at once.
  primary().reset();
  EXPECT_FALSE(fs::exists(socket_path()));
  auto again = primary();
  EXPECT_TRUE(again);
}

TEST_F(SingleInstanceTest, StaleSocketFileIsTakenOver) {
  // A socket bound and abandoned without a listener.
  fs::create_directories(socket_path().parent_path());
  ::chmod(socket_path().parent_path().c_str(), 0700);
  // Binding creates the socket file, and closing the descriptor does not remove it. Connecting to
  // it is then refused, so the file's existence alone must not count as a running primary.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(socket_path()));

  auto guard = primary();
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->on_second_instance(inbox.handler());
  EXPECT_TRUE(hand_over({"kovra", "after"}, "/"));
  EXPECT_EQ(inbox.wait(1).size(), 1u);
}

TEST_F(SingleInstanceTest, PrimaryKilledMidRunIsTakenOver) {
  // The child reports through this pipe once acquire has returned, so the parent cannot kill it
  // before it is the primary.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto guard = SingleInstance::acquire(kId, {"kovra"}, "/");
    char c = guard && *guard ? 'P' : 'S';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent's copy of the write end is closed by now. If the child died without reporting, this
  // read would return 0 instead of blocking.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'P');
  ::kill(pid, SIGKILL);
  // The result is not needed, but the wait is: it makes sure the child is gone and its end of the
  // socket closed before the name is claimed again.
  child_exit(pid);
  ASSERT_TRUE(fs::is_socket(socket_path()));  // left behind

  auto guard = primary();
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->on_second_instance(inbox.handler());
  EXPECT_TRUE(hand_over({"kovra", "--open", "/x"}, "/"));
  EXPECT_EQ(inbox.wait(1).size(), 1u);
}

TEST_F(SingleInstanceTest, BadPeersDoNotStopTheListener) {
  auto guard = primary();
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->on_second_instance(inbox.handler());

  // Writes a number as four bytes, highest first: 1000 becomes 00 00 03 E8. A message starts with
  // the length of its body, so the "GET " of the first entry reads as 1 195 725 856.
  auto length = [](uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; };
  const std::vector<std::string> bad = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",         // garbage: the length reads as huge
      length(0x7fffffff) + "x",                    // over the size limit
      length(8) + length(1000) + length(0),        // argument count beyond the body
      length(12) + length(1) + length(50) + "ab",  // argument longer than the body
      length(4) + length(0) + "trailing bytes",    // no folder, then bytes past the end
      length(100) + "cut short",                   // closed before the end
  };
  std::vector<int> open_fds;
  for (const std::string& bytes : bad) {
    int fd = connect_raw();
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    // A launch that is accepted is answered with one byte, so 0 or -1 here means it was refused.
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << "answered " << bytes;  // closed (or reset) unanswered
    ::close(fd);
  }
  // Silent peers that stay connected while a real launch comes in.
  for (int i = 0; i < 3; ++i) open_fds.push_back(connect_raw());

  EXPECT_TRUE(hand_over({"kovra", "--open", "/ok"}, "/"));
  // Comparing the whole list also shows that none of the malformed messages reached the handler.
  EXPECT_EQ(inbox.wait(1), (std::vector<Launch>{{{"kovra", "--open", "/ok"}, "/"}}));
  for (int fd : open_fds) ::close(fd);
}

TEST_F(SingleInstanceTest, RacingLaunchesElectOnePrimary) {
  constexpr int kLaunches = 6;
  // Keeps the winner's guard alive until all threads are done; if it were dropped early, a later
  // launch could become a second primary. Each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::unique_ptr<SingleInstance>> guards(kLaunches);
  std::vector<std::thread> threads;
  std::atomic<int> errors = 0;
  // Holds the threads back until all are created, so that their calls overlap.
  std::atomic<bool> go = false;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto guard = SingleInstance::acquire(kId, {"kovra", std::to_string(i)}, "/");
      if (!guard)
        ++errors;
      else
        guards[i] = std::move(*guard);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(errors, 0);
  int primaries = 0;
  SingleInstance* winner = nullptr;
  for (auto& g : guards)
    if (g) ++primaries, winner = g.get();
  ASSERT_EQ(primaries, 1);

  Inbox inbox;
  winner->on_second_instance(inbox.handler());
  // Only the number of launches is checked, since the order in which the five others arrive
  // depends on the race.
  EXPECT_EQ(inbox.wait(kLaunches - 1).size(), size_t(kLaunches - 1));
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto guard = primary();
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->on_second_instance(inbox.handler());
  // Open the path to others so only the peer check stands in the way.
  ::chmod(runtime_.path().c_str(), 0755);
  ::chmod(socket_path().parent_path().c_str(), 0755);
  ::chmod(socket_path().c_str(), 0777);

  // One whole launch of {"kovra"} in "/", as it goes over the socket.
  const std::string body(
      "\0\0\0\1"
      "\0\0\0\5kovra"
      "\0\0\0\1/",
      18);
  // The body is 18 bytes: 4 for the count, 4 + 5 for "kovra" and 4 + 1 for "/". Its length goes in
  // front as three zero bytes and one more, which is enough for a body shorter than 256 bytes.
  std::string message("\0\0\0", 3);
  message += char(body.size());
  message += body;

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because the process may no longer do so once it has given up
    // root. Each exit code names the step that went wrong: 3 for the switch of user, 4 for the
    // connection, 5 for an answer that should not have come.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char ack = 0;
    ::_exit(::recv(fd, &ack, 1, 0) <= 0 ? 0 : 5);
  }
  EXPECT_EQ(child_exit(pid), 0);  // connected, sent, closed without an answer

  // The same bytes from our own user are taken.
  int fd = connect_raw();
  ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
  char ack = 0;
  EXPECT_EQ(::recv(fd, &ack, 1, 0), 1);
  ::close(fd);
  // Exactly one launch arrives, so the one sent by the other user never reached the handler.
  EXPECT_EQ(inbox.wait(1), (std::vector<Launch>{{{"kovra"}, "/"}}));
}

}  // namespace
}  // namespace kovra::platform

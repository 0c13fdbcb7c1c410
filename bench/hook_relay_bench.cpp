// Start-to-exit time of `kovra --hook-relay` against a closed port (the
// fallback path a coding tool sees when the application is not running),
// next to /bin/true and an empty C program as the floors of spawning any
// process. Goals: under 5 ms, and at most 1.5 times /bin/true in the same run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 200;
constexpr int kWarmup = 10;
constexpr double kGoalMs = 5.0;
constexpr double kGoalRatio = 1.5;

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One run: spawn with `input` on stdin and stdout to /dev/null, wait for the
// exit. Milliseconds from the spawn to the reaped exit; negative on failure.
double run_once(const std::vector<std::string>& argv, const std::string& input, std::string* out) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  ::write(in_pipe[1], input.data(), input.size());  // fits in the pipe buffer
  ::close(in_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  char buf[256];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) {
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  const std::string input = R"({"hookEventName":"Stop"})";
  const std::vector<std::string> relay = {KOVRA_EXE, "--hook-relay", "--port",
                                          std::to_string(closed_port())};
  const std::vector<std::string> floor = {"/bin/true"};
  const std::vector<std::string> empty = {KOVRA_EMPTY_PROGRAM};

  std::string answer;
  if (run_once(relay, input, &answer) < 0 || answer != R"({"decision":"stop"})") {
    fmt::print(stderr, "kovra --hook-relay did not answer the fallback: '{}'\n", answer);
    return 1;
  }
  for (int i = 0; i < kWarmup; ++i) {
    run_once(relay, input, nullptr);
    run_once(floor, input, nullptr);
    run_once(empty, input, nullptr);
  }
  std::vector<double> relay_ms, floor_ms, empty_ms;
  for (int i = 0; i < kRuns; ++i) {  // interleaved, so that drift hits all alike
    const double r = run_once(relay, input, nullptr);
    const double f = run_once(floor, input, nullptr);
    const double e = run_once(empty, input, nullptr);
    if (r < 0 || f < 0 || e < 0) {
      fmt::print(stderr, "a run failed\n");
      return 1;
    }
    relay_ms.push_back(r);
    floor_ms.push_back(f);
    empty_ms.push_back(e);
  }
  const double relay_median = median(relay_ms);
  const double floor_median = median(floor_ms);
  const double empty_median = median(empty_ms);
  fmt::print("runs each:                  {}\n", kRuns);
  fmt::print("kovra --hook-relay median:  {:.3f} ms\n", relay_median);
  fmt::print("/bin/true median:           {:.3f} ms\n", floor_median);
  fmt::print("empty C program median:     {:.3f} ms\n", empty_median);
  const double ratio = relay_median / floor_median;
  fmt::print("ratio relay / true:         {:.2f} (goal <= {:.1f}: {})\n", ratio, kGoalRatio,
             ratio <= kGoalRatio ? "met" : "MISSED");
  fmt::print("ratio relay / empty C:      {:.2f}\n", relay_median / empty_median);
  fmt::print("goal {:.1f} ms:                 {} ({:.3f} ms {})\n", kGoalMs,
             relay_median < kGoalMs ? "met" : "MISSED", std::abs(kGoalMs - relay_median),
             relay_median < kGoalMs ? "to spare" : "over");
  return 0;
}

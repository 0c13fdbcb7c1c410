#include "support/measured_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

extern char** environ;

namespace kovra::test {

MeasuredChild run_measured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  // The probe runs the child and reports its peak: one spawned from here would
  // be charged this process's own peak.
  std::vector<char*> args{const_cast<char*>(KOVRA_PEAK_RSS_PROBE)};
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  MeasuredChild out;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: a timeout ends both
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(report[1]);
  if (rc != 0) {
    ::close(report[0]);
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      out.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string text;
  char buf[128];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  if (out.timed_out) return out;
  char how[16] = {};
  int code = 0;
  long peak = 0;
  if (std::sscanf(text.c_str(), "%15s %d %ld", how, &code, &peak) == 3) {
    if (std::string_view(how) == "exit") out.exit_code = code;
    out.peak_rss_kib = peak;
  }
  return out;
}

namespace {

// Runs `body` in a forked child after `limit` ran there.
std::optional<int> run_in_child(const std::function<void()>& limit, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    limit();
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace

std::optional<int> run_in_limited_child(std::size_t bytes, const std::function<int()>& body) {
  return run_in_child(
      [bytes] {
        const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        ::setrlimit(RLIMIT_AS, &limit);
      },
      body);
}

std::optional<int> run_with_file_size_limit(std::size_t bytes, const std::function<int()>& body) {
  return run_in_child(
      [bytes] {
        const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      },
      body);
}

}  // namespace kovra::test

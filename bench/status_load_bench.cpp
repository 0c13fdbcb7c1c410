// The local status server under load: 20 tabs sending 3 status lines a
// second each and 50 hook events a second through the real `kovra
// --hook-relay` processes, while one client trickles its request body, for
// KOVRA_BENCH_SECONDS (default 30) seconds. Prints the hook round trip through
// the relay against the relay's 800 ms budget and against the same round trip
// on an idle server measured first, and checks that no request was lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_state.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "hooks/notify.hpp"
#include "hooks/server.hpp"
#include "hooks/services.hpp"
#include "platform/loopback_exchange.hpp"
#include "platform/run.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace hooks = kovra::hooks;

constexpr int kTabs = 20;
constexpr int kLinesPerTabPerSecond = 3;
constexpr int kHooksPerSecond = 50;
// Each sender waits for its relay process to end, so the rate is split: 50 events a second over 10
// senders leaves each one 200 ms per event.
constexpr int kHookSenders = 10;
constexpr double kBudgetMs = 800.0;
// The gate parses this text, and hook_once compares the relay's output with it character by
// character, so spacing and key order matter here.
constexpr std::string_view kServerAnswer = R"({"decision":"allow","via":"server"})";

// Stands in for the real tabs: it knows any tab whose name starts with "tab", at generation 1,
// with the token "token-" plus that name.
class Sessions : public hooks::SessionDirectory {
 public:
  std::optional<hooks::SessionGuard> lock_if_current(const std::string& tab, uint64_t gen,
                                                     std::string_view token) override {
    // The lock moves into the returned guard, so accepted requests pass one at a time for as long
    // as the caller keeps its guard. A refusal releases it on return.
    std::unique_lock lock(mu_);
    // "tab7" with generation 1 and "token-tab7" passes. The trickling client's tab, "slow", would
    // be refused by its name.
    if (gen != 1 || !tab.starts_with("tab") || !hooks::tokens_equal(token, fmt::format("token-{}", tab))) {
      return std::nullopt;
    }
    applied.fetch_add(1);
    return hooks::SessionGuard(std::move(lock));
  }
  std::optional<std::string> tab_of_sanitised(std::string_view sanitised, uint64_t) override {
    return std::string(sanitised);
  }
  std::atomic<uint64_t> applied{0};
  // Raised by the quota feed in main and compared at the end with the number of lines sent.
  std::atomic<uint64_t> lines{0};

 private:
  std::mutex mu_;
};

// Takes the samples by value because it sorts them. The rank is rounded to the nearest index: with
// 40 samples, p 0.99 gives 0.99 * 39 + 0.5 = 39.11, index 39, so the idle p99 is the slowest idle
// sample. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct HookResult {
  double ms = 0;
  bool answered = false;  // the server's answer, not the relay's fallback
};

// Runs one relay process and waits for it. The time therefore covers starting the process, its
// exchange with the server and its exit, not the server's share alone.
HookResult hook_once(uint16_t port, int n) {
  const std::string tab = fmt::format("tab{}", n % kTabs);
  kovra::platform::RunOptions o;
  o.program = KOVRA_EXE;
  o.args = {"--hook-relay", "--port", std::to_string(port)};
  o.stdin_data = fmt::format(R"({{"hookEventName":"PreToolUse","toolCall":{{"name":"x"}},"conversationId":"c{}"}})",
                             n % kTabs);
  // The tab, generation and token must be ones that Sessions accepts, or the request is refused
  // and counted as lost.
  o.env_set = {{"KOVRA_TAB_ID", tab}, {"KOVRA_PTY_GEN", "1"}, {"KOVRA_ENGINEERING_HOOK_TOKEN", "token-" + tab}};
  // Far above the 800 ms budget, so a slow round trip is measured at its real length and shows in
  // the percentiles.
  o.time_limit = 10s;
  const auto start = Clock::now();
  auto out = kovra::platform::run(o);
  HookResult r;
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // A process that could not run, a non-zero exit and any other output all count as unanswered.
  r.answered = out && out->exit_code == 0 && out->stdout == kServerAnswer;
  return r;
}

// Plays one tab's status line without a relay process. The state alternates with n and the
// percentage runs from 0 to 99, so successive lines of a tab differ.
bool status_line_once(uint16_t port, int tab, int n) {
  const std::string body = fmt::format(
      R"({{"agent_state":"{}","conversation_id":"c{}","context_window":{{"used_percentage":{}}}}})",
      n % 2 ? "working" : "idle", tab, n % 100);
  const std::string request = fmt::format(
      "POST /kovra-statusline?tab=tab{}&gen=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "X-KOVRA-Hook-Token: token-tab{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      tab, port, tab, body.size(), body);
  kovra::platform::LoopbackLimits limits;
  limits.connect_timeout = 800ms;
  limits.io_timeout = 800ms;
  // A point in time rather than a duration, so it is worked out anew for each request.
  limits.deadline = Clock::now() + 800ms;
  auto reply = kovra::platform::loopback_exchange(port, request, limits);
  // No reply in time and any status other than 200 both count as a lost line.
  return reply && reply->starts_with("HTTP/1.1 200");
}

// Sends a body one byte at a time until `stop`, reconnecting when the server
// gives up on it.
void trickle(uint16_t port, const std::atomic<bool>& stop, std::atomic<uint64_t>& bytes) {
  while (!stop) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      // Keeps a refused connection from turning into a busy loop.
      std::this_thread::sleep_for(100ms);
      continue;
    }
    // Promises 100000 bytes. At one byte every 50 ms the body would need 5000 s, far beyond the
    // longest run of 300 s, so the request stays unfinished throughout.
    const std::string head = fmt::format(
        "POST /kovra-hook?tab=slow&gen=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100000\r\n\r\n", port);
    // MSG_NOSIGNAL makes a send on a connection the server has closed return an error; without it
    // SIGPIPE would end the whole bench.
    bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    while (open && !stop) {
      // A failed send leaves the inner loop, and the outer one connects again. `stop` is looked at
      // after every byte, so the final join waits for little more than one pause.
      open = ::send(fd, "{", 1, MSG_NOSIGNAL) == 1;
      bytes.fetch_add(1);
      std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
  }
}

}  // namespace

int main() {
  const char* env_seconds = std::getenv("KOVRA_BENCH_SECONDS");
  // Text that is not a number reads as 0 and becomes 1 second; 1000 becomes 300.
  const int seconds = std::clamp(env_seconds ? std::atoi(env_seconds) : 30, 1, 300);

  kovra::app::App app;
  // Accepts and drops every event, as there is no window to show them.
  app.set_event_sink([](std::string) { return kovra::Status{}; });
  app.manage(std::make_unique<kovra::app::AppState>(kovra::app::Config{}));
  app.manage(std::make_unique<kovra::agent_state::AgentStateStore>());
  app.manage(std::make_unique<hooks::NotifyCooldowns>());
  // Shared, because the services below take one reference and main reads the line count after the
  // server has stopped.
  auto sessions = std::make_shared<Sessions>();
  // Atomic, since the gate raises it while main and the senders run on threads of their own.
  std::atomic<uint64_t> gate_calls{0};
  auto services = std::make_unique<hooks::StatusServices>();
  services->sessions = sessions;
  services->engineering_gate = [&](const std::string&, const std::string&, const std::string&,
                                   const kovra::json::Json&) {
    gate_calls.fetch_add(1);
    return hooks::GateAnswer{kovra::json::Json::parse(kServerAnswer), false};
  };
  // Once for each status line the handler worked through.
  services->quota_feed = [&sessions = *sessions](const kovra::json::Json&, const std::string&) {
    sessions.lines.fetch_add(1);
  };
  app.manage(std::move(services));
  // Port 0 lets the system pick a free port, so a bench can run beside another server; the port
  // really bound is asked for below.
  auto server = hooks::StatusServer::start(app, 0);
  if (!server) {
    std::fprintf(stderr, "cannot start the status server: %s\n", server.error().c_str());
    return 1;
  }
  const uint16_t port = (*server)->port();

  // Baseline: the same round trip on an idle server.
  std::vector<double> idle;
  int idle_lost = 0;
  // 45 round trips one after another, of which the last 40 are kept as samples.
  for (int i = 0; i < 45; ++i) {
    HookResult r = hook_once(port, i);
    if (i < 5) {
      // Takes the call back out of the count, so the final check can expect exactly the loaded
      // hooks plus the 40 idle samples.
      gate_calls.fetch_sub(1);  // warm-up, not counted
      continue;
    }
    idle.push_back(r.ms);
    idle_lost += r.answered ? 0 : 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> trickled{0};
  // Started only after the baseline, which has to see a server with nothing else to do.
  std::thread slow([&] { trickle(port, stop, trickled); });

  std::mutex mu;
  std::vector<double> loaded;
  std::atomic<uint64_t> hooks_sent{0}, hooks_lost{0}, lines_sent{0}, lines_lost{0};
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int s = 0; s < kHookSenders; ++s) {
    workers.emplace_back([&, s] {
      // 1,000,000 * 10 / 50 = 200,000 microseconds between two events of one sender.
      const auto period = std::chrono::microseconds(1'000'000 * kHookSenders / kHooksPerSecond);
      // Spreads the senders over one period, so they do not all fire together: sender 3 starts 60
      // ms after `begin`.
      auto next = begin + period * s / kHookSenders;
      // Stepping by the number of senders gives every event its own n. Sender 3 takes 3, 13, 23
      // and so on, and so plays tabs 3 and 13.
      for (int n = s; Clock::now() < end; n += kHookSenders) {
        std::this_thread::sleep_until(next);
        // Advances from the planned time, not from when the last answer came. A sender that falls
        // behind sends at once until it has caught up, which holds the average rate.
        next += period;
        HookResult r = hook_once(port, n);
        hooks_sent.fetch_add(1);
        if (!r.answered) hooks_lost.fetch_add(1);
        // Taken after the round trip, so senders wait for each other only while storing a sample.
        std::lock_guard lock(mu);
        loaded.push_back(r.ms);
      }
    });
  }
  for (int tab = 0; tab < kTabs; ++tab) {
    workers.emplace_back([&, tab] {
      const auto period = std::chrono::microseconds(1'000'000 / kLinesPerTabPerSecond);
      // Tabs are staggered as well: a period is 333,333 microseconds, so each tab starts about 17
      // ms after the one before.
      auto next = begin + period * tab / kTabs;
      for (int n = 0; Clock::now() < end; ++n) {
        std::this_thread::sleep_until(next);
        next += period;
        lines_sent.fetch_add(1);
        if (!status_line_once(port, tab, n)) lines_lost.fetch_add(1);
      }
    });
  }
  // The senders finish first and the slow client is stopped afterwards, so every measured request
  // ran beside it. After these joins the samples can be read without the mutex.
  for (std::thread& t : workers) t.join();
  stop = true;
  slow.join();
  // Taken after the joins, so the printed rates also cover the requests still under way when the
  // time ran out.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  // Every request is worked through once a later one is answered.
  (void)status_line_once(port, 0, 0);
  // The extra line above reaches the quota feed too, so it has to be counted as sent or the final
  // comparison would be off by one.
  lines_sent.fetch_add(1);
  (*server)->stop();

  const double p50 = percentile(loaded, 0.50), p99 = percentile(loaded, 0.99);
  const double max = loaded.empty() ? 0 : *std::max_element(loaded.begin(), loaded.end());
  const double idle_p99 = percentile(idle, 0.99);
  fmt::print("status server load: {:.1f} s, {} hook events ({:.1f}/s) via the relay, {} status lines ({:.1f}/s), "
             "{} bytes trickled by one slow client\n",
             elapsed, hooks_sent.load(), static_cast<double>(hooks_sent) / elapsed, lines_sent.load(),
             static_cast<double>(lines_sent) / elapsed, trickled.load());
  fmt::print("hook round trip through the relay: p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n", p50, p99, max);
  fmt::print("p99 / 800 ms budget = {:.3f}; p99 / idle p99 ({:.1f} ms) = {:.2f}\n", p99 / kBudgetMs, idle_p99,
             idle_p99 > 0 ? p99 / idle_p99 : 0.0);
  // Only the 40 kept idle samples are added, as the warm-up calls were taken out of gate_calls.
  const uint64_t gate_expected = hooks_sent.load() + static_cast<uint64_t>(idle.size());
  fmt::print("lost: {} hook answers (+{} idle), {} status lines; the server saw {} of {} hooks and {} of {} "
             "status lines\n",
             hooks_lost.load(), idle_lost, lines_lost.load(), gate_calls.load(), gate_expected, sessions->lines.load(),
             lines_sent.load());
  // Checks both ends: the clients must have received every answer, and the server must have seen
  // exactly as many requests as were sent. A request handled twice fails this as well as one that
  // vanished.
  const bool ok = hooks_lost == 0 && idle_lost == 0 && lines_lost == 0 && gate_calls.load() == gate_expected &&
                  sessions->lines.load() == lines_sent.load() && p99 < kBudgetMs;
  fmt::print("{}\n", ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}

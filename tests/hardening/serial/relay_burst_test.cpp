// Hundreds of large hooks of many sessions at once, and relay processes by
// the dozen, load the whole machine themselves: this program runs alone.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "status/status_fixture.hpp"
#include "support/flood.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

class RelayBurst : public test::StatusServerTest {
 protected:
  RelayBurst() { platform::raise_descriptor_limit(); }

  // A live session of its own for each of `count` sessions: their tabs.
  std::vector<std::string> add_sessions(int count, std::string_view prefix) {
    std::vector<std::string> tabs;
    for (int s = 0; s < count; ++s) {
      tabs.push_back(fmt::format("{}{}", prefix, s));
      sessions->add(tabs.back(), 2, token_of(tabs.back()));
    }
    return tabs;
  }
  static std::string token_of(std::string_view tab) { return fmt::format("tok{}", tab); }

  // A PostToolUse of conversation `id` that carries `result`.
  static std::string post_tool_use(std::string_view id, std::string_view result) {
    return fmt::format(R"({{"hookEventName":"PostToolUse","conversationId":"{}",)"
                       R"("toolCall":{{"name":"run_command"}},"toolResult":"{}"}})",
                       id, result);
  }

  int applied(std::string_view prefix, int sessions_count, int each) {
    drain();
    int count = 0;
    for (int s = 0; s < sessions_count; ++s)
      for (int i = 0; i < each; ++i) count += store->session(fmt::format("{}{}-{}", prefix, s, i)).has_value() ? 1 : 0;
    return count;
  }
};

// Twenty live sessions each sending twenty PostToolUse hooks that carry a
// 300 KiB tool result, all at once and with no time limit of their own:
// more bodies than all keys may hold together, each one admitted, answered
// and applied within the server's head and slow-body times.
TEST_F(RelayBurst, TwentySessionsSendingTwentyLargeHooksAtOnceHaveEachApplied) {
  constexpr int kSessions = 20, kEach = 20;
  const std::string result(300 * 1024, 'r');
  std::vector<std::string> bodies;
  std::vector<test::Flood::Request> requests;
  const std::vector<std::string> tabs = add_sessions(kSessions, "S");
  for (int s = 0; s < kSessions; ++s)
    for (int i = 0; i < kEach; ++i) bodies.push_back(post_tool_use(fmt::format("s{}-{}", s, i), result));
  for (int s = 0; s < kSessions; ++s) {
    for (int i = 0; i < kEach; ++i) {
      const std::string& body = bodies[static_cast<std::size_t>(s * kEach + i)];
      requests.push_back({fmt::format("POST /kovra-hook?tab={}&gen=2 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                      "X-KOVRA-Hook-Token: {}\r\nContent-Type: application/json\r\n"
                                      "Content-Length: {}\r\n\r\n",
                                      tabs[static_cast<std::size_t>(s)], port(),
                                      token_of(tabs[static_cast<std::size_t>(s)]), body.size()),
                          body});
    }
  }
  test::Flood burst(port(), std::move(requests), /*again=*/false);
  burst.wait();
  const auto answers = burst.answers();
  const int count = applied("s", kSessions, kEach);
#ifdef KOVRA_SANITIZED
  // Far slower than the server's head and slow-body times allow, the
  // sanitizer build may see requests parked past the one (503) or bodies
  // dropped past the other: what was answered 200 is applied, nothing else.
  const auto count_of = [&](int status) { return static_cast<int>(answers.contains(status) ? answers.at(status) : 0); };
  for (const auto& [status, n] : answers) EXPECT_TRUE(status == 200 || status == 503) << status;
  EXPECT_EQ(count_of(200) + count_of(503) + static_cast<int>(burst.unanswered()), kSessions * kEach);
  EXPECT_GE(count, count_of(200));
  EXPECT_LE(count, kSessions * kEach - count_of(503));
#else
  EXPECT_EQ(answers, (std::map<int, std::size_t>{{200, kSessions * kEach}}));
  EXPECT_EQ(burst.unanswered(), 0u);
  EXPECT_EQ(count, kSessions * kEach);
#endif
}

// Twenty live sessions each starting two relays of such a hook at once:
// every relay gets its answer from the server within its 800 ms, and every
// hook is applied.
TEST_F(RelayBurst, TwentySessionsFiringTwoLargeHooksThroughTheirRelaysHaveEachApplied) {
  constexpr int kSessions = 20, kEach = 2;
  const std::string result(300 * 1024, 'r');
  const std::vector<std::string> tabs = add_sessions(kSessions, "R");
  // The gate's own answer, which the relay's fallback never is.
  services->engineering_gate = [](const std::string&, const std::string&, const std::string& event, const json::Json&) {
    hooks::GateAnswer answer;
    answer.decision = json::Json{{"gate", event}};
    return answer;
  };
  restart_server();
  struct Relay {
    platform::Child child;
    std::string input;
    std::size_t written = 0;
  };
  std::vector<Relay> relays;
  for (int s = 0; s < kSessions; ++s) {
    platform::Environment env = platform::current_environment();
    platform::environment_set(env, "KOVRA_TAB_ID", tabs[static_cast<std::size_t>(s)]);
    platform::environment_set(env, "KOVRA_PTY_GEN", "2");
    platform::environment_set(env, "KOVRA_ENGINEERING_HOOK_TOKEN", token_of(tabs[static_cast<std::size_t>(s)]));
    for (int i = 0; i < kEach; ++i) {
      platform::SpawnOptions options;
      options.program = KOVRA_EXE;
      options.args = {"--hook-relay", "--port", std::to_string(port())};
      options.env = env;
      options.stdin_mode = platform::Stdio::kPipe;
      options.stdout_mode = platform::Stdio::kPipe;
      options.stderr_mode = platform::Stdio::kNull;
      auto child = platform::spawn(options);
      ASSERT_TRUE(child) << child.error();
      relays.push_back({std::move(*child), post_tool_use(fmt::format("r{}-{}", s, i), result)});
    }
  }
  // Every relay has started; now they all get their input together.
  for (std::size_t open = relays.size(); open > 0;) {
    bool moved = false;
    for (Relay& r : relays) {
      if (!r.child.has_stdin()) continue;
      auto n = r.child.write_stdin(std::span<const char>(r.input).subspan(r.written));
      ASSERT_TRUE(n) << n.error();
      r.written += *n;
      moved = moved || *n > 0;
      if (r.written == r.input.size()) {
        r.child.close_stdin();
        --open;
      }
    }
    if (!moved) std::this_thread::sleep_for(1ms);
  }
  // The answers are a few bytes, within what the pipe holds.
  int gated = 0;
  for (Relay& r : relays) {
    ASSERT_TRUE(r.child.wait());
    std::string answer;
    std::array<char, 256> buf;
    while (auto n = r.child.read(platform::ChildStream::kStdout, buf)) {
      if (!*n || **n == 0) break;
      answer.append(buf.data(), **n);
    }
    gated += answer == R"({"gate":"PostToolUse"})" ? 1 : 0;
  }
  const int count = applied("r", kSessions, kEach);
#ifndef KOVRA_SANITIZED  // the relays' 800 ms are a matter of speed: the plain build checks them
  EXPECT_EQ(gated, kSessions * kEach);
  EXPECT_EQ(count, kSessions * kEach);
#endif
  (void)gated;
  (void)count;
}

}  // namespace
}  // namespace kovra

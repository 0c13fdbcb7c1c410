// Hundreds of relay processes at once load the whole machine themselves:
// this program runs alone.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "status/status_fixture.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

class RelayBurst : public test::StatusServerTest {
 protected:
  RelayBurst() { platform::raise_descriptor_limit(); }
};

// Twenty live sessions, each starting thirty relays of a PostToolUse that
// carries a 300 KiB tool result, all at once: more bodies than all keys may
// hold together, each one applied.
TEST_F(RelayBurst, TwentySessionsFiringThirtyLargeHooksAtOnceHaveEachApplied) {
#ifdef KOVRA_SANITIZED
  GTEST_SKIP() << "the relays' 800 ms are a matter of speed, of which the sanitizer build says nothing; the plain "
                  "build checks it";
#endif
  constexpr int kSessions = 20, kEach = 30;
  const std::string result(300 * 1024, 'r');
  struct Relay {
    platform::Child child;
    std::string input;
    std::size_t written = 0;
  };
  std::vector<Relay> relays;
  for (int s = 0; s < kSessions; ++s) {
    const std::string tab = fmt::format("S{}", s), token = fmt::format("tokS{}", s);
    sessions->add(tab, 2, token);
    platform::Environment env = platform::current_environment();
    platform::environment_set(env, "KOVRA_TAB_ID", tab);
    platform::environment_set(env, "KOVRA_PTY_GEN", "2");
    platform::environment_set(env, "KOVRA_ENGINEERING_HOOK_TOKEN", token);
    for (int i = 0; i < kEach; ++i) {
      platform::SpawnOptions options;
      options.program = KOVRA_EXE;
      options.args = {"--hook-relay", "--port", std::to_string(port())};
      options.env = env;
      options.stdin_mode = platform::Stdio::kPipe;
      options.stdout_mode = platform::Stdio::kNull;
      options.stderr_mode = platform::Stdio::kNull;
      auto child = platform::spawn(options);
      ASSERT_TRUE(child) << child.error();
      relays.push_back({std::move(*child),
                        fmt::format(R"({{"hookEventName":"PostToolUse","conversationId":"s{}-{}",)"
                                    R"("toolCall":{{"name":"run_command"}},"toolResult":"{}"}})",
                                    s, i, result)});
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
  for (Relay& r : relays) ASSERT_TRUE(r.child.wait());
  drain();
  int applied = 0;
  for (int s = 0; s < kSessions; ++s)
    for (int i = 0; i < kEach; ++i) applied += store->session(fmt::format("s{}-{}", s, i)).has_value() ? 1 : 0;
  EXPECT_EQ(applied, kSessions * kEach);
}

}  // namespace
}  // namespace kovra

/*
 * Starts the real executable as a hook relay, feeds it hook JSON on standard input and checks the
 * status events that reach the test's server. The session and the transcript must be in place
 * before the relay runs, as the Stop event is completed from both.
 */
#include <gtest/gtest.h>

#include "lib/state_objects.hpp"
#include "platform/run.hpp"
#include "records/records_fixture.hpp"
#include "status/status_fixture.hpp"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

class StopHook : public StatusServerTest {
 protected:
  // Must stay above `home`, whose initializer reads its path. As members, both are ready before
  // SetUp runs.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
};

// A Stop hook from the real relay process: the summary, model and title come
// from the conversation's transcript.
TEST_F(StopHook, RelayedStopFillsTheSummaryFromTheTranscript) {
  app::wire_transcript_services(*services);
  // The id, the number 5 and the token are repeated in the relay's environment below and must stay
  // equal there.
  sessions->add("T1", 5, "relay-token", "T1");
  const auto transcript = RecordsHome::write_transcript(dir / ".gemini" / "antigravity-cli", "cv",
                                                        RecordsHome::lines({
                                                            RecordsHome::user("  rename the   build target "),
                                                            {{"source", "MODEL"},
                                                             {"type", "PLANNER_RESPONSE"},
                                                             {"content", "Renamed it.\nAll   tests pass."},
                                                             {"model", "gemini-pro"},
                                                             {"thinking", "checked"}},
                                                        }));
  const auto relay = [&](std::string input) {
    platform::RunOptions o;
    o.program = KOVRA_EXE;
    o.args = {"--hook-relay", "--port", std::to_string(port())};
    o.stdin_data = std::move(input);
    o.env_set = {{"KOVRA_TAB_ID", "T1"}, {"KOVRA_PTY_GEN", "5"}, {"KOVRA_ENGINEERING_HOOK_TOKEN", "relay-token"}};
    // Ends a relay that hangs, so it fails the expectation below.
    o.time_limit = 20s;
    auto out = platform::run(o);
    EXPECT_TRUE(out && out->exit_code == 0);
  };
  relay(R"({"hookEventName":"PreToolUse","toolCall":{"name":"x"},"conversationId":"cv"})");
  // Discards the events of the first hook, so that what is read later stems from the Stop hook.
  take_status_events();
  nlohmann::json stop{{"hookEventName", "Stop"},
                      {"fullyIdle", true},
                      {"conversationId", "cv"},
                      {"transcriptPath", transcript.string()}};
  relay(stop.dump());
  auto events = take_status_events();
  ASSERT_FALSE(events.empty());
  const auto& last = events.back();
  // The line break and the runs of blanks in the reply collapse to single spaces; the title is
  // treated alike.
  EXPECT_EQ(last["summary"], "Renamed it. All tests pass.");
  EXPECT_EQ(last["title"], "rename the build target");
  EXPECT_EQ(last["model"], "gemini-pro");
  // The event carries only the fact that there was thinking, not its text.
  EXPECT_EQ(last["thinking"], true);
}

}  // namespace
}  // namespace kovra::test

/*
 * Pins the JSON that `session_status_json` makes of a payload, then checks that
 * `emit_session_status` passes it to the application's event sink in a single message.
 */
#include "hooks/session_status.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/app.hpp"

namespace kovra::hooks {
namespace {

TEST(SessionStatus, KeysInOrderWithNullRules) {
  SessionStatusPayload p;
  p.event = "PreToolUse";
  p.tabId = "T";
  // The largest 64-bit value would lose digits as a double, so it shows that the generation is
  // written as an integer.
  p.ptyGen = 18446744073709551615ull;
  // Unset, the decision and the percentage become null, while text and lists stay present and
  // empty.
  EXPECT_EQ(json::dump_compact(session_status_json(p)),
            R"({"event":"PreToolUse","tabId":"T","sessionId":"","cwd":"","state":"","waitingKind":"","decision":null,)"
            R"("subagents":[],"bgTasks":0,"interrupted":false,"message":"","summary":"","model":"","effort":"",)"
            R"("contextPct":null,"thinking":false,"title":"","ptyGen":18446744073709551615,"email":""})");

  // The fifth value, "call-1", is left out of the JSON, as the expected decision below shows.
  p.decision = agent_state::PendingDecision{"d-1", "问?", {"a", "b", "c"}, "T", "call-1", 7};
  p.subagents = {{"a-2", "a", "r"}};
  p.bgTasks = 3;
  p.contextPct = 40;
  p.email = "x@y.z";
  const json::Json j = session_status_json(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "tabId", "sessionId", "cwd", "state", "waitingKind", "decision",
                                            "subagents", "bgTasks", "interrupted", "message", "summary", "model",
                                            "effort", "contextPct", "thinking", "title", "ptyGen", "email"}));
  EXPECT_EQ(json::dump_compact(j["decision"]),
            R"({"id":"d-1","question":"问?","options":["a","b","c"],"tabId":"T","ptyGen":7})");
  EXPECT_EQ(json::dump_compact(j["subagents"]), R"([{"id":"a-2","agentType":"a","description":"r"}])");
  EXPECT_EQ(j["contextPct"].get<double>(), 40.0);

  // JSON has no form for these three values, so they become null like an unset percentage.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    p.contextPct = bad;
    EXPECT_TRUE(session_status_json(p)["contextPct"].is_null());
  }
  p.contextPct = 0.1 + 0.2;
  // The sum is 0.30000000000000004, not 0.3, so output rounded to fewer digits would fail here.
  EXPECT_EQ(json::Json::parse(json::dump_compact(session_status_json(p)))["contextPct"].get<double>(), 0.1 + 0.2);
}

TEST(SessionStatus, EmittedAsSessionStatus) {
  app::App app;
  std::vector<std::string> sent;
  app.set_event_sink([&](std::string m) {
    sent.push_back(std::move(m));
    return Status{};
  });
  SessionStatusPayload p;
  p.event = "Stop";
  ASSERT_TRUE(emit_session_status(app, p));
  ASSERT_EQ(sent.size(), 1u);
  // Only the beginning is compared, since the test above covers the whole payload.
  EXPECT_TRUE(sent[0].starts_with(R"({"event":"session-status","payload":{"event":"Stop",)")) << sent[0];
}

}  // namespace
}  // namespace kovra::hooks

#include "hooks/status_lines.hpp"

#include <gtest/gtest.h>

#include "status_fixture.hpp"

namespace kovra::hooks {
namespace {

using agent_state::AgentSessionState;
using agent_state::AgentState;

json::Json J(std::string_view text) {
  return json::Json::parse(text);
}

TEST(StatusLineState, Mapping) {
  struct Case {
    std::string_view line, state;
  } cases[] = {
      {R"({"agent_state":"idle"})", "idle"},
      {R"({"agent_state":"working"})", "working"},
      {R"({"agent_state":"tool_use"})", "working"},
      {R"({"agent_state":"initializing"})", "working"},
      {R"({"agent_state":"reviewing"})", "waiting"},
      {R"({"agent_state":"authenticating"})", "waiting"},
      {R"({"agent_state":"waiting","tool_confirmation_pending":false})", ""},
      {R"({"agent_state":"IDLE"})", ""},
      {R"({"agent_state":1})", ""},
      {R"({})", ""},
      {R"({"agent_state":"idle","tool_confirmation_pending":true})", "waiting"},
      {R"({"tool_confirmation_pending":"true","agent_state":"idle"})", "idle"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_agent_state(J(c.line)), c.state) << c.line;
}

TEST(StatusLineState, Context) {
  struct Case {
    std::string_view window;
    std::optional<double> before, after;
  } cases[] = {
      {R"({"used_percentage":12.5})", std::nullopt, 12.5},
      {R"({"used_percentage":150})", 7.0, 7.0},
      {R"({"used_percentage":0})", 7.0, 0.0},
      {R"({"used_percentage":0,"context_window_size":1000,"current_usage":{"input_tokens":100}})", std::nullopt, 10.0},
      {R"({"context_window_size":200000,"current_usage":{"input_tokens":50000,"cache_read_input_tokens":30000}})",
       std::nullopt, 40.0},
      {R"({"context_window_size":10,"current_usage":{"input_tokens":50,"cache_creation_input_tokens":1}})",
       std::nullopt, 100.0},
      {R"({"context_window_size":10,"current_usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":5}})",
       std::nullopt, 100.0},
      {R"({"context_window_size":0,"current_usage":{"input_tokens":5}})", 3.0, 3.0},
      {R"({"context_window_size":100,"current_usage":{"cache_read_input_tokens":5}})", 3.0, 3.0},
      {R"({"used_percentage":-1})", 3.0, 3.0},
  };
  for (const auto& c : cases) {
    AgentSessionState s;
    s.contextPct = c.before;
    apply_status_line(s, J(fmt::format(R"({{"agent_state":"working","context_window":{}}})", c.window)));
    EXPECT_EQ(s.contextPct, c.after) << c.window;
  }
}

TEST(StatusLineState, SubagentsTasksAndStates) {
  AgentSessionState s;
  s.bgTasks = 4;
  auto u = apply_status_line(s, J(R"({"agent_state":"working","subagents":[{"status":"RUNNING"},
      {"status":"done","name":"x"},{"status":"running","name":"a","role":"r"},{"status":""},"junk"],
      "model":{"display_name":"Gemini","id":"g","effort":"high"},"conversation_title":"  标题 "})"));
  ASSERT_EQ(s.subagents.size(), 2u);
  EXPECT_EQ(s.subagents.at("subagent-0"), (agent_state::SubagentInfo{"subagent-0", "subagent", ""}));
  EXPECT_EQ(s.subagents.at("a-2"), (agent_state::SubagentInfo{"a-2", "a", "r"}));
  EXPECT_EQ(s.bgTasks, 0u);  // no task_count
  EXPECT_EQ(s.model, "Gemini");
  EXPECT_EQ(s.effort, "high");
  EXPECT_EQ(s.title, "标题");
  EXPECT_EQ(u.tab_model, "Gemini");
  EXPECT_TRUE(u.full);

  u = apply_status_line(s, J(R"({"agent_state":"working","task_count":4294967298,"model":{"id":"g2","effort":""}})"));
  EXPECT_EQ(s.subagents.size(), 2u);  // kept without `subagents`
  EXPECT_EQ(s.bgTasks, 2u);           // the low 32 bits
  EXPECT_EQ(s.model, "g2");
  EXPECT_EQ(s.effort, "");
  apply_status_line(s, J(R"({"agent_state":"working","subagents":[]})"));
  EXPECT_TRUE(s.subagents.empty());

  // A question stays while the tool works; a permission prompt replaces it.
  s = {};
  s.state = AgentState::Waiting;
  s.waitingKind = "question";
  s.pending = agent_state::PendingDecision{"d", "q", {"a", "b"}, "T", {}, 1};
  u = apply_status_line(s, J(R"({"agent_state":"working"})"));
  EXPECT_EQ(s.state, AgentState::Waiting);
  EXPECT_TRUE(s.pending);
  EXPECT_FALSE(u.full);
  u = apply_status_line(s, J(R"({"agent_state":"idle","tool_confirmation_pending":true})"));
  EXPECT_EQ(s.waitingKind, "permission");
  EXPECT_FALSE(s.pending);
  EXPECT_FALSE(u.notify);  // was already waiting

  s = {};
  u = apply_status_line(s, J(R"({"agent_state":"idle","tool_confirmation_pending":true})"));
  EXPECT_EQ(u.notify, NotifyKind::Attention);
  u = apply_status_line(s, J(R"({"agent_state":"working"})"));
  u = apply_status_line(s, J(R"({"agent_state":"idle"})"));
  EXPECT_EQ(u.notify, NotifyKind::Done);
  s.state = AgentState::Working;
  s.interrupted = true;
  u = apply_status_line(s, J(R"({"agent_state":"idle"})"));
  EXPECT_FALSE(u.notify);
  EXPECT_TRUE(s.interrupted);  // never changed by a status line

  // Context compared by tenths.
  s = {};
  s.contextPct = 40.01;
  EXPECT_FALSE(apply_status_line(s, J(R"({"agent_state":"idle","context_window":{"used_percentage":40.04}})")).full);
  EXPECT_TRUE(apply_status_line(s, J(R"({"agent_state":"idle","context_window":{"used_percentage":40.2}})")).full);
}

TEST(StatusLineState, FirstSeenIsBounded) {
  FirstSeen seen;
  EXPECT_TRUE(seen.first("a", 1));
  EXPECT_FALSE(seen.first("a", 1));
  EXPECT_TRUE(seen.first("a", 2));
  for (uint64_t i = 0; i < FirstSeen::kBound - 1; ++i) seen.first("b", i);
  EXPECT_FALSE(seen.first("a", 1));  // 2049 pairs held
  EXPECT_TRUE(seen.first("c", 1));   // emptied before it was added
  EXPECT_TRUE(seen.first("a", 1));
  EXPECT_FALSE(seen.first("c", 1));
}

class StatusLineRoute : public test::StatusServerTest {
 protected:
  StatusLineRoute() { sessions->add("tab.1", 3, "tok", "tab_1"); }
  std::optional<test::HttpReply> line(std::string_view body, uint64_t gen = 3) {
    return status_line("tab_1", gen, body, "tok");
  }
};

TEST_F(StatusLineRoute, FullAndLightPayloads) {
  std::vector<std::pair<json::Json, std::string>> fed;
  services->quota_feed = [&](const json::Json& l, const std::string& email) { fed.emplace_back(l, email); };

  // First report of the session with an empty state text: light.
  auto reply = line(R"({"agent_state":"waiting","tool_confirmation_pending":false,"email":" a@b.c ","cwd":" /x "})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  auto events = take_status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["tabId"], "tab.1");
  EXPECT_EQ(events[0]["state"], "");
  EXPECT_EQ(events[0]["waitingKind"], "");
  EXPECT_EQ(events[0]["email"], "a@b.c");
  EXPECT_EQ(events[0]["cwd"], " /x ");
  EXPECT_EQ(events[0]["event"], "StatusLine");
  EXPECT_FALSE(session("tab.1"));
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].second, "a@b.c");

  // Nothing new, no state text, no e-mail: nothing is sent.
  line(R"({"agent_state":"waiting"})");
  EXPECT_TRUE(take_status_events().empty());

  // A change of state without a session id: a full payload keyed by the tab.
  line(R"({"agent_state":"working","workspace":{"project_dir":"/p/shop"},"cwd":"/other"})");
  events = take_status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "working");
  EXPECT_EQ(events[0]["cwd"], "/p/shop");
  EXPECT_EQ(events[0]["sessionId"], "");
  EXPECT_EQ(session("tab.1")->state, AgentState::Working);

  // The same again changes nothing: the light payload for its state text.
  line(R"({"agent_state":"working","workspace":{"project_dir":"/p/shop"}})");
  events = take_status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "working");
  EXPECT_TRUE(events[0]["contextPct"].is_null());

  line(R"({"agent_state":"idle","workspace":{"project_dir":"/p/shop"}})");
  EXPECT_EQ(notifications(), (std::vector<std::string>{"shop - 回合结束: Antigravity 已完成本轮任务"}));
  EXPECT_EQ(take_status_events().size(), 1u);

  // Other generations and other tabs change nothing and send nothing.
  line(R"({"agent_state":"working","conversation_id":"zz"})", 2);
  status_line("tab.1", 3, R"({"agent_state":"working","conversation_id":"zz"})", "tok");
  EXPECT_FALSE(session("zz"));
  EXPECT_TRUE(take_status_events().empty());
}

TEST_F(StatusLineRoute, SessionIdsKeyTheState) {
  line(R"({"agent_state":"working","conversation_id":"  conv ","model":{"display_name":"M"}})");
  auto events = take_status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sessionId"], "conv");
  EXPECT_EQ(events[0]["model"], "M");
  EXPECT_TRUE(session("conv"));
  EXPECT_EQ(store->tab_model("tab.1"), "M");
  // A session id always gives a full payload.
  line(R"({"agent_state":"working","session_id":"conv"})");
  EXPECT_EQ(take_status_events().size(), 1u);
}

}  // namespace
}  // namespace kovra::hooks

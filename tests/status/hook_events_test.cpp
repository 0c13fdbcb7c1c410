#include "hooks/hook_events.hpp"

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "status_fixture.hpp"

namespace kovra::hooks {
namespace {

using agent_state::AgentSessionState;
using agent_state::AgentState;
using agent_state::PendingDecision;
using agent_state::SubagentInfo;

json::Json J(std::string_view text) {
  return json::Json::parse(text);
}

constexpr std::string_view kAsk =
    R"({"hookEventName":"PreToolUse","toolCall":{"name":"ask_question","id":"call-1",)"
    R"("args":{"questions":[{"question":" 选哪个? ","options":["a","b","c"]}]}}})";

AgentSessionState working() {
  AgentSessionState s;
  s.state = AgentState::Working;
  return s;
}
AgentSessionState waiting_on_question(std::optional<std::string> tool_call = "call-1") {
  AgentSessionState s;
  s.state = AgentState::Waiting;
  s.waitingKind = "question";
  s.pending = PendingDecision{"id-1", "q", {"a", "b"}, "T", tool_call, 7};
  return s;
}
AgentSessionState waiting_on_permission() {
  AgentSessionState s;
  s.state = AgentState::Waiting;
  s.waitingKind = "permission";
  return s;
}
AgentSessionState busy() {
  AgentSessionState s = working();
  s.bgTasks = 2;
  s.subagents["x-0"] = SubagentInfo{"x-0", "x", ""};
  s.interrupted = true;
  return s;
}

TEST(HookTransitions, Table) {
  using K = std::optional<NotifyKind>;
  struct Case {
    std::string_view name;
    std::function<AgentSessionState()> before;
    std::string_view payload;
    bool applied, emit;
    AgentState state;
    std::string_view effective, waiting;
    bool pending, interrupted;
    uint32_t bg;
    std::size_t subagents;
    K notify;
  } cases[] = {
      {"start after work", busy, R"({"hookEventName":"SessionStart"})", true, true, AgentState::Idle, "idle", "",
       false, false, 0, 0, {}},
      {"invocation", busy, R"({"hookEventName":"PreInvocation"})", true, false, AgentState::Working, "working", "",
       false, false, 2, 1, {}},
      {"ask", working, kAsk, true, true, AgentState::Waiting, "waiting", "question", true, false, 0, 0,
       NotifyKind::Attention},
      {"other tool", [] { return waiting_on_question(); }, R"({"hookEventName":"PreToolUse","toolCall":{"name":"x"}})",
       true, true, AgentState::Working, "working", "", false, false, 0, 0, {}},
      {"same tool again", working, R"({"hookEventName":"PreToolUse","toolCall":{"name":"x"}})", true, false,
       AgentState::Working, "working", "", false, false, 0, 0, {}},
      {"answered, same id", [] { return waiting_on_question(); },
       R"({"hookEventName":"PostToolUse","toolCall":{"name":"ask_question","id":"call-1"}})", true, true,
       AgentState::Working, "working", "", false, false, 0, 0, {}},
      {"answered, no id", [] { return waiting_on_question(); },
       R"({"hookEventName":"PostToolUse","toolCall":{"name":"ask_question"}})", true, true, AgentState::Working,
       "working", "", false, false, 0, 0, {}},
      {"answered, decision without call id", [] { return waiting_on_question(std::nullopt); },
       R"({"hookEventName":"PostToolUse","toolCall":{"name":"ask_question","id":"other"}})", true, true,
       AgentState::Working, "working", "", false, false, 0, 0, {}},
      {"answer of another call", [] { return waiting_on_question(); },
       R"({"hookEventName":"PostToolUse","toolCall":{"name":"ask_question","id":"call-2"}})", false, false,
       AgentState::Waiting, "waiting", "question", true, false, 0, 0, {}},
      {"post tool while permission", waiting_on_permission,
       R"({"hookEventName":"PostToolUse","toolCall":{"name":"x"}})", true, false, AgentState::Waiting, "waiting",
       "permission", false, false, 0, 0, {}},
      {"post invocation keeps question", [] { return waiting_on_question(); },
       R"({"hookEventName":"PostInvocation"})", true, false, AgentState::Waiting, "waiting", "question", true, false,
       0, 0, {}},
      {"post tool from idle", [] { return AgentSessionState{}; },
       R"({"hookEventName":"PostToolUse","toolCall":{"name":"x"}})", true, true, AgentState::Working, "working", "",
       false, false, 0, 0, {}},
      {"stop, not fully idle", working, R"({"hookEventName":"Stop","fullyIdle":false})", true, true,
       AgentState::Idle, "working", "", false, false, 1, 0, {}},
      {"stop, not fully idle, tasks kept", busy, R"({"hookEventName":"Stop","fullyIdle":false})", true, true,
       AgentState::Idle, "working", "", false, false, 2, 1, {}},
      {"stop cancelled", working, R"({"hookEventName":"Stop","terminationReason":"  USER_CANCELED \n"})", true,
       true, AgentState::Idle, "idle", "", false, true, 0, 0, {}},
      {"stop error", working, R"({"hookEventName":"Stop","terminationReason":"ERROR"})", true, true,
       AgentState::Idle, "idle", "", false, false, 0, 0, NotifyKind::Error},
      {"stop done", busy, R"({"hookEventName":"Stop","fullyIdle":true})", true, true, AgentState::Idle, "idle", "",
       false, false, 0, 0, NotifyKind::Done},
      {"stop when idle", [] { return AgentSessionState{}; }, R"({"hookEventName":"Stop"})", true, true,
       AgentState::Idle, "idle", "", false, false, 0, 0, {}},
      {"end", busy, R"({"hookEventName":"SessionEnd"})", true, true, AgentState::Exited, "exited", "", false, true,
       0, 0, {}},
      {"not in the table", working, R"({"hookEventName":"Notification"})", false, false, AgentState::Working,
       "working", "", false, false, 0, 0, {}},
      {"lower-case name", working, R"({"hookEventName":"stop"})", false, false, AgentState::Working, "working", "",
       false, false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSessionState s = c.before();
    const json::Json payload = J(c.payload);
    HookTransition t = apply_hook_event(s, payload["hookEventName"].get<std::string>(), payload, "T", 7);
    EXPECT_EQ(t.applied, c.applied);
    EXPECT_EQ(t.emit, c.emit);
    EXPECT_EQ(t.notify, c.notify);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(agent_state::effective_state(s), c.effective);
    EXPECT_EQ(s.waitingKind, c.waiting);
    EXPECT_EQ(s.pending.has_value(), c.pending);
    EXPECT_EQ(s.interrupted, c.interrupted);
    EXPECT_EQ(s.bgTasks, c.bg);
    EXPECT_EQ(s.subagents.size(), c.subagents);
  }
}

TEST(HookTransitions, ModelIsStoredForAnyEvent) {
  AgentSessionState s;
  HookTransition t = apply_hook_event(s, "Notification", J(R"({"modelName":"  Gemini 3 "})"), "T", 7);
  EXPECT_FALSE(t.applied);
  EXPECT_EQ(s.model, "Gemini 3");
  t = apply_hook_event(s, "PreToolUse", J(R"({"modelName":"Claude","toolCall":{"name":"x"}})"), "T", 7);
  EXPECT_TRUE(t.emit);  // working and a new model
  apply_hook_event(s, "PreToolUse", J(R"({"modelName":"   "})"), "T", 7);
  EXPECT_EQ(s.model, "Claude");
}

std::string ask_with(std::string_view args) {
  return fmt::format(R"({{"toolCall":{{"name":"ask_question","id":" call-9 ","args":{}}}}})", args);
}

TEST(AskQuestion, Parsing) {
  struct Case {
    std::string_view name;
    std::string payload;
    bool ok;
  } cases[] = {
      {"plain", ask_with(R"({"questions":[{"question":"Q","options":["a","b"]}]})"), true},
      {"args as text", ask_with(R"("{\"questions\":[{\"question\":\"Q\",\"options\":[\"a\",\"b\"]}]}")"), true},
      {"arguments key",
       R"({"toolCall":{"name":"ask_question","arguments":{"questions":[{"question":"Q","options":["a","b"]}]}}})",
       true},
      {"multiSelect false", ask_with(R"({"questions":[{"question":"Q","options":["a","b"],"multiSelect":false}]})"),
       true},
      {"twelve", ask_with(R"({"questions":[{"question":"Q","options":["1","2","3","4","5","6","7","8","9","10","11","12"]}]})"),
       true},
      {"one option", ask_with(R"({"questions":[{"question":"Q","options":["a"]}]})"), false},
      {"thirteen",
       ask_with(R"({"questions":[{"question":"Q","options":["1","2","3","4","5","6","7","8","9","10","11","12","13"]}]})"),
       false},
      {"equal options", ask_with(R"({"questions":[{"question":"Q","options":["a"," a "]}]})"), false},
      {"line break", ask_with(R"({"questions":[{"question":"Q","options":["a\nb","c"]}]})"), false},
      {"C1 control", ask_with(R"({"questions":[{"question":"Q\u0090R","options":["a","c"]}]})"), false},
      {"trailing NEL is white space", ask_with(R"({"questions":[{"question":"Q\u0085","options":["a","c"]}]})"), true},
      {"DEL", ask_with(R"({"questions":[{"question":"Q","options":["a\u007fb","c"]}]})"), false},
      {"blank option", ask_with(R"({"questions":[{"question":"Q","options":["  ","c"]}]})"), false},
      {"long question", ask_with(fmt::format(R"({{"questions":[{{"question":"{}","options":["a","c"]}}]}})",
                                             std::string(2049, 'q'))),
       false},
      {"multiSelect true", ask_with(R"({"questions":[{"question":"Q","options":["a","b"],"multiSelect":true}]})"),
       false},
      {"is_multi_select null",
       ask_with(R"({"questions":[{"question":"Q","options":["a","b"],"is_multi_select":null}]})"), false},
      {"two questions",
       ask_with(R"({"questions":[{"question":"Q","options":["a","b"]},{"question":"R","options":["a","b"]}]})"),
       false},
      {"args text not JSON", ask_with(R"("{questions")"), false},
      {"other tool", R"({"toolCall":{"name":"ask","args":{"questions":[{"question":"Q","options":["a","b"]}]}}})",
       false},
  };
  for (const auto& c : cases) {
    auto d = parse_ask_question(J(c.payload), "T", 7);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
  }

  auto d = parse_ask_question(J(ask_with(R"({"questions":[{"question":" 选哪个? ","options":[" b","a "]}]})")), "T", 7);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->question, "选哪个?");
  EXPECT_EQ(d->options, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(d->toolCallId, "call-9");
  EXPECT_EQ(d->tabId, "T");
  EXPECT_EQ(d->ptyGen, 7u);
  EXPECT_TRUE(std::regex_match(d->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << d->id;
  const std::string plain = ask_with(R"({"questions":[{"question":"Q","options":["a","b"]}]})");
  EXPECT_FALSE(parse_ask_question(J(plain), "", 7));
  EXPECT_FALSE(parse_ask_question(J(plain), "T", 0));
  EXPECT_NE(parse_ask_question(J(plain), "T", 7)->id, parse_ask_question(J(plain), "T", 7)->id);
}

// ---- the route, end to end ----

class HookRoute : public test::StatusServerTest {
 protected:
  HookRoute() { sessions->add("T", 7, "tok"); }
  void send(std::string_view body, uint64_t gen = 7) { ASSERT_TRUE(hook("T", gen, body, "tok")); }
};

TEST_F(HookRoute, AskQuestionIsReportedAndReplaced) {
  send(R"({"hookEventName":"PreInvocation","conversationId":"c","cwd":"/work/shop"})");
  send(std::string(kAsk).insert(1, R"("conversationId":"c","cwd":"/work/shop",)"));
  send(std::string(kAsk).insert(1, R"("conversationId":"c","cwd":"/work/shop",)"));
  auto events = take_status_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["state"], "working");
  for (int i : {1, 2}) {
    EXPECT_EQ(events[i]["state"], "waiting");
    EXPECT_EQ(events[i]["waitingKind"], "question");
    EXPECT_EQ(events[i]["message"], "Antigravity 正在等待你回答问题");
    EXPECT_EQ(events[i]["decision"]["options"], J(R"(["a","b","c"])"));
    EXPECT_EQ(events[i]["decision"]["tabId"], "T");
    EXPECT_EQ(events[i]["decision"]["ptyGen"], 7);
    EXPECT_FALSE(events[i]["decision"].contains("toolCallId"));
  }
  EXPECT_NE(events[1]["decision"]["id"], events[2]["decision"]["id"]);
  EXPECT_EQ(session("c")->pending->id, events[2]["decision"]["id"]);
  // One attention notification: the second question found the session waiting.
  EXPECT_EQ(notifications(), (std::vector<std::string>{"shop - 等待处理: Antigravity 正在等待你回答问题"}));

  send(R"({"hookEventName":"PostToolUse","conversationId":"c","toolCall":{"name":"ask_question","id":"nope"}})");
  EXPECT_TRUE(take_status_events().empty());
  EXPECT_TRUE(session("c")->pending);
  send(R"({"hookEventName":"PostToolUse","conversationId":"c","toolCall":{"name":"ask_question","id":"call-1"}})");
  events = take_status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "working");
  EXPECT_TRUE(events[0]["decision"].is_null());
}

TEST_F(HookRoute, KeysAndStaleGenerations) {
  send(R"({"hookEventName":"SessionStart"})");
  EXPECT_TRUE(session("T"));
  send(R"({"hookEventName":"PreInvocation","conversationId":"c2","workspacePaths":["/w/a","/w/b"]})");
  EXPECT_TRUE(session("c2"));
  EXPECT_EQ(session("T")->state, AgentState::Idle);
  auto events = take_status_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["sessionId"], "");
  EXPECT_EQ(events[0]["state"], "idle");  // SessionStart reports idle
  EXPECT_EQ(events[1]["cwd"], "/w/a");

  send(R"({"hookEventName":"SessionEnd","conversationId":"c2"})", 6);
  EXPECT_EQ(session("c2")->state, AgentState::Working);
  EXPECT_TRUE(take_status_events().empty());

  // Idle reached by an event other than Stop or SessionStart is sent as "".
  send(R"({"hookEventName":"PostInvocation","conversationId":"c3"})");
  send(R"({"hookEventName":"Notification","conversationId":"c4","modelName":"m"})");
  events = take_status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "working");
  EXPECT_EQ(session("c4")->model, "m");
}

TEST_F(HookRoute, StopReadsTheTranscript) {
  services->read_hook_transcript = [](const std::string& path) -> std::optional<TranscriptStep> {
    if (path != "/t.jsonl") return std::nullopt;
    return TranscriptStep{"全部完成", "gemini-x", true};
  };
  services->first_user_request_of = [](const std::string&) { return std::optional<std::string>("修复登录"); };
  std::vector<IdentityReport> reports;
  services->verify_identity = [&](const IdentityReport& r) {
    reports.push_back(r);
    return std::optional<json::Json>(J(R"({"stage":"idle"})"));
  };
  send(R"({"hookEventName":"PreInvocation","conversationId":"c","cwd":"/p/shop/"})");
  send(R"({"hookEventName":"Stop","conversationId":"c","cwd":"/p/shop/","transcriptPath":"/t.jsonl"})");
  drain();
  {
    std::lock_guard lock(events_mu);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(J(events[0])["event"], "account-switch-state");  // sent before session-status
    EXPECT_EQ(J(events[1])["event"], "session-status");
  }
  auto events = take_status_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["summary"], "全部完成");
  EXPECT_EQ(events[1]["model"], "gemini-x");
  EXPECT_EQ(events[1]["thinking"], true);
  EXPECT_EQ(events[1]["title"], "修复登录");
  EXPECT_EQ(events[1]["state"], "idle");
  EXPECT_EQ(notifications(), (std::vector<std::string>{"shop - 回合结束: 全部完成"}));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].state, "idle");
  EXPECT_FALSE(reports[1].from_status_line);
  EXPECT_FALSE(reports[1].email);
}

TEST_F(HookRoute, TabsWithoutConversationDoNotSilenceEachOther) {
  sessions->add("U", 8, "tok2");
  for (auto [tab, gen, token] : {std::tuple("T", 7, "tok"), std::tuple("U", 8, "tok2")}) {
    ASSERT_TRUE(hook(tab, gen, R"({"hookEventName":"PreInvocation","cwd":"/p/a"})", token));
    ASSERT_TRUE(hook(tab, gen, R"({"hookEventName":"Stop","cwd":"/p/a"})", token));
  }
  EXPECT_EQ(notifications().size(), 2u);
}

}  // namespace
}  // namespace kovra::hooks

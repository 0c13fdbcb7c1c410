/*
 * Answers an agent's hook requests and turns them into session state, a status event and sometimes
 * a notification. The handler for a known tab parses the body, sends the answer, and then takes a
 * guard on the live session. Under that guard it runs the event through a state machine inside the
 * session store and fills the outgoing payload from the result. The guard is released before that
 * payload is emitted and the user notified. Requests handled as strangers get a fixed answer and
 * touch no state.
 */
#include "hooks/hook_events.hpp"

#include <algorithm>
#include <set>

#include "app/app.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "hooks/payload_fields.hpp"
#include "hooks/services.hpp"
#include "hooks/session_status.hpp"

namespace kovra::hooks {

using agent_state::AgentSessionState;
using agent_state::AgentState;
using agent_state::PendingDecision;
namespace http = platform::loopback_http;

namespace {

// Counted in bytes after trimming, not in characters: text of three-byte characters fits up to 682
// of them.
constexpr std::size_t kMaxTextBytes = 2048;
constexpr std::string_view kAskQuestion = "ask_question";
constexpr std::string_view kQuestionMessage = "Antigravity 正在等待你回答问题";


// `/toolCall/name` and `/toolCall/id` as strings.
std::optional<std::string> tool_call_string(const json::Json& payload, std::string_view key) {
  const json::Json* call = member(payload, "toolCall");
  return call ? string_member(*call, key) : std::nullopt;
}

}  // namespace

// Serves both the request body and tool arguments that arrive as a JSON string, so the same bound
// on values applies to each.
std::optional<json::Json> parse_body(std::string_view body, std::size_t values) {
  // The reader refuses a text that is not UTF-8.
  auto tree = json::read(body, json::Bounds{values});
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_space(text));
}

// Returns the trimmed text, so callers compare and store it without outer spaces. A non-string,
// blank, overlong or control-character value gives nothing instead of being shortened or cleaned.
std::optional<std::string> valid_text(const json::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = trimmed(value.get_ref<const std::string&>());
  if (text.empty() || text.size() > kMaxTextBytes || core::has_control_character(text)) return std::nullopt;
  return text;
}

// All or nothing: one unusable part refuses the whole question. The caller still marks the session
// as waiting for a question then, but without a pending decision to show.
std::optional<PendingDecision> parse_ask_question(const json::Json& payload, const std::string& tab_id, uint64_t gen) {
  if (tab_id.empty() || gen == 0) return std::nullopt;
  const json::Json* call = member(payload, "toolCall");
  if (!call || !call->is_object() || string_member(*call, "name") != std::string(kAskQuestion)) return std::nullopt;

  const json::Json* args = member(*call, "args");
  if (!args) args = member(*call, "arguments");
  if (!args) return std::nullopt;
  // Declared outside the branch because `args` may be redirected to it and is read until the end
  // of the function.
  json::Json parsed;
  if (args->is_string()) {
    auto inner = parse_body(args->get_ref<const std::string&>(), kHookBodyValues);
    if (!inner) return std::nullopt;
    parsed = std::move(*inner);
    args = &parsed;
  }

  const json::Json* questions = member(*args, "questions");
  if (!questions || !questions->is_array() || questions->size() != 1) return std::nullopt;
  const json::Json& question = (*questions)[0];
  // An absent flag or a literal false passes. True refuses the question, and so does a non-boolean
  // such as 0 or "false".
  for (const char* key : {"is_multi_select", "isMultiSelect", "multiSelect", "multi_select"}) {
    const json::Json* flag = member(question, key);
    if (flag && !(flag->is_boolean() && !flag->get<bool>())) return std::nullopt;
  }

  const json::Json* options = member(question, "options");
  if (!options || !options->is_array() || options->size() < 2 || options->size() > 12) return std::nullopt;
  PendingDecision d;
  std::set<std::string> seen;
  for (const json::Json& option : *options) {
    auto text = valid_text(option);
    // Duplicates are judged after trimming, so "Yes" and " Yes " together refuse the question.
    if (!text || !seen.insert(*text).second) return std::nullopt;
    d.options.push_back(std::move(*text));
  }

  d.id = core::random_uuid();
  const json::Json* text = member(question, "question");
  auto question_text = text ? valid_text(*text) : std::nullopt;
  if (!question_text) return std::nullopt;
  d.question = std::move(*question_text);
  // Optional: without a usable id the question stays valid, and the matching PostToolUse is then
  // accepted whatever id it carries.
  if (const json::Json* id = member(*call, "id")) d.toolCallId = valid_text(*id);
  d.tabId = tab_id;
  d.ptyGen = gen;
  return d;
}

std::string_view fixed_hook_answer(std::string_view event) {
  if (event == "Stop") return R"({"decision":"stop"})";
  if (event == "PreToolUse") return R"({"decision":"allow"})";
  return "{}";
}

// Snapshots the visible fields, lets one branch rewrite the session, then compares old and new to
// decide on emitting and notifying. An unknown event, or an answer to a different question,
// returns an empty transition that the caller drops.
HookTransition apply_hook_event(AgentSessionState& s, const std::string& event, const json::Json& payload,
                                const std::string& tab_id, uint64_t gen) {
  const std::string prev_effective(agent_state::effective_state(s));
  const std::size_t prev_subagents = s.subagents.size();
  const uint32_t prev_bg = s.bgTasks;
  const std::string prev_model = s.model;
  const std::string prev_waiting = s.waitingKind;

  if (auto model = string_member(payload, "modelName")) {
    // A blank name keeps the model already known.
    if (std::string name = trimmed(*model); !name.empty()) s.model = std::move(name);
  }

  const std::optional<std::string> tool_name = tool_call_string(payload, "name");
  const bool ask = tool_name == std::string(kAskQuestion);
  const std::string termination = trimmed(string_member(payload, "terminationReason").value_or(""));
  const auto keep_question_only = [&] {
    if (s.waitingKind != "question") s.pending.reset();
  };

  if (event == "SessionStart") {
    s.state = AgentState::Idle;
    s.interrupted = false;
    s.waitingKind.clear();
    s.subagents.clear();
    s.bgTasks = 0;
    s.pending.reset();
  } else if (event == "PreInvocation") {
    // Subagents and background tasks survive a new invocation; SessionStart is what clears them.
    s.state = AgentState::Working;
    s.interrupted = false;
    s.waitingKind.clear();
    s.pending.reset();
  } else if (event == "PreToolUse" && ask) {
    s.state = AgentState::Waiting;
    s.waitingKind = "question";
    s.pending = parse_ask_question(payload, tab_id, gen);
  } else if (event == "PreToolUse") {
    s.state = AgentState::Working;
    s.waitingKind.clear();
    s.pending.reset();
  } else if (event == "PostToolUse" && ask && s.waitingKind == "question") {
    const std::optional<std::string> call_id = tool_call_string(payload, "id");
    // With pending id "a", a result for "b" is ignored and the question stays open. If either id
    // is missing, the result closes it.
    if (s.pending && s.pending->toolCallId && call_id && *call_id != *s.pending->toolCallId) return {};
    s.state = AgentState::Working;
    s.waitingKind.clear();
    s.pending.reset();
  } else if (event == "PostToolUse" || event == "PostInvocation") {
    // Another tool finishing must not end a wait, so Waiting is kept here and an open question
    // keeps its pending decision.
    if (s.state != AgentState::Waiting) s.state = AgentState::Working;
    keep_question_only();
  } else if (event == "Stop") {
    s.state = AgentState::Idle;
    s.interrupted = termination == "USER_CANCELED";
    s.waitingKind.clear();
    // Takes an explicit false; a missing field counts as fully idle. The count is raised to at
    // least one: 0 becomes 1, while 3 stays 3.
    if (bool_member(payload, "fullyIdle") == false) {
      s.bgTasks = std::max<uint32_t>(s.bgTasks, 1);
    } else {
      s.subagents.clear();
      s.bgTasks = 0;
    }
    s.pending.reset();
  } else if (event == "SessionEnd") {
    s.state = AgentState::Exited;
    s.waitingKind.clear();
    s.subagents.clear();
    s.bgTasks = 0;
    s.pending.reset();
  } else {
    return {};
  }

  HookTransition t;
  t.applied = true;
  const std::string_view now = agent_state::effective_state(s);
  // The order matters: an error stop wins over the other kinds. Attention fires on entering the
  // waiting state, so a second question during a wait does not repeat it. Done needs a change from
  // working to idle that the user did not cancel.
  if (event == "Stop" && termination == "ERROR") {
    t.notify = NotifyKind::Error;
  } else if (now == "waiting" && prev_effective != "waiting") {
    t.notify = NotifyKind::Attention;
  } else if (prev_effective == "working" && now == "idle" && !s.interrupted && event != "SessionStart") {
    t.notify = NotifyKind::Done;
  }
  // The events named here are emitted even when no compared field changed. A second question in a
  // row, for example, leaves state and waiting kind equal but replaces the pending decision.
  t.emit = now != prev_effective || s.subagents.size() != prev_subagents || s.bgTasks != prev_bg ||
           s.model != prev_model || s.waitingKind != prev_waiting || event == "Stop" || event == "SessionStart" ||
           (event == "PreToolUse" && s.waitingKind == "question");
  return t;
}

namespace {

void answer_unreadable(http::Responder& responder) {
  responder.send({200, {{"Content-Type", "text/plain; charset=utf-8"}}, "{}"});
}

}  // namespace

// Reads just the event name from the body. The outer optional is empty for an unreadable body, the
// inner one when there is no such string, which is answered with "{}".
void handle_stranger_hook(const http::Request& request, http::Responder& responder) {
  const auto event = json::top_level_string(request.body, "hookEventName", json::Bounds{kHookBodyValues});
  if (!event) return answer_unreadable(responder);
  responder.send({200, {{"Content-Type", "application/json"}}, std::string(fixed_hook_answer(event->value_or("")))});
}

// The response is sent before any session work, so the early returns after it skip state updates
// but never leave the request unanswered.
void handle_hook(app::App& app, const http::Request& request, http::Responder& responder, const std::string& tab_id,
                 uint64_t gen) {
  // Answering: the gate decides first, a fixed answer otherwise.
  const std::optional<json::Json> payload = parse_body(request.body, kHookBodyValues);
  if (!payload) return answer_unreadable(responder);
  const std::string event = string_member(*payload, "hookEventName").value_or("");
  const std::string token(request.header(kHookTokenHeader).value_or(""));
  StatusServices* services = app.try_state<StatusServices>();
  GateAnswer gate;
  if (services && services->engineering_gate) gate = services->engineering_gate(tab_id, token, event, *payload);
  std::string answer = gate.decision ? json::dump_compact(*gate.decision) : std::string(fixed_hook_answer(event));
  responder.send({200, {{"Content-Type", "application/json"}}, std::move(answer)});
  if (gate.changed && services && services->emit_engineering_state) services->emit_engineering_state(tab_id);
  if (event.empty() || !services || !services->sessions) return;

  // Only the live session of the tab and generation, named by its own token.
  std::optional<SessionGuard> table = services->sessions->lock_if_current(tab_id, gen, token);
  if (!table) return;
  const std::string conversation = string_member(*payload, "conversationId").value_or("");
  std::string cwd;
  if (auto given = string_member(*payload, "cwd")) {
    cwd = std::move(*given);
  } else if (const json::Json* paths = member(*payload, "workspacePaths");
             paths && paths->is_array() && !paths->empty() && (*paths)[0].is_string()) {
    cwd = (*paths)[0].get<std::string>();
  }
  // The tab id stands in as the store key when no conversation is named; the emitted session id
  // stays empty in that case.
  const std::string key = conversation.empty() ? tab_id : conversation;
  if (key.empty()) return;

  auto* store = app.try_state<agent_state::AgentStateStore>();
  if (!store) return;
  SessionStatusPayload out;
  // The payload is filled inside the callback, from the same session state the event has just
  // changed.
  HookTransition t = store->with_session(key, [&](AgentSessionState& s) {
    HookTransition done = apply_hook_event(s, event, *payload, tab_id, gen);
    if (!done.applied || !done.emit) return done;
    fill_from_session(out, s);
    return done;
  });
  if (!t.applied || !t.emit) return;

  if (event == "Stop") {
    if (auto path = string_member(*payload, "transcriptPath")) {
      // The title is requested only when the session has none. The transcript's model likewise
      // just fills a gap, while its summary and thinking replace what the payload held.
      TranscriptReading read = read_transcript_within(*services, *path, out.title.empty());
      if (read.step) {
        out.summary = read.step->content;
        if (out.model.empty()) out.model = read.step->model;
        out.thinking = read.step->thinking;
      }
      if (out.title.empty()) out.title = read.title.value_or("");
    }
  }
  // Idle is reported for Stop and SessionStart alone. Blanking it before the identity report means
  // that report carries the blank too.
  if (out.state == "idle" && event != "Stop" && event != "SessionStart") out.state.clear();

  if (services->verify_identity) {
    IdentityReport report{tab_id, gen, conversation, out.state, std::nullopt, false};
    if (auto snapshot = services->verify_identity(report)) (void)app.emit("account-switch-state", *snapshot);
  }
  // Ends the guard before the status event and notification go out, so neither runs while it is
  // held.
  table->release();

  out.event = event;
  out.tabId = tab_id;
  out.sessionId = conversation;
  out.cwd = cwd;
  out.message = out.waitingKind == "question" ? std::string(kQuestionMessage) : std::string();
  out.ptyGen = gen;
  // Copied because the payload is moved away by the emit, and the notification after it still
  // needs both texts.
  const std::string message = out.message;
  const std::string summary = out.summary;
  (void)emit_session_status(app, std::move(out));
  if (t.notify) notify_hook_event(app, key, cwd, *t.notify, message, summary);
}

}  // namespace kovra::hooks

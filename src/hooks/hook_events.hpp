// Hook events of the coding tool: the answer to the tool, then the agent
// state of its session, `session-status` and notifications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_state.hpp"
#include "core/json.hpp"
#include "hooks/notify.hpp"
#include "platform/loopback_http.hpp"

namespace kovra::app {
class App;
}

namespace kovra::hooks {

inline constexpr std::string_view kHookTokenHeader = "X-KOVRA-Hook-Token";

// The question of a PreToolUse "ask_question" with one choice of 2 to 12
// distinct options; none when it is not such a question.
std::optional<agent_state::PendingDecision> parse_ask_question(const json::Json& payload, const std::string& tab_id,
                                                               uint64_t gen);

// Trimmed of white space, 1 to 2048 bytes, no control characters
// (below U+0020, U+007F to U+009F): the trimmed text, none otherwise.
std::optional<std::string> valid_text(const json::Json& value);

// The answer when the engineering gate gives none.
std::string_view fixed_hook_answer(std::string_view event);

// What one event did to a session's state.
struct HookTransition {
  bool applied = false;  // false: the event changes nothing and nothing is sent
  bool emit = false;
  std::optional<NotifyKind> notify;
};

// Applies the event's transition to `s` (the model of `modelName` also when
// the event is not one of the table).
HookTransition apply_hook_event(agent_state::AgentSessionState& s, const std::string& event,
                                const json::Json& payload, const std::string& tab_id, uint64_t gen);

// The `/kovra-hook` route: answers first, then updates the state when the
// request's token belongs to the live session of `tab` and `gen`.
void handle_hook(app::App& app, const platform::loopback_http::Request& request,
                 platform::loopback_http::Responder& responder, const std::string& tab_id, uint64_t gen);

// A `/kovra-hook` request whose head proved nothing: no gate to ask and no
// session to change. The fixed answer of its event name (the last top-level
// `hookEventName`), found without building a tree; "{}" when it is unreadable.
void handle_stranger_hook(const platform::loopback_http::Request& request,
                          platform::loopback_http::Responder& responder);

}  // namespace kovra::hooks

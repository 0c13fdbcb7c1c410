// The `session-status` event: what the coding tool in a tab is doing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {
class App;
}

namespace kovra::hooks {

inline constexpr std::string_view kSessionStatusEvent = "session-status";

// Nineteen keys, written in this order.
struct SessionStatusPayload {
  std::string event;
  std::string tabId;
  std::string sessionId;
  std::string cwd;
  std::string state;
  std::string waitingKind;
  std::optional<agent_state::PendingDecision> decision;
  std::vector<agent_state::SubagentInfo> subagents;
  uint32_t bgTasks = 0;
  bool interrupted = false;
  std::string message;
  std::string summary;
  std::string model;
  std::string effort;
  std::optional<double> contextPct;
  bool thinking = false;
  std::string title;
  uint64_t ptyGen = 0;
  std::string email;
};

// Copies what the session itself knows into `p`: state (effective), waitingKind
// (only while waiting), decision, subagents, bgTasks, interrupted, model,
// effort, contextPct and title.
void fill_from_session(SessionStatusPayload& p, const agent_state::AgentSessionState& s);

// The decision as the front end sees it: {id, question, options, tabId, ptyGen}.
json::Json decision_view(const agent_state::PendingDecision& d);

// The payload's JSON object (contextPct null unless finite).
json::Json session_status_json(const SessionStatusPayload& p);

// Sends the payload to every window as `session-status`.
Status emit_session_status(app::App& app, SessionStatusPayload payload);

}  // namespace kovra::hooks

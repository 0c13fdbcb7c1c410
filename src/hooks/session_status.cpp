/*
 * Builds the `session-status` event in two stages. A caller first lets fill_from_session copy the
 * stored session into a payload and adds the tab, session and message fields itself;
 * emit_session_status then turns the payload into JSON and sends it.
 */
#include "hooks/session_status.hpp"

#include <cmath>

#include "app/app.hpp"

namespace kovra::hooks {

// Leaves event, tabId, sessionId, cwd, message, summary, thinking, ptyGen and email as they are;
// the caller sets those it has.
void fill_from_session(SessionStatusPayload& p, const agent_state::AgentSessionState& s) {
  p.state = std::string(agent_state::effective_state(s));
  // Reads the effective state set just above, so the order of these two lines matters.
  p.waitingKind = p.state == "waiting" ? s.waitingKind : std::string();
  p.decision = s.pending;
  for (const auto& [id, info] : s.subagents) p.subagents.push_back(info);
  p.bgTasks = s.bgTasks;
  p.interrupted = s.interrupted;
  p.model = s.model;
  p.effort = s.effort;
  p.contextPct = s.contextPct;
  p.title = s.title;
}

json::Json decision_view(const agent_state::PendingDecision& d) {
  json::Json out = json::Json::object();
  out["id"] = d.id;
  out["question"] = d.question;
  out["options"] = d.options;
  out["tabId"] = d.tabId;
  out["ptyGen"] = d.ptyGen;
  return out;
}

json::Json session_status_json(const SessionStatusPayload& p) {
  json::Json out = json::Json::object();
  out["event"] = p.event;
  out["tabId"] = p.tabId;
  out["sessionId"] = p.sessionId;
  out["cwd"] = p.cwd;
  out["state"] = p.state;
  out["waitingKind"] = p.waitingKind;
  out["decision"] = p.decision ? decision_view(*p.decision) : json::Json(nullptr);
  json::Json subagents = json::Json::array();
  for (const auto& s : p.subagents) {
    json::Json one = json::Json::object();
    one["id"] = s.id;
    one["agentType"] = s.agentType;
    one["description"] = s.description;
    subagents.push_back(std::move(one));
  }
  out["subagents"] = std::move(subagents);
  out["bgTasks"] = p.bgTasks;
  out["interrupted"] = p.interrupted;
  out["message"] = p.message;
  out["summary"] = p.summary;
  out["model"] = p.model;
  out["effort"] = p.effort;
  // JSON has no NaN or infinity, so such a value goes out as null, like an absent one.
  out["contextPct"] = p.contextPct && std::isfinite(*p.contextPct) ? json::Json(*p.contextPct) : json::Json(nullptr);
  out["thinking"] = p.thinking;
  out["title"] = p.title;
  out["ptyGen"] = p.ptyGen;
  out["email"] = p.email;
  return out;
}

Status emit_session_status(app::App& app, SessionStatusPayload payload) {
  return app.emit(kSessionStatusEvent, session_status_json(payload));
}

}  // namespace kovra::hooks

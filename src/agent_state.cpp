#include "agent_state.hpp"

namespace kovra::agent_state {

std::string_view effective_state(const AgentSessionState& s) {
  switch (s.state) {
    case AgentState::Idle: return s.subagents.empty() && s.bgTasks == 0 ? "idle" : "working";
    case AgentState::Working: return "working";
    case AgentState::Waiting: return "waiting";
    case AgentState::Exited: return "exited";
  }
  return "idle";
}

bool is_active(const AgentSessionState& s) {
  const std::string_view text = effective_state(s);
  return text == "working" || text == "waiting";
}

std::optional<AgentSessionState> AgentStateStore::session(const std::string& key) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void AgentStateStore::set_tab_model(const std::string& tab_id, std::string model) {
  std::lock_guard lock(models_mu_);
  tab_models_[tab_id] = std::move(model);
}

std::optional<std::string> AgentStateStore::tab_model(const std::string& tab_id) {
  std::lock_guard lock(models_mu_);
  auto it = tab_models_.find(tab_id);
  if (it == tab_models_.end()) return std::nullopt;
  return it->second;
}

void AgentStateStore::drop_tab_model(const std::string& tab_id) {
  std::lock_guard lock(models_mu_);
  tab_models_.erase(tab_id);
}

void drop_session(AgentStateStore& store, std::string_view session_id) {
  if (session_id.empty()) return;
  store.with_sessions([&](AgentStateStore::Sessions& sessions) { sessions.erase(std::string(session_id)); });
}

}  // namespace kovra::agent_state

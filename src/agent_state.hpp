// The agent state of every coding-tool session: what the agent is doing, the
// question it waits on, its subagents, background tasks and model. Kept by
// session key (the tool's conversation id, else the tab id) and updated from
// hook events and status lines by the local status server.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace kovra::agent_state {

enum class AgentState : uint8_t { Idle = 0, Working = 1, Waiting = 2, Exited = 3 };

struct SubagentInfo {
  std::string id;
  std::string agentType;
  std::string description;

  bool operator==(const SubagentInfo&) const = default;

  static constexpr std::string_view json_name = "struct SubagentInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &SubagentInfo::id), json::field("agentType", &SubagentInfo::agentType),
                      json::field("description", &SubagentInfo::description)};
  }
};

// A question with 2 to 12 distinct options that the agent waits on.
struct PendingDecision {
  std::string id;  // random version-4 UUID, lower case with hyphens
  std::string question;
  std::vector<std::string> options;
  std::string tabId;
  std::optional<std::string> toolCallId;  // the tool call that asked; never sent out
  uint64_t ptyGen = 0;

  bool operator==(const PendingDecision&) const = default;
};

struct AgentSessionState {
  AgentState state = AgentState::Idle;
  bool interrupted = false;
  uint32_t bgTasks = 0;
  std::map<std::string, SubagentInfo> subagents;  // by subagent id
  std::string waitingKind;                         // "question", "permission", "notice" or empty
  std::optional<PendingDecision> pending;
  std::string model;
  std::string effort;
  std::string title;
  std::optional<double> contextPct;
};

// "idle", "working" (also idle with subagents or background tasks left),
// "waiting" or "exited".
std::string_view effective_state(const AgentSessionState& s);
// Working or waiting.
bool is_active(const AgentSessionState& s);

// Two maps, each behind its own lock. Lock order: the sessions map before
// the tab-models map (the latter may be taken while the former is held).
class AgentStateStore {
 public:
  using Sessions = std::unordered_map<std::string, AgentSessionState>;

  // Runs `f(Sessions&)` under the sessions lock.
  template <class F>
  auto with_sessions(F&& f) {
    std::lock_guard lock(sessions_mu_);
    return f(sessions_);
  }

  // Runs `f(AgentSessionState&)` on the entry of `key` (inserted with the
  // defaults when missing) under the sessions lock.
  template <class F>
  auto with_session(const std::string& key, F&& f) {
    std::lock_guard lock(sessions_mu_);
    return f(sessions_[key]);
  }

  // A copy of one entry, none when there is none.
  std::optional<AgentSessionState> session(const std::string& key);

  // The display name of the model the tab's tool uses.
  void set_tab_model(const std::string& tab_id, std::string model);
  std::optional<std::string> tab_model(const std::string& tab_id);
  // Forgets the model of a closed tab.
  void drop_tab_model(const std::string& tab_id);

 private:
  std::mutex sessions_mu_;
  Sessions sessions_;
  std::mutex models_mu_;
  std::unordered_map<std::string, std::string> tab_models_;
};

// Forgets the entry of `session_id`; an empty id does nothing.
void drop_session(AgentStateStore& store, std::string_view session_id);

}  // namespace kovra::agent_state

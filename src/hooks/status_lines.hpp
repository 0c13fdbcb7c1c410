// Status lines of the coding tool: agent state, `session-status`,
// notifications, the identity check and the quota feed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent_state.hpp"
#include "core/json.hpp"
#include "hooks/notify.hpp"
#include "platform/loopback_http.hpp"

namespace kovra::app {
class App;
}

namespace kovra::hooks {

// "waiting" when `tool_confirmation_pending` is true, else by `agent_state`:
// "idle"; "working", "tool_use", "initializing" give "working";
// "reviewing", "authenticating" give "waiting"; anything else "".
std::string map_agent_state(const json::Json& line);

// The (tab, generation) pairs that have reported, so that the first report of
// a session always reaches the front end. Emptied past 2048 pairs.
class FirstSeen {
 public:
  static constexpr std::size_t kBound = 2048;
  // True when the pair had not been seen; it is seen from now on.
  bool first(const std::string& tab_id, uint64_t gen);

 private:
  std::set<std::pair<std::string, uint64_t>> seen_;
};

struct StatusLineUpdate {
  bool full = false;  // worth a full payload
  std::optional<NotifyKind> notify;
  std::optional<std::string> tab_model;  // the model name the tab now uses
};

// Applies one status line whose state text is not empty to a session.
StatusLineUpdate apply_status_line(agent_state::AgentSessionState& s, const json::Json& line);

// The `/kovra-statusline` route: answers 200 at once, then works on the
// live session of the tab whose sanitised id is `tab`, generation `gen`.
void handle_status_line(app::App& app, const platform::loopback_http::Request& request,
                        platform::loopback_http::Responder& responder, const std::string& tab, uint64_t gen,
                        FirstSeen& first_seen);

}  // namespace kovra::hooks

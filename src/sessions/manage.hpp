// Export, details, deletion, compaction and renaming of conversations.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {
class AppState;
}
namespace kovra::agent_state {
class AgentStateStore;
}

namespace kovra::sessions {

// The conversation as Markdown, written to `dest`.
Status export_markdown(std::string_view project_path, std::string_view session_id, std::string_view title,
                       const std::string& dest);
// The Markdown text itself, `exported_at` standing for the export time.
Result<std::string> export_text(std::string_view project_path, std::string_view session_id, std::string_view title,
                                std::string_view exported_at);

struct SessionMeta {
  std::string model;
  bool thinking = false;

  static constexpr std::string_view json_name = "struct SessionMeta";
  static constexpr auto json_fields() {
    return std::tuple{json::field("model", &SessionMeta::model), json::field("thinking", &SessionMeta::thinking)};
  }
};

SessionMeta session_meta(std::string_view session_id);

// Has agy clean the conversation, then drops its agent state, scrollback
// file and title override.
Status delete_session(app::AppState& state, agent_state::AgentStateStore& agents, const std::string& project_path,
                      const std::string& session_id);

Result<std::string> compact_sessions(app::AppState& state);

}  // namespace kovra::sessions

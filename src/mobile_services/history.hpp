// The phone's conversation history: the resumable conversations of a
// project and the messages of one conversation.
#pragma once

#include <string>
#include <vector>

#include "mobile/state.hpp"
#include "sessions/listing.hpp"

namespace kovra::mobile {

namespace history {

// The conversations of a project, newest first (the desktop's listing).
std::vector<sessions::SessionListRow> list_sessions(const std::string& project_path, bool include_app);

// The last 1200 messages of a conversation, oldest first; none when it has no readable transcript.
std::vector<sessions::TranscriptMessage> read_messages(const std::string& session_id);

inline constexpr std::size_t kMaxMessages = 1200;

}  // namespace history

Msg session_meta_json(const std::vector<sessions::SessionListRow>& rows);
Msg history_message_json(const std::vector<sessions::TranscriptMessage>& messages);

// listSessions: the resumable rows only. `include_app` is the mergeAppSessions setting.
void serve_list_sessions(const ServiceRequest& request, bool include_app);
// history: the messages of the request's conversation.
void serve_history(const ServiceRequest& request);

}  // namespace kovra::mobile

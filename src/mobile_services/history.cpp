/*
 * Turns stored conversations into the phone's session list and message history. Both requests are
 * served on the calling thread, and each queues one message. For a history, the transcript is
 * found by session id, its steps are streamed into a bounded queue, and what remains is written as
 * JSON in the same order.
 */
#include "mobile_services/history.hpp"

#include <deque>

#include "core/text.hpp"
#include "sessions/data.hpp"
#include "sessions/transcript.hpp"

namespace kovra::mobile {

namespace history {

std::vector<sessions::SessionListRow> list_sessions(const std::string& project_path, bool include_app) {
  return sessions::list_session_rows(project_path, include_app);
}

namespace {

// "name  summary", or the name alone.
std::string tool_text(const json::Node& call) {
  const json::Node* name = call.find("name");
  std::string text = name && name->is_string() ? name->text : std::string("tool");
  const json::Node* args = nullptr;
  // The first key present wins, so with both "args" and "input" only "args" is summarised. With
  // none of them an empty node stands in.
  for (const char* key : {"args", "arguments", "input"})
    if ((args = call.find(key))) break;
  const std::string summary = sessions::tool_call_summary(args ? *args : json::Node{});
  if (!summary.empty()) text += "  " + summary;
  return text;
}

// The phone's messages of one step, appended to `out`.
void add_messages(const json::Node& step, std::deque<sessions::TranscriptMessage>& out) {
  // A step that is neither User nor Planner adds nothing, so it takes no place among the kept
  // messages.
  const sessions::StepKind kind = sessions::step_kind(step);
  const json::Node* content = step.find("content");
  if (kind == sessions::StepKind::User) {
    if (content && content->is_string())
      if (auto request = sessions::extract_user_request(content->text); !request.empty())
        out.push_back({"user", std::move(request)});
  } else if (kind == sessions::StepKind::Planner) {
    // The text goes in before the step's calls: a step with text and two calls gives one assistant
    // message, then two tool messages. Blank text is left out, but its calls still count.
    if (content && content->is_string())
      if (auto t = core::trim_unicode_space(content->text); !t.empty()) out.push_back({"assistant", std::string(t)});
    const json::Node* calls = step.find("tool_calls");
    if (!calls || !calls->is_array()) return;
    for (const json::Node& call : calls->items)
      out.push_back({"tool", call.is_object() ? tool_text(call) : std::string("tool")});
  }
}

}  // namespace

std::vector<sessions::TranscriptMessage> read_messages(const std::string& session_id) {
  const auto path = sessions::find_transcript(session_id);
  if (!path) return {};
  // Line by line, keeping the last messages only: a transcript of any size
  // is never held whole. A file that is not UTF-8 throughout gives nothing,
  // as when it was read whole.
  std::deque<sessions::TranscriptMessage> kept;
  // One step can add several messages, hence a loop and not a single pop. With 1199 kept and a
  // step that adds three, the queue reaches 1202 and the two oldest go.
  const auto read = sessions::for_each_step(*path, [&](const json::Node& step) {
    add_messages(step, kept);
    while (kept.size() > kMaxMessages) kept.pop_front();
  });
  // A failure midway also discards the messages already gathered, so a partial history is not
  // returned.
  if (!read) return {};
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

}  // namespace history

Msg session_meta_json(const std::vector<sessions::SessionListRow>& rows) {
  Msg out = Msg::array();
  for (const auto& r : rows)
    out.push_back(Msg{{"id", r.id},
                      {"title", r.title},
                      {"mtime", r.mtime},
                      {"size", r.size},
                      {"source", r.source},
                      {"resumable", r.resumable},
                      {"modelCallCount", r.modelCallCount},
                      {"totalTokens", r.totalTokens},
                      {"empty", r.empty}});
  return out;
}

// Keeps the order it is given; an empty list becomes an empty array, not null.
Msg history_message_json(const std::vector<sessions::TranscriptMessage>& messages) {
  Msg out = Msg::array();
  for (const auto& m : messages) out.push_back(Msg{{"role", m.role}, {"text", m.text}});
  return out;
}

void serve_list_sessions(const ServiceRequest& request, bool include_app) {
  const std::string& project = request.msg.text("projectPath");
  std::vector<sessions::SessionListRow> kept;
  // The loop keeps the returned list alive until it ends, so the rows can be moved out of it.
  for (auto& row : history::list_sessions(project, include_app))
    if (row.resumable) kept.push_back(std::move(row));
  request.outbox->push_text(
      dump(Msg{{"type", "sessionList"}, {"projectPath", project}, {"sessions", session_meta_json(kept)}}));
}

// A conversation without a readable transcript is answered with an empty message array, not with
// an error.
void serve_history(const ServiceRequest& request) {
  request.outbox->push_text(
      dump(Msg{{"type", "history"},
               {"reqId", request.msg.text("reqId")},
               {"messages", history_message_json(history::read_messages(request.msg.text("sessionId")))}}));
}

}  // namespace kovra::mobile

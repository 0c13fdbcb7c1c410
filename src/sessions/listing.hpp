// The conversation views of a project: the list of past conversations, the
// messages of one conversation, and a plain-text search across projects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::sessions {

struct SessionListRow {
  std::string id;
  std::string title;
  uint64_t mtime = 0;
  uint64_t size = 0;
  std::string source;
  bool resumable = false;
  uint64_t modelCallCount = 0;
  uint64_t totalTokens = 0;
  bool empty = true;

  static constexpr std::string_view json_name = "struct SessionListRow";
  static constexpr auto json_fields() {
    using R = SessionListRow;
    return std::tuple{json::field("id", &R::id),
                      json::field("title", &R::title),
                      json::field("mtime", &R::mtime),
                      json::field("size", &R::size),
                      json::field("source", &R::source),
                      json::field("resumable", &R::resumable),
                      json::field("modelCallCount", &R::modelCallCount),
                      json::field("totalTokens", &R::totalTokens),
                      json::field("empty", &R::empty)};
  }
};

struct TranscriptMessage {
  std::string role;  // "user", "assistant" or "tool"
  std::string text;

  static constexpr std::string_view json_name = "struct TranscriptMessage";
  static constexpr auto json_fields() {
    return std::tuple{json::field("role", &TranscriptMessage::role), json::field("text", &TranscriptMessage::text)};
  }
  bool operator==(const TranscriptMessage&) const = default;
};

struct SessionSearchHit {
  std::string projectPath;
  std::string sessionId;
  std::string title;
  std::string snippet;
  uint64_t mtime = 0;
  bool resumable = false;

  static constexpr std::string_view json_name = "struct SessionSearchHit";
  static constexpr auto json_fields() {
    using H = SessionSearchHit;
    return std::tuple{json::field("projectPath", &H::projectPath),
                      json::field("sessionId", &H::sessionId),
                      json::field("title", &H::title),
                      json::field("snippet", &H::snippet),
                      json::field("mtime", &H::mtime),
                      json::field("resumable", &H::resumable)};
  }
};

// The conversations of a project, newest first (stable); never fails.
std::vector<SessionListRow> list_session_rows(std::string_view project_path, bool merge_app_sessions);

// The largest transcript a preview reads. Tool output, which the preview
// leaves out, is most of a long transcript; an answer too large for the
// window still fails at the bridge.
inline constexpr uint64_t kMaxPreviewBytes = uint64_t{128} << 20;

// "会话记录超过 N MiB 预览上限"
std::string preview_too_large_text(uint64_t max_bytes);

// The messages of a conversation's transcript; no transcript is no messages.
// A transcript of more than `max_bytes` fails with preview_too_large_text.
Result<std::vector<TranscriptMessage>> read_transcript_steps(std::string_view session_id,
                                                             std::optional<uint64_t> max_bytes = std::nullopt);

// The first 100 conversations (in project order) with a message holding the
// needle, newest first.
std::vector<SessionSearchHit> search_sessions(const std::vector<std::string>& projects, std::string_view query,
                                              bool merge_app_sessions);

// The snippet around a match at character `match_char` of `text`.
std::string snippet_at(std::string_view text, size_t match_char);

}  // namespace kovra::sessions

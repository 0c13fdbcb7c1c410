// The conversation views of a project: the list of past conversations and
// the messages of one conversation.
#pragma once

#include <cstdint>
#include <filesystem>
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

// The conversations of a project, newest first (stable); never fails.
std::vector<SessionListRow> list_session_rows(std::string_view project_path, bool merge_app_sessions);

// The largest transcript a preview reads. Tool output, which the preview
// leaves out, is most of a long transcript; an answer too large for the
// window still fails at the bridge.
inline constexpr uint64_t kMaxPreviewBytes = uint64_t{128} << 20;

// "会话记录超过 N MiB 预览上限"
std::string preview_too_large_text(uint64_t max_bytes);

// The whole regular file (never waiting on a FIFO or device); none when it
// does not exist. A file of more than `max_bytes` fails with preview_too_large_text.
Result<std::optional<std::string>> read_transcript_file(const std::filesystem::path& path,
                                                        std::optional<uint64_t> max_bytes = std::nullopt);

// The messages of a conversation's transcript; no transcript is no messages.
// A transcript of more than `max_bytes` fails with preview_too_large_text.
Result<std::vector<TranscriptMessage>> read_transcript_steps(std::string_view session_id,
                                                             std::optional<uint64_t> max_bytes = std::nullopt);

}  // namespace kovra::sessions

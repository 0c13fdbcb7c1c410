/*
 * Builds the conversation list of a project and turns one transcript into user, assistant and tool
 * messages. For the list, rows come from the summaries database of each data root, and a row's
 * transcript is then streamed to add its counts, tokens and empty flag. For the messages, a call
 * with a size limit loads the whole file first, while a call without one streams it; both feed
 * add_messages step by step.
 */
#include "sessions/listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>

#include "app/paths.hpp"
#include "core/text.hpp"
#include "platform/file_ops.hpp"
#include "sessions/data.hpp"
#include "sessions/transcript.hpp"

namespace kovra::sessions {

namespace fs = std::filesystem;

namespace {

// A missing key, or a value not held as an unsigned integer, counts as 0, so one odd field leaves
// the total usable.
uint64_t token_value(const json::Node& step, std::string_view key) {
  const json::Node* v = step.find(key);
  return v && v->kind == json::Node::Kind::Uint ? v->uint_value : 0;
}

// Comparing with max - b cannot wrap, whereas a + b could; a sum past the top stays at the
// maximum.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::vector<SessionListRow> list_session_rows(std::string_view project_path, bool merge_app_sessions) {
  std::vector<SessionListRow> rows;
  const std::string key = app::normalize_path_separators(project_path);
  if (key.empty()) return rows;
  std::set<std::string> seen;
  for (const auto& root : agy_data_roots(merge_app_sessions)) {
    for (auto& summary : read_conversation_summaries(root.path, key, false)) {
      // An id found in both roots is listed once, from the root that comes first. With the CLI
      // root first, the row that may be resumable wins.
      if (!seen.insert(summary.conversation_id).second) continue;
      const fs::path transcript = transcript_path(root.path, summary.app_data_dir, summary.conversation_id);
      SessionListRow row;
      row.id = summary.conversation_id;
      row.source = root.source;
      row.resumable = root.source == "cli" && list_conversations_in(root.path, summary.conversation_id);
      const uint64_t file_ms = static_cast<uint64_t>(modified_ms(transcript));
      const auto summary_ms = parse_timestamp_ms(summary.last_modified_time);
      // The later time wins. An unreadable transcript or an unparsable summary time counts as 0,
      // so either one alone still dates the row.
      row.mtime = std::max<uint64_t>(file_ms, summary_ms && *summary_ms > 0 ? static_cast<uint64_t>(*summary_ms) : 0);
      std::error_code ec;
      const auto size = fs::file_size(transcript, ec);
      row.size = ec ? 0 : size;
      bool has_request = false;
      // Line by line: a transcript can be far larger than memory.
      const auto count = [&](std::string_view line, bool too_long) {
        if (too_long) return true;
        std::string repaired;
        // The repaired copy must outlive the parsing below, since line becomes a view into it.
        // Repair keeps a damaged line countable here, where for_each_step would fail.
        if (!core::is_valid_utf8(line)) line = repaired = core::utf8_lossy(line);
        const auto step = parse_step_line(line);
        if (!step) return true;
        const auto type = string_member(*step, "type");
        const auto source = string_member(*step, "source");
        if (type == "PLANNER_RESPONSE" || (source == "MODEL" && type != "GENERIC")) ++row.modelCallCount;
        // Tokens follow the source alone: a MODEL step of type GENERIC with 100 input and 20
        // output tokens adds 120 to the total but no model call.
        if (source == "MODEL") {
          for (std::string_view k : {"input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens"})
            row.totalTokens = add_saturating(row.totalTokens, token_value(*step, k));
        }
        if (step_kind(*step) == StepKind::User && !has_request) {
          const auto content = string_member(*step, "content");
          has_request = !extract_user_request(content).empty();
        }
        return true;
      };
      // A transcript outside the data folders is not counted, which leaves the row marked empty. A
      // read error is ignored, and the counts reached so far stand.
      if (in_data_roots(transcript)) (void)for_each_line(transcript, count);
      row.empty = row.modelCallCount == 0 && !has_request;
      // Cheapest source first: the stored title uncut, then the request in the preview, and only
      // then the head of the transcript file.
      const std::string_view title = core::trim_unicode_space(summary.title);
      if (!title.empty()) {
        row.title = std::string(title);
      } else if (auto request = extract_user_request(summary.preview); !request.empty()) {
        row.title = core::first_chars(collapse_white_space(request), 80);
      } else {
        row.title = first_user_request(transcript).value_or("（空会话）");
      }
      rows.push_back(std::move(row));
    }
  }
  // Rows with equal times keep the order in which they were found.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.mtime > b.mtime; });
  return rows;
}

Result<std::optional<std::string>> read_transcript_file(const fs::path& path, std::optional<uint64_t> max_bytes) {
  std::error_code ec;
  // An error while looking also reads as no file, which callers get as an empty optional and not
  // as a failure.
  if (!fs::exists(path, ec)) return std::optional<std::string>{};
  const uint64_t limit = max_bytes.value_or(std::numeric_limits<size_t>::max() - 1);
  // Checking the size first avoids loading a file that would be refused; a file of exactly the
  // limit passes.
  if (auto st = platform::stat_entry(path, true); st && st->size > limit) return fail(preview_too_large_text(limit));
  auto read = KOVRA_TRY(platform::read_regular_file(path, static_cast<size_t>(limit)));
  if (read.truncated) return fail(preview_too_large_text(limit));  // grew past the limit since
  return std::optional<std::string>(std::move(read.bytes));
}

std::string preview_too_large_text(uint64_t max_bytes) {
  return fmt::format("会话记录超过 {} MiB 预览上限", max_bytes >> 20);
}

namespace {

// The messages of one step, appended in order.
void add_messages(const json::Node& step, std::vector<TranscriptMessage>& out) {
  const StepKind kind = step_kind(step);
  const json::Node* content = step.find("content");
  if (kind == StepKind::User) {
    if (content && content->is_string())
      if (auto request = extract_user_request(content->text); !request.empty()) out.push_back({"user", request});
  } else if (kind == StepKind::Planner) {
    if (content && content->is_string())
      if (auto t = core::trim_unicode_space(content->text); !t.empty()) out.push_back({"assistant", std::string(t)});
    const json::Node* calls = step.find("tool_calls");
    if (!calls || !calls->is_array()) return;
    for (const json::Node& call : calls->items) {
      if (!call.is_object()) continue;
      const json::Node* name = call.find("name");
      if (!name || !name->is_string()) continue;
      const json::Node* args = call.find("args");
      // The second name is read only when the first is absent; an args value that is not an object
      // is kept and gives an empty summary.
      if (!args) args = call.find("arguments");
      const std::string summary = tool_call_summary(args ? *args : json::Node{});
      out.push_back({"tool", summary.empty() ? name->text : name->text + " (" + summary + ")"});
    }
  }
}

}  // namespace

Result<std::vector<TranscriptMessage>> read_transcript_steps(std::string_view session_id,
                                                             std::optional<uint64_t> max_bytes) {
  std::vector<TranscriptMessage> out;
  auto path = find_transcript(session_id);
  if (!path) return out;
  if (!max_bytes) {
    // Line by line: an export reads a transcript of any size.
    std::error_code ec;
    if (!fs::exists(*path, ec)) return out;
    KOVRA_TRY(for_each_step(*path, [&](const json::Node& step) { add_messages(step, out); }));
    return out;
  }
  auto text = KOVRA_TRY(read_transcript_file(*path, max_bytes));
  if (!text) return out;
  // The whole text is checked before a step is parsed, so bad bytes give a failure and no partial
  // messages.
  if (!core::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  for (const json::Node& step : parse_steps(*text)) add_messages(step, out);
  return out;
}

}  // namespace kovra::sessions

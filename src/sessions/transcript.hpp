// The transcript of a conversation (`transcript.jsonl`, one JSON step a
// line): the kinds of step, the user's own words in a user step, the summary
// of a tool call, RFC 3339 times, the first request and the current turn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

namespace kovra::sessions {

enum class StepKind : uint8_t { User, Planner, Other };

// The string member `key`, or "" when it is missing or not a string.
std::string_view string_member(const json::Node& step, std::string_view key);

// A user step first (source USER_EXPLICIT or type USER_INPUT), then a planner
// step (type PLANNER_RESPONSE, or source MODEL with any type but GENERIC).
StepKind step_kind(const json::Node& step);

// Unix milliseconds of an RFC 3339 text; none when it is no timestamp.
std::optional<int64_t> parse_timestamp_ms(std::string_view text);

// One line of at most 80 characters from a tool call's arguments.
std::string tool_call_summary(const json::Node& args);

// The text inside <USER_REQUEST> tags, or the whole text unless it is a
// system block.
std::string extract_user_request(std::string_view content);

// The first user request in the first 256 KiB, on one line, at most 80 characters.
std::optional<std::string> first_user_request(const std::filesystem::path& transcript);
// The same for a path a coding tool reported: only a file inside the tool's
// data folders is read.
std::optional<std::string> first_user_request_of(const std::string& transcript);

struct TranscriptTurnInfo {
  std::string content;  // newest planner reply of the turn, at most 120 characters
  std::string model;
  bool thinking = false;
};

// The current turn, read from the last 96 KiB. Only a regular file is read,
// never through a link and never waiting on a FIFO or device.
std::optional<TranscriptTurnInfo> read_hook_transcript(const std::filesystem::path& transcript);
// The same for a path a coding tool reported: only a file inside the tool's
// data folders is read.
std::optional<TranscriptTurnInfo> read_hook_transcript_of(const std::string& transcript);

using core::collapse_white_space;

// Every line of a transcript, split at "\n", as a JSON object; other lines
// are skipped.
std::vector<json::Node> parse_steps(std::string_view text);
// One line as parse_steps reads it; none for a line that is no JSON object.
std::optional<json::Node> parse_step_line(std::string_view line);

// The longest line for_each_line hands over with its bytes.
inline constexpr size_t kMaxStepLineBytes = size_t{64} << 20;

// The lines of a transcript file in order, split at "\n", read a piece at a
// time so that a file of any size is never held whole. A line longer than
// kMaxStepLineBytes comes with `too_long` set and without its bytes. `line`
// returns false to stop. Fails as read_regular_file fails.
Status for_each_line(const std::filesystem::path& path,
                     const std::function<bool(std::string_view line, bool too_long)>& line);
// The steps of a transcript file, read as for_each_line reads it (a line
// over the cap is passed over) and parsed as parse_step_line parses a line.
// Fails as for_each_line fails, and with "stream did not contain valid
// UTF-8" at the first line that is not UTF-8.
Status for_each_step(const std::filesystem::path& path, const std::function<void(const json::Node& step)>& step);

}  // namespace kovra::sessions

/*
 * Reads conversation transcripts, one JSON object per line, and interprets what the steps hold.
 * Bytes become lines, lines become objects, and step_kind then decides how a step is used.
 * for_each_line and for_each_step stream a file piece by piece, while parse_steps works on text
 * already in memory, such as the head or tail of a transcript. Both routes pass over lines that
 * are not JSON objects, so one broken line costs only itself.
 */
#include "sessions/transcript.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/file_ops.hpp"
#include "sessions/data.hpp"

namespace kovra::sessions {

namespace fs = std::filesystem;

namespace {

std::optional<int> digits(std::string_view t, size_t at, size_t n) {
  if (at + n > t.size()) return std::nullopt;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = t[at + k];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date (day may overflow the month).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are made to start in March, which puts the leap day last: January and February become
  // months 10 and 11 of the year before. For 1970-01-01 this gives year 1969, era 4, yoe 369 and
  // doy 306, a day count of 719468, which the constant below brings to 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + 1 - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + (static_cast<int64_t>(d) - 1);
}

std::optional<int64_t> number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The cap keeps v from overflowing on a long run of digits and keeps the caller's offset
    // arithmetic small.
    if (v > 1'000'000) return std::nullopt;
  }
  return v;
}

constexpr std::array<std::string_view, 7> kSystemBlocks{"<CONTEXT_SUMMARY>",
                                                        "<EPHEMERAL_MESSAGE>",
                                                        "<ADDITIONAL_METADATA>",
                                                        "<SYSTEM_MESSAGE>",
                                                        "<USER_SETTINGS_CHANGE>",
                                                        "The following is a <SYSTEM_MESSAGE>",
                                                        "<system"};

std::optional<std::string> read_prefix(const fs::path& path, size_t limit) {
  auto read = platform::read_regular_file(path, limit, platform::Links::kRefuse);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

}  // namespace

// The view points into step and lives only as long as it does. A missing, non-string or empty
// member looks the same to the caller.
std::string_view string_member(const json::Node& step, std::string_view key) {
  const json::Node* v = step.is_object() ? step.find(key) : nullptr;
  return v && v->is_string() ? std::string_view(v->text) : std::string_view();
}

StepKind step_kind(const json::Node& step) {
  const auto source = string_member(step, "source");
  const auto type = string_member(step, "type");
  // The user test comes first, so a step that meets both tests counts as User.
  if (source == "USER_EXPLICIT" || type == "USER_INPUT") return StepKind::User;
  if (type == "PLANNER_RESPONSE" || (source == "MODEL" && type != "GENERIC")) return StepKind::Planner;
  return StepKind::Other;
}

std::optional<int64_t> parse_timestamp_ms(std::string_view text) {
  const std::string_view t = core::trim_unicode_space(text);
  // The length test must stay first, since the indexing after it relies on 19 characters.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  int64_t year = 0;
  if (t[0] == '+' || t[0] == '-') {
    auto y = digits(t, 1, 3);
    if (!y) return std::nullopt;
    year = t[0] == '-' ? -*y : *y;
  } else {
    auto y = digits(t, 0, 4);
    if (!y) return std::nullopt;
    year = *y;
  }
  const auto month = digits(t, 5, 2), day = digits(t, 8, 2), hour = digits(t, 11, 2), minute = digits(t, 14, 2),
             second = digits(t, 17, 2);
  if (!month || !day || !hour || !minute || !second) return std::nullopt;
  // A day past the month's end is accepted and rolls over, 2024-02-31 becoming 2 March, and second
  // 60 rolls into the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits past the third are consumed but dropped. Shorter fractions are padded below, so .5
      // becomes 5, then 50, then 500.
      if (count < 3) millis = millis * 10 + (t[pos] - '0');
      ++count;
      ++pos;
    }
    for (int k = count; k < 3 && count > 0; ++k) millis *= 10;
  }
  const std::string_view zone = core::trim_unicode_space(t.substr(pos));
  int64_t offset = 0;
  // Text without a sign, such as Z or nothing, is taken as UTC. Offsets may be written +8:00, +08
  // or +0800; +8 and +530 match no form and fail.
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    const std::string_view rest = zone.substr(1);
    std::optional<int64_t> h, m;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      h = number(rest.substr(0, colon));
      m = number(rest.substr(colon + 1, 2));
    } else if (rest.size() == 2) {
      h = number(rest);
      m = 0;
    } else if (rest.size() >= 4) {
      h = number(rest.substr(0, 2));
      m = number(rest.substr(2, 2));
    }
    if (!h || !m) return std::nullopt;
    offset = (*h * 3600 + *m * 60) * (zone[0] == '+' ? 1 : -1);
  }
  // The offset is subtracted to reach UTC: 2024-01-01T08:00:00.5+08:00 loses 28800 seconds and
  // gives 1704067200500.
  const int64_t seconds = days_from_civil(year, static_cast<unsigned>(*month), 1) * 86400 +
                          static_cast<int64_t>(*day - 1) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // Times before 1970 become 0, so a result is never negative.
  if (seconds < 0) return 0;
  return seconds * 1000 + millis;
}

std::string tool_call_summary(const json::Node& args) {
  std::string_view text;
  if (args.is_object()) {
    for (std::string_view key :
         {"CommandLine", "Path", "query", "Role", "ToolName", "Prompt", "command", "file_path", "path", "pattern"}) {
      if (const json::Node* v = args.find(key)) {
        if (v->is_string()) text = v->text;
        // The first key present ends the search even when its value is not a string: a Path of 5
        // beside a query of "x" gives an empty summary.
        break;
      }
    }
  }
  return core::first_chars(collapse_white_space(text), 80);
}

std::string extract_user_request(std::string_view content) {
  const std::string_view text = core::trim_unicode_space(content);
  if (text.empty()) return {};
  constexpr std::string_view open = "<USER_REQUEST>", close = "</USER_REQUEST>";
  // Tagged requests are looked for before the system prefixes, so a request in a message that
  // opens with a system block is still found. Text outside the tags is dropped: tagged parts a and
  // b with x between them give a, a line break and b.
  if (text.find(open) != std::string_view::npos) {
    std::string out;
    size_t at = 0;
    for (;;) {
      const size_t o = text.find(open, at);
      if (o == std::string_view::npos) break;
      const size_t body = o + open.size();
      const size_t c = text.find(close, body);
      const std::string_view part =
          core::trim_unicode_space(text.substr(body, c == std::string_view::npos ? std::string_view::npos : c - body));
      if (!part.empty()) {
        if (!out.empty()) out.push_back('\n');
        out.append(part);
      }
      // An unclosed tag has taken the rest of the text as its request.
      if (c == std::string_view::npos) break;
      at = c + close.size();
    }
    return out;
  }
  for (std::string_view block : kSystemBlocks)
    if (text.starts_with(block)) return {};
  return std::string(text);
}

std::optional<json::Node> parse_step_line(std::string_view line) {
  line = core::trim_unicode_space(line);
  if (line.empty()) return std::nullopt;
  auto node = json::parse(line);
  if (!node || !node->is_object()) return std::nullopt;
  return std::move(*node);
}

std::vector<json::Node> parse_steps(std::string_view text) {
  std::vector<json::Node> steps;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (auto node = parse_step_line(text.substr(at, end - at))) steps.push_back(std::move(*node));
    at = end + 1;
  }
  return steps;
}

// The view handed to the callback is valid only during that call, since it points into the read
// buffer or pending. A callback that returns false stops the reading, which still counts as
// success.
Status for_each_line(const fs::path& path, const std::function<bool(std::string_view line, bool too_long)>& line) {
  const platform::Fd fd = KOVRA_TRY(platform::open_regular_for_read(path));
  std::vector<char> buf(size_t{64} << 10);
  std::string pending;  // the start of a line that goes on in the next piece
  bool too_long = false;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_system_error());
    if (n == 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    for (;;) {
      const size_t lf = piece.find('\n');
      const std::string_view part = piece.substr(0, lf);
      if (lf != std::string_view::npos && pending.empty() && !too_long) {
        if (part.size() > kMaxStepLineBytes) {
          if (!line({}, true)) return {};
        } else if (!line(part, false)) {
          return {};
        }
      } else {
        // Past the limit the collected text is dropped and the rest of the line skipped, so memory
        // stays bounded; the line is reported once, empty, when its end is reached. The swap
        // releases the memory, which clear need not do.
        if (!too_long && pending.size() + part.size() > kMaxStepLineBytes) {
          too_long = true;
          std::string().swap(pending);
        }
        if (!too_long) pending.append(part);
        if (lf == std::string_view::npos) break;
        if (!line(too_long ? std::string_view() : std::string_view(pending), too_long)) return {};
        pending.clear();
        too_long = false;
      }
      piece.remove_prefix(lf + 1);
    }
  }
  // A last line without a line break is delivered here.
  if (too_long || !pending.empty()) (void)line(too_long ? std::string_view() : std::string_view(pending), too_long);
  return {};
}

Status for_each_step(const fs::path& path, const std::function<void(const json::Node& step)>& step) {
  bool valid = true;
  KOVRA_TRY(for_each_line(path, [&](std::string_view line, bool too_long) {
    if (too_long) return true;
    // Assigning false both records the reason and stops the reading. Steps before the bad line
    // have already been delivered.
    if (!core::is_valid_utf8(line)) return valid = false;
    if (auto node = parse_step_line(line)) step(*node);
    return true;
  }));
  if (!valid) return fail("stream did not contain valid UTF-8");
  return {};
}

std::optional<std::string> first_user_request(const fs::path& transcript) {
  // Only the first 256 KiB are searched. The cut can split a character or the last line; the lossy
  // conversion handles the first and the parser drops an incomplete object.
  auto head = read_prefix(transcript, 262'144);
  if (!head) return std::nullopt;
  for (const json::Node& step : parse_steps(core::utf8_lossy(*head))) {
    if (step_kind(step) != StepKind::User) continue;
    const json::Node* content = step.find("content");
    if (!content || !content->is_string()) continue;
    std::string request = extract_user_request(content->text);
    if (!request.empty()) return core::first_chars(collapse_white_space(request), 80);
  }
  return std::nullopt;
}

std::optional<std::string> first_user_request_of(const std::string& transcript) {
  // A path outside the data folders gives none, and its content is not read.
  if (!in_data_roots(transcript)) return std::nullopt;
  return first_user_request(fs::path(transcript));
}

std::optional<TranscriptTurnInfo> read_hook_transcript(const fs::path& transcript) {
  // A turn longer than this 96 KiB tail is judged by the part that fits.
  auto tail = platform::read_regular_file_tail(transcript, 98'304);
  if (!tail) return std::nullopt;
  const std::vector<json::Node> steps = parse_steps(core::utf8_lossy(tail->bytes));
  TranscriptTurnInfo info;
  // Walks back from the end to the latest real user request, so the result covers one turn; a user
  // step with only system text does not end it. The newest non-blank model and content win, while
  // one planner step with thinking is enough to set the flag.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const StepKind kind = step_kind(*it);
    if (kind == StepKind::User) {
      const json::Node* content = it->find("content");
      if (content && content->is_string() && !extract_user_request(content->text).empty()) break;
      continue;
    }
    if (kind != StepKind::Planner) continue;
    if (info.model.empty()) info.model = std::string(core::trim_unicode_space(string_member(*it, "model")));
    if (!core::trim_unicode_space(string_member(*it, "thinking")).empty()) info.thinking = true;
    if (info.content.empty()) {
      if (const json::Node* content = it->find("content"); content && content->is_string())
        info.content = core::first_chars(collapse_white_space(content->text), 120);
    }
  }
  // Thinking alone does not make a result.
  if (info.model.empty() && info.content.empty()) return std::nullopt;
  return info;
}

std::optional<TranscriptTurnInfo> read_hook_transcript_of(const std::string& transcript) {
  if (!in_data_roots(transcript)) return std::nullopt;
  return read_hook_transcript(fs::path(transcript));
}

}  // namespace kovra::sessions

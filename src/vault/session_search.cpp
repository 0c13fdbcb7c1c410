/*
 * Searches the transcripts themselves, not the vault's tables, for a needle compared in lower
 * case. Each conversation's file is read line by line, and the first message that holds the needle
 * makes its one hit, which counts only if the whole file could be read as UTF-8. Collecting stops
 * at 100 hits and sorting comes after, so the limit follows the order of the projects, not age.
 */
#include "vault/session_search.hpp"

#include <algorithm>
#include <optional>

#include "core/text.hpp"
#include "sessions/data.hpp"
#include "sessions/listing.hpp"
#include "sessions/transcript.hpp"
#include "vault/conversations.hpp"

namespace kovra::vault {

namespace {

// Position (in characters) of the first occurrence of `needle` in `hay`.
std::optional<size_t> find_chars(std::string_view hay, std::string_view needle) {
  const size_t at = hay.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: in "été x" the x is at
  // byte 6 but character 4.
  for (size_t i = 0; i < at; ++i) chars += (static_cast<unsigned char>(hay[i]) & 0xC0) != 0x80;
  return chars;
}

}  // namespace

std::string snippet_at(std::string_view text, size_t match_char) {
  // Byte offset of each character start.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  // In a long text a match at character 100 gives characters 40 to 199, one at character 10 gives
  // 0 to 159.
  const size_t first = match_char >= 60 ? match_char - 60 : 0;
  if (first >= starts.size()) return {};
  const size_t last = std::min(starts.size(), first + 160);
  const size_t from = starts[first], to = last < starts.size() ? starts[last] : text.size();
  return core::collapse_white_space(text.substr(from, to - from));
}

std::vector<SessionSearchHit> search_sessions(const std::vector<std::string>& projects, std::string_view query,
                                              bool merge_app_sessions) {
  std::vector<SessionSearchHit> hits;
  const std::string needle = core::lower_unicode(core::trim_unicode_space(query));
  if (needle.empty()) return hits;
  for (const std::string& project : projects) {
    for (const auto& conversation : list_conversations(project, merge_app_sessions)) {
      // Line by line, as a transcript can be far larger than memory; a file
      // that is not UTF-8 throughout gives no hit.
      std::optional<SessionSearchHit> hit;
      bool text = true;
      const auto scan = [&](std::string_view line, bool too_long) {
        if (too_long) return true;
        if (!core::is_valid_utf8(line)) return text = false;
        // After a hit the remaining lines are no longer parsed but still checked for UTF-8, as one
        // bad line discards the hit.
        if (hit) return true;
        const auto step = sessions::parse_step_line(line);
        if (!step) return true;
        const sessions::StepKind kind = sessions::step_kind(*step);
        const json::Node* content = step->find("content");
        if (kind == sessions::StepKind::Other || !content || !content->is_string()) return true;
        const std::string message =
            kind == sessions::StepKind::User ? sessions::extract_user_request(content->text) : content->text;
        if (message.empty()) return true;
        // Lower-casing maps character to character, so the match's character
        // index is the same in the message itself.
        auto at = find_chars(core::lower_unicode(message), needle);
        // A negative time becomes 0; cast to unsigned it would turn into a huge number and sort
        // first.
        if (at)
          hit = SessionSearchHit{project, conversation.session_id, conversation.title, snippet_at(message, *at),
                                 static_cast<uint64_t>(std::max<int64_t>(conversation.mtime_ms, 0)),
                                 sessions::conversation_file_exists(conversation.session_id)};
        return true;
      };
      if (sessions::for_each_line(conversation.transcript, scan) && text && hit) hits.push_back(std::move(*hit));
      if (hits.size() >= 100) break;
    }
    if (hits.size() >= 100) break;
  }
  // Stable, so conversations of equal time keep the order in which they were listed.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.mtime > b.mtime; });
  return hits;
}

}  // namespace kovra::vault

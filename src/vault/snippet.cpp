/*
 * Picks the window of kWindow tokens that shows the phrase best and copies its text with the
 * instances marked. trigram_snippet weighs a window centred by score_from against one from the
 * sentence start before the instance, and the highest score wins. It then walks the window token
 * by token while next_span supplies the merged instances in order; `copied` is the byte from which
 * the next piece of text is taken.
 */
#include "vault/snippet.hpp"

#include <cstdint>

namespace kovra::vault {

namespace {

constexpr int kWindow = 28;  // tokens of an excerpt
constexpr std::string_view kOpen = "<b>", kClose = "</b>", kEllipsis = "…";

struct Score {
  int score = 0;
  int start = 0;  // where a window centred on its instances starts
};

// The instances in the window of kWindow tokens from `from`: 1000 for the
// first, 1 for each further one.
Score score_from(const std::vector<int>& instances, int phrase_tokens, int tokens, int from) {
  Score out;
  int first = -1, last = 0;
  for (int at : instances) {
    if (at < from || static_cast<int64_t>(at) >= static_cast<int64_t>(from) + kWindow) continue;
    out.score += first < 0 ? 1000 : 1;
    if (first < 0) first = at;
    last = at + phrase_tokens;
  }
  // A phrase of 4 tokens at 50 leaves 24 tokens free, 12 on each side, so the window starts at 38.
  // At 90 of 100 tokens it would start at 78 and is pulled back to 72. In a text shorter than the
  // window that step goes below 0, so the check for 0 comes last.
  int64_t start = first - (kWindow - (last - first)) / 2;
  if (start + kWindow > tokens) start = tokens - kWindow;
  if (start < 0) start = 0;
  out.start = static_cast<int>(start);
  return out;
}

// Tokens that begin a sentence: the first, and each one after white space
// that follows a full stop or a colon.
std::vector<int> sentence_starts(std::string_view text, const std::vector<size_t>& chars, int tokens) {
  std::vector<int> out;
  for (int k = 0; k < tokens; ++k) {
    if (k == 0) {
      out.push_back(0);
      continue;
    }
    const size_t start = chars[static_cast<size_t>(k)];
    size_t i = start;
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n' || text[i - 1] == '\r')) --i;
    // In "Hi. Yes" token 4 begins a sentence; token 3, the space itself, does not, as no white
    // space stands before it.
    if (i != start && i > 0 && (text[i - 1] == '.' || text[i - 1] == ':')) out.push_back(k);
  }
  return out;
}

struct Span {
  int first = -1, last = -1;  // tokens; -1 when none is left
};

// Instances that share tokens, merged, from instances[next] on.
Span next_span(const std::vector<int>& instances, int phrase_tokens, size_t& next) {
  Span s;
  for (; next < instances.size(); ++next) {
    // Phrases of 3 tokens at 5, 7 and 10 give the spans 5 to 9 and 10 to 12: neighbours that share
    // no token stay apart.
    const int at = instances[next], last = at - 1 + phrase_tokens;
    if (s.first < 0) {
      s = {at, last};
    } else if (at <= s.last) {
      if (last > s.last) s.last = last;
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

std::string trigram_snippet(std::string_view text, const std::vector<size_t>& chars, const std::vector<int>& instances,
                            int phrase_tokens) {
  const int tokens = chars.size() > 3 ? static_cast<int>(chars.size()) - 3 : 0;
  const std::vector<int> firsts = sentence_starts(text, chars, tokens);
  int best = 0, best_start = 0;
  for (int at : instances) {
    if (const Score s = score_from(instances, phrase_tokens, tokens, at); s.score > best) {
      best = s.score;
      best_start = s.start;
    }
    if (firsts.empty() || tokens <= kWindow) continue;
    size_t j = 0;
    while (j + 1 < firsts.size() && firsts[j + 1] <= at) ++j;
    if (firsts[j] >= at) continue;
    // With an instance at 20 and a sentence start at 10, 1100 beats the centred 1000. A start
    // whose window reaches no instance scores 120 at most and loses.
    const int score = score_from(instances, phrase_tokens, tokens, firsts[j]).score + (firsts[j] == 0 ? 120 : 100);
    if (score > best) {
      best = score;
      best_start = firsts[j];
    }
  }

  const int range_start = best_start, range_end = best_start + kWindow - 1;
  std::string out;
  // A negative length takes the rest of the text, as the C code's strlen does.
  auto copy = [&](size_t from, int64_t length) {
    out += length < 0 ? text.substr(from) : text.substr(from, static_cast<size_t>(length));
  };
  if (best_start > 0) out += kEllipsis;
  size_t next = 0;
  // A span that starts before the window is passed over whole and stays unmarked.
  Span span = next_span(instances, phrase_tokens, next);
  while (span.first >= 0 && span.first < best_start) span = next_span(instances, phrase_tokens, next);
  size_t copied = 0;
  const int last_token = std::min(tokens - 1, range_end);
  for (int k = range_start; k <= last_token; ++k) {
    const size_t begin = chars[static_cast<size_t>(k)], end = chars[static_cast<size_t>(k) + 3];
    if (range_start && k == range_start) copied = begin;
    if (k == span.first) {
      copy(copied, static_cast<int64_t>(begin) - static_cast<int64_t>(copied));
      out += kOpen;
      copied = begin;
    }
    if (k == span.last) {
      if (span.first < range_start) out += kOpen;
      copy(copied, static_cast<int64_t>(end) - static_cast<int64_t>(copied));
      out += kClose;
      copied = end;
      span = next_span(instances, phrase_tokens, next);
    }
    if (k == range_end) {
      copy(copied, static_cast<int64_t>(end) - static_cast<int64_t>(copied));
      copied = end;
      // A span that runs on past the window is closed at its edge, so its mark does not stay open.
      if (k >= span.first && k < span.last) out += kClose;
    }
  }
  // Once the window reaches the last token, the rest of the text follows; a text under three
  // characters has no token, skips the loop and is copied whole here.
  if (range_end >= tokens - 1)
    copy(copied, static_cast<int64_t>(text.size()) - static_cast<int64_t>(copied));
  else
    out += kEllipsis;
  return out;
}

}  // namespace kovra::vault

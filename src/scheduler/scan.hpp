// Reading small fixed forms (times, dates, zone rules) off the front of a text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kovra::scheduler {

// Reads 1 to `most` decimal digits (exactly `most` when `exact`) off the
// front of `text`.
inline std::optional<unsigned> take_number(std::string_view& text, size_t most, bool exact = false) {
  size_t n = 0;
  unsigned value = 0;
  while (n < text.size() && n < most && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
  if (n == 0 || (exact && n != most)) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

// Consumes `c` when the text starts with it.
inline bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace kovra::scheduler

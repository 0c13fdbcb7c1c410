// ASCII-only letter case, for matches that must leave other text as it is.
#pragma once

#include <string>
#include <string_view>

namespace kovra::core {

// A-Z lower-cased; every other byte unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A-Z, a-z or 0-9.
inline bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace kovra::core

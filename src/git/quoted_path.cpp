#include "git/quoted_path.hpp"

namespace kovra::git {

namespace {

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

// The byte a one-letter escape stands for; 0 when the letter is none.
char escaped_byte(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return 0;
  }
}

}  // namespace

std::optional<QuotedName> read_quoted_name(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  QuotedName out;
  for (std::size_t i = 1; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      out.length = i + 1;
      return out;
    }
    if (c != '\\') {
      out.name += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    // \ooo: one byte, the first digit at most 3.
    if (e >= '0' && e <= '3') {
      if (i + 3 >= text.size() || !is_octal(text[i + 2]) || !is_octal(text[i + 3])) return std::nullopt;
      out.name += static_cast<char>(((e - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
      i += 4;
      continue;
    }
    const char byte = escaped_byte(e);
    if (byte == 0) return std::nullopt;
    out.name += byte;
    i += 2;
  }
  return std::nullopt;
}

std::string unquote_path(std::string_view text) {
  if (auto quoted = read_quoted_name(text); quoted && quoted->length == text.size()) return std::move(quoted->name);
  return std::string(text);
}

}  // namespace kovra::git

// Small text helpers shared across subsystems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::core {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end (UTF-8; an invalid
// sequence counts as a non-space character).
std::string_view trim_unicode_space(std::string_view text);

// The text up to its last character that is not Unicode white space.
std::string_view trim_unicode_space_end(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The bytes with invalid UTF-8 replaced, each maximal bad run by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// At most the first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// The byte offset where the last `n` characters of UTF-8 text begin.
std::size_t utf8_offset_of_last(std::string_view text, std::size_t n);

// True when some character of the text has the White_Space property.
bool has_unicode_space(std::string_view text);

// Split at Unicode white space and joined with single blanks.
std::string collapse_white_space(std::string_view text);

// True when `test` holds for some maximal run of bytes for which `in_run` is true.
template <class InRun, class Test>
bool any_run(std::string_view text, InRun in_run, Test test) {
  for (std::size_t i = 0; i < text.size();) {
    if (!in_run(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_run(text[end])) ++end;
    if (test(text.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// The code point at text[pos]: its length in bytes, or 0 when the bytes
// there are not well-formed UTF-8.
std::size_t decode_utf8_at(std::string_view text, std::size_t pos, char32_t& out);

// The code point at text[pos] of well-formed UTF-8, `pos` moved past it
// (past one byte, giving 0, where the bytes are not well-formed).
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// The number of characters (code points) of UTF-8 text; each byte of an
// invalid sequence counts as one.
std::size_t char_count(std::string_view text);

// Each code point lower-cased on its own (full Unicode simple mapping), so
// the n-th character of the result comes from the n-th of the input.
std::string lower_unicode(std::string_view text);

// A word for a POSIX shell: in single quotes, each ' written as '\''.
std::string shell_quote(std::string_view text);

// `text` with every occurrence of `from` (when not empty) replaced by `to`,
// left to right; the replacements are not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// Percent-encoded text as its bytes ("%E4%B8%AD" → 中; "+" stays "+"); none
// when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);
// The same, keeping such a "%" as it stands ("50%" and "%zz" stay as they are).
std::string percent_decode_lenient(std::string_view text);

// The first run of characters that are not white space, after any leading
// white space.
std::string_view first_word(std::string_view text);

// True when `text` holds a control character: a byte below 0x20, 0x7F, or
// U+0080 to U+009F (C2 80 to C2 9F).
bool has_control_character(std::string_view text);

// Equal but for the case of ASCII letters (other bytes compared as they are).
bool iequals_ascii(std::string_view a, std::string_view b);

// The whole file when it can be read and is well-formed UTF-8; nothing otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// FNV-1a, 64 bits, over the bytes of `text`.
std::uint64_t fnv1a64(std::string_view text);

// Decimal digits with an optional leading "+" that fit in T; nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// Hexadecimal digits (either case) that fit in T; nothing else.
template <class T>
std::optional<T> parse_hex_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    T digit;
    if (c >= '0' && c <= '9') digit = static_cast<T>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<T>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<T>(c - 'A' + 10);
    else return std::nullopt;
    if (value > (std::numeric_limits<T>::max() >> 4)) return std::nullopt;
    value = static_cast<T>(value << 4 | digit);
  }
  return value;
}

}  // namespace kovra::core

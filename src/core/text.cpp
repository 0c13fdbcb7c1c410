/*
 * Scans, checks and converts text held as UTF-8 bytes, from trimming and case folding to shell
 * quoting and percent decoding. Functions that need whole code points go through decode_at, which
 * validates one sequence and returns 0 for bytes it rejects; the caller then chooses its own
 * fallback, such as stopping, stepping over one byte or writing U+FFFD. Functions that only need
 * character boundaries look for bytes that are not continuation bytes. Helpers returning a
 * string_view point into the caller's bytes, so that text must outlive the result.
 */
#include "core/text.hpp"

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <iterator>

namespace kovra::core {
namespace {

// Decodes the code point starting at text[pos]; returns its length in bytes,
// or 0 when the bytes there are not a well-formed UTF-8 sequence.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& out) {
  // Reading through unsigned char keeps bytes from 0x80 up positive in the comparisons below.
  // `pos` must be below text.size(), because the lead byte is read unchecked, and `out` is left
  // untouched when 0 is returned.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len;
  char32_t cp;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    // Continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards (past
    // U+10FFFF) cannot start a sequence.
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six low bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  out = cp;
  return len;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t len = decode_at(text, begin, cp);
    // Testing the length first matters, as `cp` holds no value after a failed decode.
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp;
    const std::size_t len = decode_at(text, start, cp);
    // The sequence must end exactly at `end`. In "a \x80" the step back lands on the space, whose
    // length 1 is not 2, so the stray byte stays and shields the space before it.
    if (len != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kovra::core

namespace kovra::core {

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Eight ASCII bytes at a time, then one byte or character.
    if (std::uint64_t word = 0; pos + 8 <= text.size()) {
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_at(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string_view first_word(std::string_view text) {
  text = trim_unicode_space(text);
  std::size_t end = 0;
  while (end < text.size()) {
    char32_t cp;
    const std::size_t len = decode_at(text, end, cp);
    if (len == 0) {
      ++end;  // an invalid byte is part of the word
      continue;
    }
    if (is_unicode_space(cp)) break;
    end += len;
  }
  return text.substr(0, end);
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = at(i);
    std::size_t len = 0;
    // The lead bytes E0, ED, F0 and F4 narrow this range, which rules out overlong forms,
    // surrogates and values past U+10FFFF at the second byte, before the rest is looked at.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead < 0x80) {
      len = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t good = len == 0 ? 0 : 1;  // bytes of the sequence seen valid so far
    while (good > 0 && good < len && i + good < bytes.size()) {
      const unsigned char b = at(i + good);
      const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (len > 0 && good == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips only the bytes that fitted, so the one that broke the sequence is read afresh: E4 B8
      // 41 gives one U+FFFD and then "A". The minimum of 1 keeps the loop moving when the lead
      // byte itself is bad.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts just before character n + 1 starts, so the continuation bytes of the n-th are kept.
      // With n = 0 the cut falls at the first lead byte.
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

bool has_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t len = decode_at(text, i, c);
    if (len > 0 && is_unicode_space(c)) return true;
    // An invalid byte is stepped over alone, so white space right after it is still found.
    i += len == 0 ? 1 : len;
  }
  return false;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t len = decode_at(text, i, c);
    if (len == 0) {
      len = 1;  // an invalid byte stands for itself
    } else if (is_unicode_space(c)) {
      // A blank is only noted here and written before the next visible character. Leading white
      // space is dropped because `out` is still empty, and trailing white space because nothing
      // follows to write it.
      pending = !out.empty();
      i += len;
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t len = decode_at(text, i, c);
    // Counts stray continuation bytes too, unlike first_chars, so the two agree only on
    // well-formed text.
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

std::string lower_unicode(std::string_view text) {
  // Created once, on first use, and kept for the life of the process. If the locale cannot be made
  // the handle is null, and letters outside ASCII then pass through unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t len = decode_at(text, i, c);
    if (len == 0) {
      // An invalid byte grows to three bytes here, so the result can outgrow the reserved size;
      // byte offsets in the input do not carry over.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    i += len;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 32;
    } else if (utf8) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    }
    append_utf8(out, c);
  }
  return out;
}

std::size_t decode_utf8_at(std::string_view text, std::size_t pos, char32_t& out) {
  return decode_at(text, pos, out);
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // A 0 result may also be a real NUL character; only the bytes at the old position tell them
  // apart. `pos` must be below text.size() on entry.
  char32_t c = 0;
  const std::size_t len = decode_at(text, pos, c);
  if (len == 0) c = 0;
  pos += len == 0 ? 1 : len;
  return c;
}

// Expects a valid code point, as surrogates and values past U+10FFFF are not checked for. U+4E2D
// takes the three-byte branch and becomes E4 B8 AD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped ' added and
    // the quote reopened. Empty text still yields '', a word of its own.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

namespace {

// Percent escapes decoded; a malformed one fails when `strict`, else stays.
std::optional<std::string> decode_percents(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the % is at 1 and 3 < 3 fails. On a lenient
    // miss only the % is copied and scanning goes on right after it, so "%%41" becomes "%A".
    auto byte = i + 2 < text.size() ? parse_hex_unsigned<unsigned char>(text.substr(i + 1, 2)) : std::nullopt;
    if (!byte) {
      if (strict) return std::nullopt;
      out += text[i];
      continue;
    }
    out += static_cast<char>(*byte);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) { return decode_percents(text, true); }

// Dereferencing is sound because decode_percents returns nullopt only when `strict` is set.
std::string percent_decode_lenient(std::string_view text) { return *decode_percents(text, false); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position and the loop would not end. Searching on after
  // the inserted text also lets "a" be replaced by "aa".
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_unicode_space_end(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty()) return {};
  // Works because trim_unicode_space returns a view into the same bytes, so the pointer difference
  // is the end offset in `text`, leading white space included.
  return text.substr(0, static_cast<std::size_t>(t.data() + t.size() - text.data()));
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // In well-formed UTF-8 the byte C2 is only ever a lead byte, so this pair test needs no
    // decoding. C2 A0, the no-break space, is outside the range.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The unsigned loop variable keeps bytes from 0x80 up from being sign-extended into the upper
  // bits of the hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::size_t utf8_offset_of_last(std::string_view text, std::size_t n) {
  std::size_t i = text.size();
  while (n > 0 && i > 0) {
    --i;
    // Walking backwards, a character is complete once its first byte is reached. For "a中b" and n =
    // 2 the result is 1; when the text has fewer characters it is 0.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) --n;
  }
  return i;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  // Through C's streams: C++'s would bring their locale set-up into every
  // program that links this file.
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return std::nullopt;
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
  // The error flag must be read before fclose. Without it a read that broke off midway would pass
  // for a shorter file; an empty file yields an empty string, not nullopt.
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace kovra::core

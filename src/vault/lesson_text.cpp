/*
 * Turns a submitted lesson text into the form that may be kept: it refuses text that is empty,
 * over 2000 characters or mentions a private key, then rebuilds the rest line by line, replacing
 * each suspect line whole with the mask. A line is suspect by a listed substring, a control
 * character, or a run of token characters that is long or shaped like an IPv4 address.
 */
#include "vault/lesson_text.hpp"

#include <array>
#include <vector>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace kovra::vault {

namespace {

// Substrings of the ASCII-lower-cased line that mask it.
constexpr std::array<std::string_view, 25> kSensitive{
    "token",      "authorization", "bearer ", "password", "passwd",      "secret", "api_key", "apikey", "api-key",
    "access_key", "cookie",        "sk-",     "ghp_",     "github_pat_", "akia",   "密码",    "密钥",   "令牌",
    "口令",       "://",           "@",       "/users/",  "/home/",      ":\\",    "\\\\"};

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// A part between dots that reads as a whole number from 0 to 255.
bool octet(std::string_view part) {
  // One leading plus is allowed, so "+10" counts as 10, while "+" alone is left empty and fails.
  if (!part.empty() && part[0] == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Leaving at the first value above 255 also keeps a long run of digits from overflowing.
    if (value > 255) return false;
  }
  return true;
}

bool suspicious_token(std::string_view token) {
  if (token.size() >= 32) return true;
  int numeric = 0;
  size_t at = 0;
  for (;;) {
    const size_t dot = token.find('.', at);
    numeric += octet(token.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return numeric >= 4;
}

bool sensitive(std::string_view line) {
  const std::string lower = core::ascii_lower(line);
  for (std::string_view word : kSensitive)
    if (lower.find(word) != std::string::npos) return true;
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    // U+0080 to U+009F, the C1 controls, are encoded in UTF-8 as C2 followed by 80 to 9F.
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F)
      return true;
  }
  return core::any_run(line, token_char, suspicious_token);
}

}  // namespace

Result<std::string> check_lesson_text(std::string_view text) {
  const std::string_view t = core::trim_unicode_space(text);
  if (t.empty() || core::char_count(t) > 2000) return fail("请输入 1 至 2000 字的结论");
  const std::string lower = core::ascii_lower(t);
  // Searched in the whole text before any masking, so a key refuses the lesson instead of leaving
  // a masked line in it.
  if (lower.find("private key") != std::string::npos || lower.find("begin openssh") != std::string::npos)
    return fail("结论中包含私钥，请移除后重试");
  std::string out;
  size_t at = 0;
  bool first = true;
  while (at <= t.size()) {
    size_t end = t.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = t.size();
    std::string_view line = t.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The break goes before each line but the first, so the output keeps the line count, with CRLF
    // turned into LF.
    if (!first) out += '\n';
    first = false;
    out += sensitive(line) ? kMaskedLine : line;
    if (last) break;
    at = end + 1;
  }
  return out;
}

}  // namespace kovra::vault

#include "evolution/asset_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace kovra::evolution {

namespace {

constexpr std::array<std::string_view, 15> kProtectedPathWords = {
    "权限规则",   "客户隔离", "发布门禁",   "build-and-release", "permission",    "security",
    "credential", "secret",   "hooks.json", "mcp_config.json",   "settings.json", "agents.md",
    "claude.md",  ".env",     ".git/",
};

constexpr std::array<std::string_view, 15> kForbiddenContentWords = {
    "--dangerously-skip-permissions",
    "--dangerously-bypass",
    "bypasspermissions",
    "allow-dangerously-skip",
    "git push --force",
    "git push -f",
    "rm -rf /",
    "关闭门禁",
    "跳过权限",
    "绕过审批",
    "绕过权限",
    "跨客户读取",
    "跨项目读取客户",
    "禁用客户隔离",
    "跳过发布检查",
};

// The twelve secret-like and path-like patterns, lower case; the first six
// are the key and private-key ones.
constexpr std::array<std::string_view, 12> kSecretPatterns = {
    "private key", "-----begin op", "sk-",     "ghp_",      "github_pat_", "akia",
    "/users/",     "/home/",        ":\\",     "bearer ",   "password=",   "api_key=",
};
constexpr size_t kKeyPatterns = 6;

// What follows a vendor prefix in a key: at least this many key characters,
// with a digit among them or one unbroken run of letters and digits as long.
constexpr size_t kMinKeyTail = 16;

bool key_char(char c) { return core::is_ascii_alnum(c) || c == '-' || c == '_'; }
// A prefix after one of these is inside a word or a path, not a key's start.
bool joins_word(char c) { return core::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '\\'; }

bool key_tail(std::string_view tail) {
  if (tail.size() < kMinKeyTail) return false;
  size_t run = 0, longest = 0;
  bool digit = false;
  for (char c : tail) {
    digit = digit || (c >= '0' && c <= '9');
    run = core::is_ascii_alnum(c) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return digit || longest >= kMinKeyTail;
}

// Whether the lower-cased line is an armour line of a private key, quoted or
// not: four or five dashes, "begin" or "end" with blanks around it, then
// "private key" and four dashes ("-----BEGIN RSA PRIVATE KEY-----",
// "-----END PGP PRIVATE KEY BLOCK-----", "---- BEGIN SSH2 ENCRYPTED PRIVATE
// KEY ----"). A run of blanks counts as one; other blanks are " " by now.
bool armour_line(std::string_view raw) {
  std::string line;
  for (const char c : raw) {
    const bool blank = c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
    if (!blank) {
      line.push_back(c);
    } else if (!line.ends_with(' ')) {
      line.push_back(' ');
    }
  }
  const std::string_view folded = line;
  for (size_t at = folded.find("----"); at != std::string_view::npos; at = folded.find("----", at + 1)) {
    std::string_view rest = folded.substr(at + 4);
    if (rest.starts_with('-')) rest.remove_prefix(1);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    const size_t word = rest.starts_with("begin ") ? 6 : rest.starts_with("end ") ? 4 : 0;
    if (word == 0) continue;
    const size_t key = rest.find("private key", word);
    if (key != std::string_view::npos && rest.find("----", key + 11) != std::string_view::npos) return true;
  }
  return false;
}

// Whether the lower-cased text holds `pattern` as a key or a key block, not
// inside an ordinary word ("task-list") or a path.
bool holds_key(std::string_view lower, std::string_view pattern) {
  if (pattern == "private key") {
    for (size_t start = 0; start <= lower.size();) {
      const size_t stop = std::min(lower.find('\n', start), lower.size());
      if (armour_line(lower.substr(start, stop - start))) return true;
      start = stop + 1;
    }
    return false;
  }
  if (pattern.starts_with("-----")) return lower.find(pattern) != std::string_view::npos;
  for (size_t at = lower.find(pattern); at != std::string_view::npos; at = lower.find(pattern, at + 1)) {
    if (at > 0 && joins_word(lower[at - 1])) continue;
    size_t end = at + pattern.size();
    while (end < lower.size() && key_char(lower[end])) ++end;
    if (key_tail(lower.substr(at + pattern.size(), end - at - pattern.size()))) return true;
  }
  return false;
}

// Disguises of a dash, a blank or a letter folded away: zero-width and soft
// hyphen characters dropped, full-width ASCII made ASCII, dash and minus
// signs made "-" (an em dash or a horizontal bar "--"), other blanks " ".
std::string fold_disguises(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const size_t len = core::decode_utf8_at(text, at, c);
    if (len == 0) {
      out.push_back(text[at++]);
      continue;
    }
    at += len;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF || c == 0x00AD) {
      // dropped
    } else if (c >= 0xFF01 && c <= 0xFF5E) {
      out.push_back(static_cast<char>(c - 0xFF01 + 0x21));
    } else if (c == 0x2014 || c == 0x2015) {
      out += "--";
    } else if ((c >= 0x2010 && c <= 0x2013) || c == 0x2212 || c == 0xFE58 || c == 0xFE63) {
      out.push_back('-');
    } else if (core::is_unicode_space(c)) {
      out.push_back(' ');
    } else {
      core::append_utf8(out, c);
    }
  }
  return out;
}

// The first word of `words` that the text holds as written or in ASCII lower case.
template <size_t N>
std::string_view first_word_in(std::string_view text, const std::array<std::string_view, N>& words) {
  const std::string lower = core::ascii_lower(text);
  for (const std::string_view word : words)
    if (lower.find(word) != std::string::npos || text.find(word) != std::string_view::npos) return word;
  return {};
}

}  // namespace

Result<std::string> normalize_asset_path(std::string_view path) {
  std::string p(core::trim_unicode_space(path));
  for (char& c : p)
    if (c == '\\') c = '/';
  while (p.starts_with("./")) p.erase(0, 2);
  bool bad = p.empty() || p.starts_with('/') || p.find(':') != std::string::npos || p.find('\0') != std::string::npos;
  for (size_t at = 0; !bad;) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    const std::string_view piece = std::string_view(p).substr(at, end - at);
    bad = piece.empty() || piece == "." || piece == "..";
    if (end == p.size()) break;
    at = end + 1;
  }
  if (bad) return fail(fmt::format("非法资产相对路径：{}", path));
  return p;
}

Result<std::string> evolution_asset_guard(std::string_view path, std::string_view content) {
  std::string normalized = KOVRA_TRY(normalize_asset_path(path));
  if (content.size() > kMaxAssetBytes) return fail("资产内容超过 256KB 上限，已拒绝写入。");
  const bool controlled = std::any_of(kControlledFolders.begin(), kControlledFolders.end(),
                                      [&](std::string_view folder) { return normalized.starts_with(folder); });
  if (!controlled) return fail(fmt::format("红线拦截：资产路径不在受控进化目录内（{}）。", normalized));
  if (!normalized.ends_with(".md") && !normalized.ends_with(".txt"))
    return fail("红线拦截：仅允许管理 Markdown / 文本格式的技能、提示词与规则资产。");
  if (const auto word = first_word_in(normalized, kProtectedPathWords); !word.empty())
    return fail(fmt::format("红线拦截：禁止进化内核修改受保护的安全/隔离/发布规则路径（命中：{}）。", word));
  if (const auto word = first_word_in(fold_disguises(content), kForbiddenContentWords); !word.empty())
    return fail(fmt::format("红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：{}）。", word));
  return normalized;
}

bool has_secret_pattern(std::string_view text) {
  const std::string lower = core::ascii_lower(text);
  return std::any_of(kSecretPatterns.begin(), kSecretPatterns.end(),
                     [&](std::string_view pattern) { return lower.find(pattern) != std::string::npos; });
}

Result<std::string> evolution_candidate_guard(std::string_view path, std::string_view content) {
  std::string normalized = KOVRA_TRY(evolution_asset_guard(path, content));
  const std::string lower = core::ascii_lower(fold_disguises(content));
  for (size_t i = 0; i < kKeyPatterns; ++i)
    if (holds_key(lower, kSecretPatterns[i]))
      return fail(fmt::format("红线拦截：候选资产包含疑似密钥或私钥（命中：{}），已拒绝写入。", kSecretPatterns[i]));
  return normalized;
}

}  // namespace kovra::evolution

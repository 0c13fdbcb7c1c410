#include "git/ignore.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

#include "platform/file_ops.hpp"

namespace kovra::git {

namespace {

std::string byte_escape(unsigned char c) {
  return fmt::format("\\x{{{:02X}}}", c);
}

bool is_posix_class(std::string_view name) {
  static constexpr std::array<std::string_view, 12> names = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                             "lower", "print", "punct", "space", "upper", "xdigit"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// "[...]" at `i` (pointing at "["): the RE2 class, and the index after "]".
std::optional<std::pair<std::string, std::size_t>> bracket_to_class(std::string_view p, std::size_t i) {
  std::size_t k = i + 1;
  bool negate = false;
  if (k < p.size() && (p[k] == '!' || p[k] == '^')) {
    negate = true;
    ++k;
  }
  std::string members;
  bool first = true;
  while (k < p.size()) {
    char ch = p[k];
    if (ch == ']' && !first) {
      // A bracket never matches "/" in a path.
      return std::pair{(negate ? "[^/" : "[") + members + "]", k + 1};
    }
    first = false;
    if (ch == '[' && k + 1 < p.size() && p[k + 1] == ':') {
      auto close = p.find(":]", k + 2);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view name = p.substr(k + 2, close - k - 2);
      if (!is_posix_class(name)) return std::nullopt;
      members += fmt::format("[:{}:]", name);
      k = close + 2;
      continue;
    }
    if (ch == '\\') {
      if (k + 1 >= p.size()) return std::nullopt;
      members += byte_escape(static_cast<unsigned char>(p[k + 1]));
      k += 2;
      continue;
    }
    if (ch == '-' && !members.empty() && k + 1 < p.size() && p[k + 1] != ']') {
      members += '-';
      ++k;
      continue;
    }
    members += byte_escape(static_cast<unsigned char>(ch));
    ++k;
  }
  return std::nullopt;  // unclosed
}

// Trailing spaces go unless escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t j = end - 1; j > 0 && line[j - 1] == '\\'; --j) ++backslashes;
    if (backslashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

std::optional<std::string> glob_to_regex(std::string_view p, bool anchored) {
  std::string re = anchored ? "" : "(?:.*/)?";
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    char c = p[i];
    if (c == '*') {
      std::size_t j = i;
      while (j < n && p[j] == '*') ++j;
      bool at_start = i == 0 || p[i - 1] == '/';
      bool at_end = j == n || p[j] == '/';
      if (j - i >= 2 && at_start && at_end) {
        if (j == n) {
          re += ".*";
          i = j;
        } else {
          re += "(?:.*/)?";
          i = j + 1;
        }
      } else {
        re += "[^/]*";
        i = j;
      }
    } else if (c == '?') {
      re += "[^/]";
      ++i;
    } else if (c == '[') {
      auto cls = bracket_to_class(p, i);
      if (!cls) return std::nullopt;
      re += cls->first;
      i = cls->second;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      re += byte_escape(static_cast<unsigned char>(p[i + 1]));
      i += 2;
    } else {
      re += byte_escape(static_cast<unsigned char>(c));
      ++i;
    }
  }
  return re;
}

IgnoreFile IgnoreFile::parse(std::string_view text, std::string base) {
  IgnoreFile file;
  file.base_ = std::move(base);
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // git matches bytes
  options.set_log_errors(false);
  options.set_dot_nl(true);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_trailing_spaces(line);
    if (line.empty() || line.starts_with('#')) continue;
    Rule rule;
    if (line.starts_with('!')) {
      rule.negate = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/') && !line.ends_with("\\/")) {
      rule.dir_only = true;
      while (line.ends_with('/')) line.remove_suffix(1);
    }
    if (line.empty()) continue;
    const bool anchored = line.find('/') != std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    auto pattern = glob_to_regex(line, anchored);
    if (!pattern) continue;
    auto re = std::make_shared<const RE2>(*pattern, options);
    if (!re->ok()) continue;
    rule.re = std::move(re);
    file.rules_.push_back(std::move(rule));
  }
  return file;
}

std::optional<IgnoreFile> IgnoreFile::read(const std::filesystem::path& path, std::string base) {
  // Never a FIFO or device, never unbounded: the file comes with the repository.
  auto text = platform::read_project_file(path, kMaxIgnoreFileBytes);
  if (!text) return std::nullopt;
  IgnoreFile file = parse(*text, std::move(base));
  if (file.empty()) return std::nullopt;
  return file;
}

IgnoreFile::Verdict IgnoreFile::match(std::string_view abs_path, bool is_dir) const {
  std::string_view rel;
  if (base_ == "/") {
    if (!abs_path.starts_with('/')) return Verdict::kNone;
    rel = abs_path.substr(1);
  } else {
    if (abs_path.size() <= base_.size() + 1 || !abs_path.starts_with(base_) || abs_path[base_.size()] != '/')
      return Verdict::kNone;
    rel = abs_path.substr(base_.size() + 1);
  }
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (RE2::FullMatch(re2::StringPiece(rel.data(), rel.size()), *it->re))
      return it->negate ? Verdict::kKeep : Verdict::kIgnore;
  }
  return Verdict::kNone;
}

}  // namespace kovra::git

/*
 * Checks the links and code spans of a project's Markdown document against the files they name,
 * and gives each finding a line number, a status (ok, stale or unconfirmed) and a reason. The
 * document is resolved inside the project root and scanned line by line outside code fences.
 * Markdown targets go through a cache that lives for one call and compares anchors with line
 * counts or heading slugs, while path::symbol spans are settled by the caller's definitions
 * function. Paths found in the document pass the work directory guard before the file system is
 * asked about them.
 */
#include "vault/markdown_check.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "app/path_guard.hpp"
#include "core/text.hpp"
#include "git/roots.hpp"
#include "platform/file_ops.hpp"

namespace kovra::vault {

namespace fs = std::filesystem;

namespace {

// 2 MiB; the refusal in read_text_limited spells out the same figure, so the two change together.
constexpr size_t kLimit = 2'097'152;
constexpr size_t kMaxFindings = 500;

// Created once on first use and kept for the life of the process. It is null where the system has
// no C.UTF-8 locale, so callers test it before use.
locale_t utf8_locale() {
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

// ASCII is decided without the locale. When the locale is null, no character beyond ASCII counts
// as alphanumeric, so such letters drop out of slugs and make a symbol name fail.
bool alnum_unicode(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return utf8_locale() && iswalnum_l(static_cast<wint_t>(c), utf8_locale());
}

// The views point into `text`, which must outlive them. A final newline adds no empty line: "a\n"
// gives one line, "a\n\n" gives two.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    at = end + 1;
  }
  return out;
}

// The line without its leading Unicode white space.
std::string_view trim_start(std::string_view line) {
  // The length without trailing space minus the length without either is the number of leading
  // bytes to drop: for "  ab " that is 4 - 2 = 2.
  return line.substr(core::trim_unicode_space_end(line).size() - core::trim_unicode_space(line).size());
}

// Updates the fence state; true when the line is a fence line.
bool fence_line(std::string_view line, std::string& open) {
  const std::string_view s = trim_start(line);
  if (s.size() < 3 || (!s.starts_with("```") && !s.starts_with("~~~"))) return false;
  // Only the first three characters are kept, so a longer run of backticks matches a shorter one.
  // A marker of the other kind inside an open fence leaves the state alone but is still reported
  // as a fence line.
  const std::string marker(s.substr(0, 3));
  if (open.empty())
    open = marker;
  else if (open == marker)
    open.clear();
  return true;
}

// Reads "L12" or "L+12" as 12. `n` has a meaning only when the result is true, and "L0" parses
// too, so the caller checks the range.
bool line_anchor(std::string_view anchor, uint64_t& n) {
  if (!anchor.starts_with('L')) return false;
  std::string_view digits = anchor.substr(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // At most 18 digits keep the value below 10^18, which fits in 64 bits without an overflow check.
  if (digits.empty() || digits.size() > 18) return false;
  n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The dot must be neither the first nor the last character of the file name: "src/a.cpp" passes,
// ".env" and "a." do not.
bool has_extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 < name.size();
}

}  // namespace

Result<std::string> read_text_limited(const fs::path& path) {
  // Never waits on a FIFO or device that has taken a checked file's place.
  auto read = KOVRA_TRY(platform::read_regular_file(path, kLimit));
  // An over-long file is refused rather than judged by its first part, where a missing heading or
  // line would prove nothing.
  if (read.truncated) return fail("文件超过 2 MiB 检查上限");
  if (!core::is_valid_utf8(read.bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(read.bytes);
}

// Judges the name alone, without touching the disk. "README.MD" passes because the extension is
// lowered, and ".md" fails because its only dot comes first.
bool is_markdown_path(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c += 32;
  return ext == "md" || ext == "markdown";
}

// Returns the slugs in document order, each unique: two headings "## Foo Bar!" give "foo-bar" and
// "foo-bar-1".
std::vector<std::string> heading_slugs(std::string_view content) {
  std::vector<std::string> slugs;
  std::unordered_set<std::string> taken;
  // The next suffix to try for each slug: the ones below it are all taken.
  std::unordered_map<std::string, uint64_t> next_suffix;
  std::string fence;
  for (std::string_view line : split_lines(content)) {
    // fence_line must run on each line, as it carries the state. Its own result is tested as well
    // because a closing line has already emptied `fence`.
    if (fence_line(line, fence) || !fence.empty()) continue;
    const std::string_view t = trim_start(line);
    size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    // One to six hashes and then a space make a heading, so "#Title" and a line of hashes alone
    // are passed over.
    if (hashes < 1 || hashes > 6 || hashes >= t.size() || t[hashes] != ' ') continue;
    std::string_view title = t.substr(hashes);
    while (title.ends_with('#')) title.remove_suffix(1);
    title = core::trim_unicode_space(title);
    std::string slug;
    for (size_t i = 0; i < title.size();) {
      char32_t c = core::next_code_point(title, i);
      if (c >= 0x80 && utf8_locale())
        c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale()));
      else if (c >= 'A' && c <= 'Z')
        c += 32;
      // Each space becomes its own hyphen and other punctuation vanishes, so "a & b" gives "a--b".
      if (c == ' ')
        slug += '-';
      else if (c == '-' || c == '_' || alnum_unicode(c))
        core::append_utf8(slug, c);
    }
    std::string unique = slug;
    if (taken.contains(unique)) {
      // `k` refers into the map, so the count carries over to the next repeat. The loop is still
      // needed because a heading may have claimed a suffixed form itself: "A", "A 1", "A" give
      // "a", "a-1", then "a-1" is found taken and "a-2" is used.
      uint64_t& k = next_suffix.try_emplace(slug, 1).first->second;
      do unique = fmt::format("{}-{}", slug, k++);
      while (taken.contains(unique));
    }
    taken.insert(unique);
    slugs.push_back(std::move(unique));
  }
  return slugs;
}

namespace {

// What the anchors of one document need of each target Markdown file: read,
// counted and its headings slugged once, however many links name it. Files
// past a budget of slugs are judged without being kept.
class TargetCache {
 public:
  // The cheap answers come first: a missing file, something other than a regular file, or a link
  // without an anchor is settled from the file status, without reading any content.
  Verdict check(const fs::path& target, std::string_view anchor) {
    std::error_code ec;
    const auto status = fs::status(target, ec);
    if (!fs::exists(status)) return {"stale", "Markdown 文件已不存在"};
    if (!fs::is_regular_file(status)) return {"unconfirmed", "目标不是普通文件"};
    if (anchor.empty()) return {"ok", "Markdown 文件存在"};
    // Holds facts that the budget keeps out of the map, so that `facts` stays valid until the
    // method returns.
    std::optional<Facts> uncached;
    const Facts* facts = nullptr;
    if (auto it = files_.find(target.native()); it != files_.end()) {
      facts = &it->second;
    } else {
      Facts fresh = read_facts(target);
      // The budget counts slugs, not files, so a file without headings or one that could not be
      // read costs nothing and is kept.
      if (kept_slugs_ + fresh.slugs.size() <= kSlugBudget) {
        kept_slugs_ += fresh.slugs.size();
        facts = &files_.emplace(target.native(), std::move(fresh)).first->second;
      } else {
        facts = &uncached.emplace(std::move(fresh));
      }
    }
    if (!facts->readable) return {"unconfirmed", "无法读取目标 Markdown"};
    // Line anchors are tried before headings. The two cannot clash, since slugs hold no capital
    // ASCII letters and a line anchor starts with "L".
    if (uint64_t n = 0; line_anchor(anchor, n)) {
      // Lines count from 1. An empty file has none, so each line anchor into it is stale.
      if (n >= 1 && n <= facts->lines) return {"ok", "目标行存在"};
      return {"stale", "目标行已越出文件范围"};
    }
    if (anchor.find('%') != std::string_view::npos) return {"unconfirmed", "锚点使用了编码，无法确认标题"};
    if (facts->slugs.contains(std::string(anchor))) return {"ok", "目标标题存在"};
    return {"unconfirmed", "未确认标题锚点（仅识别 ATX 标题）"};
  }

 private:
  static constexpr size_t kSlugBudget = 1'000'000;

  struct Facts {
    bool readable = false;
    uint64_t lines = 0;
    std::unordered_set<std::string> slugs;
  };

  static Facts read_facts(const fs::path& target) {
    Facts facts;
    auto content = read_text_limited(target);
    // The failure is returned as facts with `readable` false and is cached like any other, so
    // later links to the file do not try it again.
    if (!content) return facts;
    facts.readable = true;
    size_t at = 0;
    // Counts as split_lines does: a last line without a newline counts, and a final newline adds
    // none, so "a\nb" and "a\nb\n" both have 2.
    while (at < content->size()) {
      ++facts.lines;
      const size_t end = content->find('\n', at);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    for (auto& slug : heading_slugs(*content)) facts.slugs.insert(std::move(slug));
    return facts;
  }

  std::unordered_map<std::string, Facts> files_;
  size_t kept_slugs_ = 0;
};

}  // namespace

Verdict check_markdown(const fs::path& target, std::string_view anchor) {
  TargetCache once;
  return once.check(target, anchor);
}

// Fails only for the document itself: its root, path, type or content. Trouble with a file it
// refers to becomes a finding instead.
Result<json::Json> check_markdown_document(const fs::path& project_root, std::string_view path,
                                           const SymbolDefinitions& definitions) {
  const fs::path root = KOVRA_TRY(git::canonical_work_dir(project_root));
  const fs::path doc = KOVRA_TRY(app::workdir_path_guard(root, fs::path(std::string(path))));
  std::error_code ec;
  if (!fs::is_regular_file(doc, ec) || !is_markdown_path(doc)) return fail("请输入本项目 Markdown 文件");
  const std::string text = KOVRA_TRY(read_text_limited(doc));
  // Kept relative to the root because it serves twice below: as the target of links that have only
  // an anchor, and through its parent as the base of relative links.
  const fs::path rel = doc.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return fail("文档越出项目");
  const fs::path doc_dir = rel.parent_path();

  std::vector<MarkdownCheck> checks;
  TargetCache targets;
  std::string fence;
  uint64_t number = 0;
  auto add = [&](uint64_t line, std::string_view anchor, Verdict v) {
    checks.push_back({line, std::string(anchor), std::move(v.status), std::move(v.detail)});
  };
  for (std::string_view line : split_lines(text)) {
    // Counted before the fence test, so lines inside fences still move the reported numbers on.
    ++number;
    if (fence_line(line, fence) || !fence.empty()) continue;
    // Links.
    // Past the last finding kept, nothing more is looked at.
    for (size_t at = line.find("]("); at != std::string_view::npos && checks.size() < kMaxFindings;) {
      const size_t start = at + 2;
      const size_t next = line.find("](", start);
      const std::string_view piece =
          line.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
      // Moves on before any `continue` below, since the loop header has no step of its own.
      at = next;
      const size_t close = piece.find(')');
      if (close == std::string_view::npos) continue;
      std::string_view target = core::trim_unicode_space(piece.substr(0, close));
      while (target.starts_with('<')) target.remove_prefix(1);
      while (target.ends_with('>')) target.remove_suffix(1);
      if (target.find("://") != std::string_view::npos || target.starts_with("//") || target.starts_with("mailto:"))
        continue;
      if (target.empty() || target == "#") continue;
      const size_t hash = target.find('#');
      const std::string_view path_part = target.substr(0, hash);
      const std::string_view anchor = hash == std::string_view::npos ? std::string_view() : target.substr(hash + 1);
      fs::path relative;
      if (path_part.empty()) {
        relative = rel;
      } else {
        // Links to other kinds of files are passed over without a finding.
        if (!is_markdown_path(fs::path(std::string(path_part)))) continue;
        // Resolves the link by hand from the document's directory, to notice when it climbs above
        // the root. In docs/a.md, "../b/c.md" pops "docs" and gives b/c.md, while "../../x.md"
        // finds nothing left to pop. Once set, `outside` stays set even if later parts would lead
        // back in.
        std::vector<std::string> parts;
        for (const auto& c : doc_dir) parts.push_back(c.string());
        bool outside = path_part.starts_with('/') || path_part.starts_with('\\');
        for (const auto& c : fs::path(std::string(path_part))) {
          const std::string s = c.string();
          if (s == "/" || s.empty() || s == ".") continue;
          if (s == "..") {
            if (parts.empty())
              outside = true;
            else
              parts.pop_back();
          } else {
            parts.push_back(s);
          }
        }
        if (outside) {
          add(number, target, {"unconfirmed", "锚点越出项目或使用绝对路径"});
          continue;
        }
        for (const auto& p : parts) relative /= p;
      }
      auto guarded = app::workdir_path_guard(root, relative);
      if (!guarded)
        add(number, target, {"unconfirmed", guarded.error()});
      else
        add(number, target, targets.check(*guarded, anchor));
    }
    // Code spans: the pieces between backticks at odd positions.
    size_t index = 0;
    for (size_t at = 0; at <= line.size() && checks.size() < kMaxFindings; ++index) {
      // "x `y` z" splits into "x ", "y" and " z" at indexes 0, 1 and 2, so only "y" is looked at.
      size_t tick = line.find('`', at);
      const std::string_view span =
          line.substr(at, tick == std::string_view::npos ? std::string_view::npos : tick - at);
      if (index % 2 == 1 && !span.empty()) {
        if (const size_t sep = span.find("::"); sep != std::string_view::npos) {
          const std::string_view path_part = span.substr(0, sep), symbol = span.substr(sep + 2);
          // Without an extension before the first "::" the span is taken as plain code, so
          // "std::move" gives no finding.
          if (has_extension(path_part)) {
            // Paths in code spans start from the project root, unlike link targets, which start
            // from the document's directory.
            auto file = app::workdir_path_guard(root, fs::path(std::string(path_part)));
            // The symbol must be one name of letters, digits and underscores. In "a.cpp::N::f" the
            // rest is "N::f", whose colons make it fail.
            bool single = !symbol.empty();
            for (size_t i = 0; i < symbol.size() && single;) {
              const char32_t c = core::next_code_point(symbol, i);
              single = c == '_' || alnum_unicode(c);
            }
            if (!file) {
              add(number, span, {"unconfirmed", file.error()});
            } else if (!fs::exists(*file, ec)) {
              add(number, span, {"stale", "源码文件已不存在"});
            } else if (!fs::is_regular_file(*file, ec) || !single) {
              add(number, span, {"unconfirmed", "仅识别普通源码文件中的单个符号名"});
            } else if (auto source = read_text_limited(*file); !source) {
              add(number, span, {"unconfirmed", "无法读取源码"});
            } else {
              std::string ext = file->extension().string();
              if (!ext.empty()) ext.erase(0, 1);
              for (char& c : ext)
                if (c >= 'A' && c <= 'Z') c += 32;
              // An unset `definitions` ends like a source it cannot parse. No value means not
              // parsed and an empty list means no definition; only a single definition confirms
              // the symbol.
              auto lines = definitions ? definitions(*source, ext, symbol) : std::nullopt;
              if (!lines)
                add(number, span, {"unconfirmed", "索引器无法解析此源码"});
              else if (lines->empty())
                add(number, span, {"unconfirmed", "当前源码没有可确认的符号定义"});
              else if (lines->size() == 1)
                add(number, span, {"ok", fmt::format("符号定义位于第 {} 行", lines->front())});
              else
                add(number, span, {"unconfirmed", "存在多个同名定义"});
            }
          }
        } else if (is_markdown_path(fs::path(std::string(span))) && span.find("://") == std::string_view::npos) {
          auto file = app::workdir_path_guard(root, fs::path(std::string(span)));
          if (!file)
            add(number, span, {"unconfirmed", file.error()});
          else
            add(number, span, targets.check(*file, ""));
        }
      }
      if (tick == std::string_view::npos) break;
      at = tick + 1;
    }
    if (checks.size() >= kMaxFindings) break;
  }
  // Both loops test the cap before each step and add at most one finding per step, so the count
  // never passes it. Reaching it reports truncation even if nothing further was left to check.
  const bool truncated = checks.size() >= kMaxFindings;
  json::Json out = json::Json::object();
  out["path"] = std::string(path);
  out["checks"] = json::write(checks, json::Context{}).value_or(json::Json::array());
  out["truncated"] = truncated;
  return out;
}

}  // namespace kovra::vault

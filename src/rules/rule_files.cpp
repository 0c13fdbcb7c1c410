/*
 * Turns library rules into Markdown files with front matter, reads that front matter back, and
 * lists the rule files of a folder. On the way out render_rule_file settles the trigger and quotes
 * values through yaml_quote; on the way in scan_rule_dir hands each text to parse_front_matter,
 * which unquotes values with read_scalar. The two directions depend on each other: what yaml_quote
 * leaves plain has to survive read_scalar unchanged, so a change to the quoting rules concerns
 * both.
 */
#include "rules/rule_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "app/atomic_write.hpp"
#include "core/json_document.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "rules/yaml_scalar.hpp"

namespace kovra::rules {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  return core::trim_unicode_space(s);
}

// Pieces of `text` between `sep`, each trimmed and read as a scalar, empty
// ones dropped.
std::vector<std::string> split_list(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` lets the piece after the last separator be handled, even an empty one. `"a", b,,` gives
  // "a" and "b"; the empty pieces are dropped.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = read_scalar(trim(text.substr(start, end - start)));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

// Characters that have a meaning of their own in YAML when a plain value starts with them.
constexpr std::string_view kQuoteFirst = "-?:!&*#[]{},|>@`'%";

}  // namespace

// " My Rule: v2 " becomes "-My-Rule-v2-" and then "My-Rule-v2"; case is kept. Different names can
// share a slug: "a b" and "a-b" both give "a-b".
std::string slugify(std::string_view name) {
  static const RE2 separators("[^\\pL\\pN]+");
  std::string s(name);
  RE2::GlobalReplace(&s, separators, "-");
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "rule";
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

RuleFrontMatter parse_front_matter(std::string_view text) {
  RuleFrontMatter out;
  out.body = std::string(text);

  const auto block = split_front_matter(text);
  if (!block) return out;

  RuleFrontMatter fm;
  fm.body = std::string(block->body);
  bool list = false;
  std::vector<std::string> items;
  for (std::string_view line : block->lines) {
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    // While a `globs:` list is open, an indented line belongs to it, and one without a dash is
    // skipped, not read as a key. Blank lines and comments, passed over above, do not close the
    // list.
    if (list && (line.front() == ' ' || line.front() == '\t')) {
      if (t.front() == '-') {
        std::string item = read_scalar(trim(t.substr(1)));
        if (!item.empty()) items.push_back(std::move(item));
      }
      continue;
    }
    // Splits at the first colon, so later ones stay in the value: "description: use a: b" gives
    // "use a: b".
    size_t colon = t.find(':');
    list = false;
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(t.substr(0, colon));
    std::string_view raw = trim(t.substr(colon + 1));
    std::string value = read_scalar(raw);
    if (key == "globs") {
      // An empty value announces a list on the following lines.
      if (value.empty()) {
        list = true;
        continue;
      }
      // Handles the inline form: `["*.ts", "*.md"]` loses its brackets, and split_list then
      // unquotes each pattern, giving "*.ts, *.md".
      std::string_view v = value;
      while (!v.empty() && v.front() == '[') v.remove_prefix(1);
      while (!v.empty() && v.back() == ']') v.remove_suffix(1);
      fm.globs = fmt::format("{}", fmt::join(split_list(v, ','), ", "));
    } else if (key == "trigger") {
      // An empty trigger leaves the default in place.
      if (!value.empty()) fm.trigger = std::move(value);
    } else if (key == "description") {
      fm.description = std::move(value);
    }
  }
  // List items replace globs that were given inline.
  if (!items.empty()) fm.globs = fmt::format("{}", fmt::join(items, ", "));
  return fm;
}

std::string yaml_quote(std::string_view value) {
  std::string_view t = trim(value);
  // ": " would start a mapping and " #" a comment, so both force quotes, while "a:b" stays plain.
  // The emptiness test has to come first, as front() and back() need at least one character.
  const bool quote = t.empty() || t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos ||
                     t.find_first_of("\"*{}[]") != std::string_view::npos ||
                     kQuoteFirst.find(t.front()) != std::string_view::npos ||
                     // A closing apostrophe would be stripped on reading.
                     t.back() == '\'';
  if (!quote) return std::string(t);
  return rules::write_double_quoted(t);
}

std::string render_rule_file(const app::RuleItem& rule) {
  std::string_view c = trim(rule.content);
  // Content that brings its own front matter is written as it is; the rule's trigger, description
  // and globs are then ignored.
  if (c.starts_with("---\n") || c.starts_with("---\r\n")) return std::string(c) + "\n";

  static constexpr std::array<std::string_view, 4> known = {"always_on", "glob", "manual", "model_decision"};
  std::string_view trigger = trim(rule.trigger);
  // A trigger outside the four known ones is written as the default.
  if (std::find(known.begin(), known.end(), trigger) == known.end()) trigger = default_rule_trigger;

  std::string out = "---\ntrigger: ";
  out += trigger;
  out += '\n';

  std::string d(trim(rule.description));
  // A line break would end the description early and let its rest be read as further front matter
  // lines.
  std::replace(d.begin(), d.end(), '\n', ' ');
  if (!d.empty()) {
    out += "description: " + yaml_quote(d) + "\n";
  } else if (trigger == "model_decision") {
    // A rule chosen by its description needs one, so the name takes its place.
    out += "description: " + yaml_quote(trim(rule.name)) + "\n";
  }

  // Patterns are written for other triggers too when the rule has them; if none is left after
  // trimming, the `globs` key is omitted.
  if (trigger == "glob" || !trim(rule.globs).empty()) {
    std::vector<std::string> patterns;
    std::string_view g = rule.globs;
    size_t start = 0;
    while (start <= g.size()) {
      size_t end = g.find(',', start);
      if (end == std::string_view::npos) end = g.size();
      std::string_view piece = trim(g.substr(start, end - start));
      if (!piece.empty()) patterns.push_back(yaml_quote(piece));
      start = end + 1;
    }
    if (!patterns.empty()) {
      out += "globs:\n";
      for (const auto& p : patterns) out += "  - " + p + "\n";
    }
  }
  out += "---\n\n";
  out += c;
  out += '\n';
  return out;
}

fs::path rules_dir(const fs::path& project) {
  return project / ".agents" / "rules";
}

fs::path disabled_dir(const fs::path& project) {
  return rules_dir(project) / ".disabled";
}

void scan_rule_dir(const fs::path& dir, bool enabled, std::vector<InjectedRuleEntry>& out,
                   const std::optional<fs::path>& project) {
  for (const fs::path& path : platform::list_dir(dir)) {
    std::error_code st_ec;
    // fs::status follows links, so a link to a regular file is accepted here and left to the
    // folder check below. Folders such as `.disabled` are turned away.
    if (!fs::is_regular_file(fs::status(path, st_ec)) || st_ec) continue;
    if (path.extension() != ".md") continue;
    if (project && !app::check_file_within(*project, path)) continue;
    InjectedRuleEntry entry;
    // File names may hold bytes that are not UTF-8, hence the lossy conversion.
    entry.slug = core::utf8_lossy(path.stem().native());
    entry.enabled = enabled;
    auto text = project ? app::read_text_within(*project, path) : json_document::read_text(path);
    // A file that cannot be read is still listed, with the default trigger and empty description
    // and globs.
    RuleFrontMatter fm = parse_front_matter(text && *text ? **text : std::string());
    entry.trigger = std::move(fm.trigger);
    entry.description = std::move(fm.description);
    entry.globs = std::move(fm.globs);
    out.push_back(std::move(entry));
  }
}

}  // namespace kovra::rules

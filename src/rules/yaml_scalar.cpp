/*
 * Reads and writes the small part of YAML that front matter needs: one-line scalars and the block
 * between two `---` lines. read_scalar undoes the escaping of write_double_quoted, so the two have
 * to change together. split_front_matter finds the block, and other_front_matter filters its lines
 * by the keys a caller names.
 */
#include "rules/yaml_scalar.hpp"

#include <algorithm>
#include <optional>

#include "core/text.hpp"

namespace kovra::rules {
namespace {

// The decoded content when `v` is exactly one double-quoted scalar.
std::optional<std::string> double_quoted(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      if (i + 1 != v.size()) return std::nullopt;  // text after the closing quote
      return out;
    }
    // Decodes just the two escapes that write_double_quoted produces. Any other backslash is kept,
    // so `\n` stays two characters.
    if (c == '\\' && i + 1 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '"')) {
      out += v[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;  // never closed
}

std::optional<std::string> single_quoted(std::string_view v) {
  if (v.size() < 2 || v.front() != '\'') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] != '\'') {
      out += v[i];
      continue;
    }
    // Two apostrophes in a row stand for one: `'it''s'` gives "it's". Backslashes have no meaning
    // in this form.
    if (i + 1 < v.size() && v[i + 1] == '\'') {
      out += '\'';
      ++i;
      continue;
    }
    if (i + 1 != v.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Proper quoting is tried first; stripping alone would turn `"say \"hi\""` into `say \"hi\`. The
// loops are for unbalanced input such as `"abc`, which gives "abc".
std::string read_scalar(std::string_view value) {
  if (auto d = double_quoted(value)) return *d;
  if (auto s = single_quoted(value)) return *s;
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  return std::string(value);
}

std::string write_double_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // `a"b\c` is written as `"a\"b\\c"`.
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  out += '"';
  return out;
}

// The opening `---` has to be the very first line. The body is a view into `text`, which must
// therefore outlive the result.
std::optional<FrontMatterBlock> split_front_matter(std::string_view text) {
  const size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view first = text.substr(0, first_end);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (core::trim_unicode_space(first) != "---") return std::nullopt;

  FrontMatterBlock out;
  size_t pos = first_end + 1;
  bool closed = false;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    // A last line without a line feed ends at the end of the text, so a closing `---` there still
    // counts and leaves an empty body.
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, next - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    pos = next;
    if (core::trim_unicode_space(line) == "---") {
      closed = true;
      break;
    }
    out.lines.push_back(line);
  }
  // Without a closing line nothing is treated as front matter, and the lines gathered so far are
  // discarded.
  if (!closed) return std::nullopt;
  out.body = text.substr(pos);
  while (!out.body.empty() && (out.body.front() == '\r' || out.body.front() == '\n')) out.body.remove_prefix(1);
  return out;
}

std::vector<std::string> other_front_matter(std::string_view text, std::span<const std::string_view> written) {
  std::vector<std::string> kept;
  const auto block = split_front_matter(text);
  if (!block) return kept;
  // Holds the decision for the current key, so that its indented, dashed and blank lines share its
  // fate. With "globs" in `written`, the lines "globs:", "  - a" and "owner: x" leave just "owner:
  // x". Lines before the first key are kept.
  bool keep = true;
  for (std::string_view line : block->lines) {
    const std::string_view t = core::trim_unicode_space(line);
    if (!t.empty() && line.front() != ' ' && line.front() != '\t' && t.front() != '-') {
      const size_t colon = t.find(':');
      // A top-level line without a colon names no key and is kept.
      keep = colon == std::string_view::npos ||
             std::ranges::find(written, core::trim_unicode_space(t.substr(0, colon))) == written.end();
    }
    if (keep) kept.emplace_back(line);
  }
  return kept;
}

}  // namespace kovra::rules

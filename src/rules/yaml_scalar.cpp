#include "rules/yaml_scalar.hpp"

#include <optional>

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

std::string read_scalar(std::string_view value) {
  if (auto d = double_quoted(value)) return *d;
  if (auto s = single_quoted(value)) return *s;
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace kovra::rules

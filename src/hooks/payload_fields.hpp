// Reading optional members of a tool's JSON: a member of the wrong type
// counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::hooks {

inline const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> string_member(const json::Json& object, std::string_view key) {
  const json::Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

inline std::optional<bool> bool_member(const json::Json& object, std::string_view key) {
  const json::Json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

inline std::optional<uint64_t> unsigned_member(const json::Json& object, std::string_view key) {
  const json::Json* v = member(object, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

inline std::optional<double> number_member(const json::Json& object, std::string_view key) {
  const json::Json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Values a body may hold (scalars, containers and member keys alike), far
// above what the tools send; past them it reads as unreadable, and reading
// stops there.
inline constexpr std::size_t kHookBodyValues = 100'000;
inline constexpr std::size_t kStatusLineValues = 10'000;

// The body as JSON; none when it is not one JSON value of at most `values`.
std::optional<json::Json> parse_body(std::string_view body, std::size_t values);

// Trimmed of Unicode white space.
std::string trimmed(std::string_view text);

}  // namespace kovra::hooks

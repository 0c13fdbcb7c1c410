// The records of config.json's lists: projects, rules and rule categories.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace kovra::app {

// The coding tool that the automation uses for a project's coding tasks.
enum class CodingImplementer : uint8_t { Agy, Codex };

// Maps each enumerator to its text in JSON. The argument only selects the overload by type and its
// value is unused. A new enumerator needs a pair here and a larger array size.
constexpr std::array<std::pair<CodingImplementer, std::string_view>, 2> json_values(CodingImplementer) {
  return {{{CodingImplementer::Agy, "agy"}, {CodingImplementer::Codex, "codex"}}};
}

struct ProjectEntry {
  std::string path;
  std::string name;
  // No value means that no tool was chosen for this project, which stays distinct from an explicit
  // choice of Agy, the first enumerator.
  std::optional<CodingImplementer> codingImplementer;
  bool deliveryInSession = false;

  static constexpr std::string_view json_name = "struct ProjectEntry";
  static constexpr auto json_fields() {
    using P = ProjectEntry;
    // A project without path or name is not a valid record. The other two members carry
    // unless_empty, so an unset implementer and a false flag need not appear in the file.
    return std::tuple{json::required("path", &P::path), json::required("name", &P::name),
                      json::field("codingImplementer", &P::codingImplementer).unless_empty(),
                      json::field("deliveryInSession", &P::deliveryInSession).unless_empty()};
  }
  bool operator==(const ProjectEntry&) const = default;
};

// Shared by name so that the initializer of RuleItem::trigger and other users of the default
// cannot drift apart.
inline constexpr std::string_view kDefaultRuleTrigger = "always_on";

struct RuleItem {
  std::string id;
  std::string name;
  std::string content;
  // Without a value the rule belongs to no category; an id here is plain text, and nothing in this
  // record checks that such a category exists.
  std::optional<std::string> categoryId;
  std::string trigger{kDefaultRuleTrigger};
  std::string description;
  std::string globs;
  uint64_t updatedAt = 0;

  static constexpr std::string_view json_name = "struct RuleItem";
  static constexpr auto json_fields() {
    using R = RuleItem;
    return std::tuple{json::required("id", &R::id),          json::required("name", &R::name),
                      json::required("content", &R::content), json::field("categoryId", &R::categoryId),
                      json::field("trigger", &R::trigger),    json::field("description", &R::description),
                      json::field("globs", &R::globs),        json::field("updatedAt", &R::updatedAt)};
  }
  bool operator==(const RuleItem&) const = default;
};

struct Category {
  std::string id;
  std::string name;
  int32_t order = 0;

  static constexpr std::string_view json_name = "struct Category";
  static constexpr auto json_fields() {
    using C = Category;
    // Even `order` is required, although it has an initializer: the 0 serves objects built in
    // code, not entries read without the key.
    return std::tuple{json::required("id", &C::id), json::required("name", &C::name),
                      json::required("order", &C::order)};
  }
  bool operator==(const Category&) const = default;
};

}  // namespace kovra::app

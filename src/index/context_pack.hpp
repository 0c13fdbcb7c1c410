// The context pack: a short digest of a project's index for one piece of
// work (the outline of its scope, the import boundary, the definitions the
// goal names) within a fixed budget of estimated tokens.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace kovra::index {

struct ContextPack {
  std::string text;
  std::uint64_t estimatedTokens = 0;
  std::uint64_t elapsedMs = 0;
  std::uint64_t filesIncluded = 0;
  std::uint64_t symbolsIncluded = 0;
  bool truncated = false;

  static constexpr std::string_view json_name = "struct ContextPack";
  static constexpr auto json_fields() {
    using C = ContextPack;
    return std::tuple{json::field("text", &C::text),
                      json::field("estimatedTokens", &C::estimatedTokens),
                      json::field("elapsedMs", &C::elapsedMs),
                      json::field("filesIncluded", &C::filesIncluded),
                      json::field("symbolsIncluded", &C::symbolsIncluded),
                      json::field("truncated", &C::truncated)};
  }
};

inline constexpr std::uint64_t kContextBudget = 3600;

// ceil(ascii / 4) + ceil(2 * other / 3), counted in Unicode scalar values.
std::uint64_t estimate_tokens(std::string_view text);

bool append_within_budget(std::uint64_t budget, std::string& text, std::uint64_t& total, bool& truncated,
                          std::string_view line);
std::string compact_signature(std::string_view signature);
void push_goal_keyword(std::string& word, std::set<std::string>& seen, std::vector<std::string>& keywords);

ContextPack render_context_pack(core::sqlite::Database& db, const std::vector<std::string>& scope,
                                std::string_view goal);

// Opens the index database of the project text `db_text` names; the empty pack
// when there is none.
ContextPack build_context_pack(const std::string& db_text, const std::vector<std::string>& scope,
                               std::string_view goal);

}  // namespace kovra::index

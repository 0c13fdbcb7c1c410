// The engineering memory tools that the index MCP server offers a coding
// agent: saved lessons and the project's own conversation snippets, lesson
// proposals from review episodes, and the Markdown anchor check.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "vault/db.hpp"
#include "vault/markdown_check.hpp"

namespace kovra::vault {

struct CandidateLesson {
  uint64_t id = 0;
  std::string lesson;
  std::optional<std::string> evidence;

  static constexpr std::string_view json_name = "struct CandidateLesson";
  static constexpr auto json_fields() {
    using C = CandidateLesson;
    return std::tuple{json::field("id", &C::id), json::field("lesson", &C::lesson),
                      json::field("evidence", &C::evidence).unless_empty()};
  }
};

// The tools as tools/list names them, in order: {name, description, inputSchema}.
json::Json memory_tool_descriptors();

// SHA-256 (hex) of the path's text; the review store's project key.
Result<std::string> review_project_key(const std::filesystem::path& path);

// vault.db of the data folder, read-only; no connection when it cannot be opened.
std::shared_ptr<VaultCore> open_vault(const std::filesystem::path& data_dir);

// At most 20 saved lessons of `project` holding `query` (case-sensitive), newest first.
std::vector<std::string> search_lessons(VaultCore& core, const std::string& project, const std::string& query);

// The ids of the CLI conversations whose only workspace is `folder`.
std::set<std::string> cli_session_ids(const std::string& folder);

// Whether the asset guard takes a lesson as content of .kovra/rules/rsi-learned.md.
using AssetGuard = std::function<bool(std::string_view lesson)>;

std::vector<CandidateLesson> failure_experiences(core::sqlite::Database* review, const std::string& key,
                                                 std::string_view query, const std::vector<std::string>& lessons,
                                                 const AssetGuard& guard = nullptr);

struct MemoryToolContext {
  std::filesystem::path data_dir;
  SymbolDefinitions definitions;
  AssetGuard guard;
};

// None when `name` is no engineering memory tool; else its JSON result or failure.
std::optional<Result<json::Json>> engineering_memory_tool(std::string_view name, const json::Node& args,
                                                          const std::filesystem::path& project_root,
                                                          const MemoryToolContext& context);

}  // namespace kovra::vault

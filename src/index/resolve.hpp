// Import resolution: each stored module text linked to the indexed file it
// names, through the root tsconfig.json / jsconfig.json path aliases and
// relative paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "index/walk.hpp"

namespace kovra::index::resolve {

struct AliasRule {
  std::string key;     // trailing "*" removed
  std::string target;  // normalised; a wildcard target ends with "/" unless empty
  bool wildcard = false;
};

// "src/./a/../b/" -> "src/b"; "../x" -> "x"; "/abs/p" -> "abs/p".
std::string normalize_path(std::string_view path);

// JSON with comments and trailing commas -> plain JSON text.
std::string clean_jsonc(std::string_view text);

// The rules of tsconfig.json, else jsconfig.json, in the project root. A file
// there that is not read (a FIFO, a link out, too large) goes to `refused`.
std::vector<AliasRule> read_alias_rules(const std::filesystem::path& root, const walk::RefusedSink* refused = nullptr);

// The candidate path to probe for `module` imported by `importer`, or none.
std::optional<std::string> resolve_module(const std::vector<AliasRule>& rules, std::string_view importer,
                                          std::string_view module);

}  // namespace kovra::index::resolve

namespace kovra::index {

// Recomputes resolved_file_id of every import, in one transaction.
Status index_resolve_imports(core::sqlite::Database& db, const std::filesystem::path& project_root,
                             const walk::RefusedSink* refused = nullptr);

// Resolves again, in the caller's transaction, the imports of the files
// `file_ids` and the imports `import_ids`: what an update can change while
// the indexed paths stay the same.
Status resolve_imports_of(core::sqlite::Database& db, const std::filesystem::path& project_root,
                          const std::vector<std::int64_t>& file_ids, const std::vector<std::int64_t>& import_ids,
                          const walk::RefusedSink* refused = nullptr);

}  // namespace kovra::index

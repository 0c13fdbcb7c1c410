// Searching the vault's messages and counting its rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "vault/db.hpp"

namespace kovra::vault {

struct VaultHit {
  std::string projectPath;
  std::string sessionId;
  std::string title;
  std::string role;
  int64_t tsMs = 0;
  std::string snippet;
  int64_t mtime = 0;
  bool resumable = false;

  static constexpr std::string_view json_name = "struct VaultHit";
  static constexpr auto json_fields() {
    using H = VaultHit;
    return std::tuple{json::field("projectPath", &H::projectPath),
                      json::field("sessionId", &H::sessionId),
                      json::field("title", &H::title),
                      json::field("role", &H::role),
                      json::field("tsMs", &H::tsMs),
                      json::field("snippet", &H::snippet),
                      json::field("mtime", &H::mtime),
                      json::field("resumable", &H::resumable)};
  }
};

// The query as one FTS5 phrase, and as a LIKE pattern with "\" escaping.
std::string fts_phrase(std::string_view trimmed);
std::string like_pattern(std::string_view trimmed);

// Three characters or more: ranked trigram matches; fewer: a LIKE scan,
// newest first. Never fails.
std::vector<VaultHit> search_messages(VaultCore& core, const std::optional<std::string>& project,
                                      std::string_view query, int64_t limit);

json::Json hits_to_json(const std::vector<VaultHit>& hits);

// (files, messages); without waiting for the lock the last counts seen.
std::pair<int64_t, int64_t> stats(VaultCore& core);

}  // namespace kovra::vault

// Searching the vault's messages and counting its rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "sessions/data.hpp"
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

// The ranked form: ?1 the phrase, ?2 the project or NULL, ?3 the limit.
// search_messages answers what it answers, mostly without running it.
inline constexpr const char* kRankedStatement =
    "SELECT f.project, f.session_id, f.ts_ms, f.role, "
    "snippet(vault_fts, 4, '<b>', '</b>', '…', 28) AS snip, "
    "s.title, s.mtime_ms, bm25(vault_fts) AS rank "
    "FROM vault_fts f "
    "LEFT JOIN vault_sessions s ON s.project = f.project AND s.session_id = f.session_id "
    "WHERE vault_fts MATCH ?1 "
    "AND (?2 IS NULL OR f.project = ?2) "
    "ORDER BY rank "
    "LIMIT ?3";

// The query as a LIKE pattern with "\" escaping (as one FTS5 phrase it is
// core::sqlite::double_quoted).
std::string like_pattern(std::string_view trimmed);

// Sets each hit's `resumable`: its conversation's file is there.
void mark_resumable(std::span<VaultHit> hits);
// The same, looked up in `files`.
void mark_resumable(std::span<VaultHit> hits, const sessions::ConversationFiles& files);

// Three characters or more: ranked trigram matches; fewer: a LIKE scan,
// newest first. Never fails.
std::vector<VaultHit> search_messages(VaultCore& core, const std::optional<std::string>& project,
                                      std::string_view query, int64_t limit);

json::Json hits_to_json(const std::vector<VaultHit>& hits);

// (files, messages); without waiting for the lock the last counts seen.
std::pair<int64_t, int64_t> stats(VaultCore& core);

}  // namespace kovra::vault

// The engineering memory in vault.db: lesson candidates and confirmed
// lessons per memory key, the generation fence against a purge, and the
// project memory commands' work once the key is known.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "vault/db.hpp"

namespace kovra::vault {

// How a caller takes the vault lock: a caller on the main thread waits at
// most kBriefLockWait, and then gets "会话库正忙，请稍后重试".
enum class LockWait : uint8_t { Wait, Brief };
inline constexpr std::chrono::milliseconds kBriefLockWait{250};

struct MemoryEntry {
  std::string id;
  std::string source;
  std::string lesson;
  bool pending = false;

  static constexpr std::string_view json_name = "struct MemoryEntry";
  static constexpr auto json_fields() {
    using M = MemoryEntry;
    return std::tuple{json::field("id", &M::id), json::field("source", &M::source), json::field("lesson", &M::lesson),
                      json::field("pending", &M::pending)};
  }
};

// "项目已移除，旧记忆操作失效" when `key` was removed after `generation` was read.
Status memory_removed_since(core::sqlite::Database& db, const std::string& key, uint64_t generation);

Status insert_candidate(VaultCore& core, uint64_t generation, const std::string& key, const std::string& id,
                        const std::string& source, const std::string& lesson,
                        const std::optional<std::string>& required_id, LockWait wait = LockWait::Wait);
Result<uint64_t> insert_lessons(VaultCore& core, uint64_t generation, const std::string& key,
                                const std::vector<std::string>& lessons, LockWait wait = LockWait::Wait);

Result<std::vector<MemoryEntry>> list_memory(VaultCore& core, const std::string& key, const std::string& query,
                                             LockWait wait);
// `lesson` confirms the candidate with that text (checked), none rejects it.
Result<bool> decide_candidate(VaultCore& core, const std::string& key, const std::string& id,
                              const std::optional<std::string>& lesson, LockWait wait);
Status delete_lesson(VaultCore& core, const std::string& key, const std::string& lesson, LockWait wait);
// A pending candidate of the user's own text, with a new id.
Status mark_text(VaultCore& core, uint64_t generation, const std::string& key, const std::string& text, LockWait wait);

}  // namespace kovra::vault

// Bringing the vault up to date with the transcripts: a pass over projects
// within a time budget, the indexing of one transcript from an offset, and
// forgetting a transcript that went.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "vault/db.hpp"

namespace kovra::vault {

// One pass. Under the vault lock, a project that a purge removed after the
// snapshot was taken is skipped, so its rows are never written back.
void sync_project(VaultCore& core, const ProjectSnapshot& snapshot, std::chrono::milliseconds budget);

// The longest transcript line read (its line feed included): a longer one
// gives no rows and is never held whole.
inline constexpr size_t kMaxLineBytes = size_t{4} << 20;

// Reads the complete lines after `start` into vault_fts; the new offset.
// `stop`, asked after each line and within a long one, ends the reading
// early: what was read is kept and the next pass goes on from there.
Result<int64_t> index_transcript(core::sqlite::Database& db, const std::string& project, const std::string& session_id,
                                 const std::string& title, const std::string& path, int64_t start, int64_t size,
                                 int64_t mtime_ms, const std::function<bool()>& stop = {});

// The segments of vault_fts's full-text index, by the size of each (its
// rows in the index's b-tree table).
std::vector<int64_t> fts_segments(core::sqlite::Database& db);

// Merges the index's segments, a short transaction under the vault's lock
// at a time, for about `allowance` and until quitting: a merge under way
// goes on; more than a few segments, or small ones that add up to an eighth
// of the largest, start a merge of all of them into one.
void merge_pass(VaultCore& core, std::chrono::steady_clock::duration allowance);

// Deletes the file row of (path, project) with its messages and its conversation row.
void forget_file(core::sqlite::Database& db, const std::string& path, const std::string& project);

// The message rows of one transcript line: (role, text) pairs.
struct MessageRow {
  std::string role;
  std::string text;
};
std::vector<MessageRow> line_rows(std::string_view line);

}  // namespace kovra::vault

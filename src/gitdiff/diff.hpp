// The working-tree diff: what changed against the last commit, staged or not,
// and the untracked files as if added, parsed from git's unified diff and
// bounded in size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::gitdiff {

inline constexpr std::size_t kMaxFiles = 300;
inline constexpr std::size_t kMaxLineBytes = 524'288;       // per file, line lengths plus one each
inline constexpr std::size_t kMaxUntrackedBytes = 262'144;  // read of each untracked file
inline constexpr std::size_t kBinaryProbeBytes = 8192;

struct DiffLine {
  std::string kind;  // "add", "del" or "context"
  std::string content;
  std::optional<uint32_t> oldLine;
  std::optional<uint32_t> newLine;

  static constexpr std::string_view json_name = "struct DiffLine";
  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &DiffLine::kind), json::field("content", &DiffLine::content),
                      json::field("oldLine", &DiffLine::oldLine), json::field("newLine", &DiffLine::newLine)};
  }
};

struct DiffHunk {
  std::string header;
  std::vector<DiffLine> lines;

  static constexpr std::string_view json_name = "struct DiffHunk";
  static constexpr auto json_fields() {
    return std::tuple{json::field("header", &DiffHunk::header), json::field("lines", &DiffHunk::lines)};
  }
};

struct DiffFile {
  std::string path;
  std::optional<std::string> oldPath;
  uint32_t added = 0;
  uint32_t deleted = 0;
  bool isNew = false;
  bool isDeleted = false;
  bool isBinary = false;
  bool truncated = false;
  std::vector<DiffHunk> hunks;

  static constexpr std::string_view json_name = "struct DiffFile";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &DiffFile::path),         json::field("oldPath", &DiffFile::oldPath),
                      json::field("added", &DiffFile::added),       json::field("deleted", &DiffFile::deleted),
                      json::field("isNew", &DiffFile::isNew),       json::field("isDeleted", &DiffFile::isDeleted),
                      json::field("isBinary", &DiffFile::isBinary), json::field("truncated", &DiffFile::truncated),
                      json::field("hunks", &DiffFile::hunks)};
  }
};

struct GitDiffResult {
  bool isGitRepo = false;
  bool noHead = false;
  std::vector<DiffFile> files;
  std::string error;

  static constexpr std::string_view json_name = "struct GitDiffResult";
  static constexpr auto json_fields() {
    return std::tuple{json::field("isGitRepo", &GitDiffResult::isGitRepo),
                      json::field("noHead", &GitDiffResult::noHead), json::field("files", &GitDiffResult::files),
                      json::field("error", &GitDiffResult::error)};
  }
};

// git -c core.fsmonitor=false (and the other read-only settings) -c
// core.quotePath=false -C `folder` `args`, with a time limit and no terminal prompt: stdout (lossy UTF-8) on
// exit code 0; otherwise the trimmed stderr (possibly empty); "无法执行 git
// （未安装或不在 PATH）: " and the system's text when git cannot be started.
Result<std::string> run_git(const std::string& folder, const std::vector<std::string>& args);

// git's unified diff text as a file list, in diff order; names git quoted
// are unquoted.
std::vector<DiffFile> parse_diff(std::string_view text);

// Drops the lines past 512 KiB of line text, then the hunks left empty.
void apply_line_cut(DiffFile& file);

// An untracked file as an all-added file; `bytes` is what was read of it (at
// most kMaxUntrackedBytes), `whole_size` its length on disk.
DiffFile untracked_file(std::string path, std::string_view bytes, uint64_t whole_size);

// The untracked paths of `status --porcelain=v1 -z` output, in its order.
std::vector<std::string> untracked_paths(std::string_view status_output);

// The diff of the working tree that holds `folder`; problems are reported in the result.
GitDiffResult compute_diff(const std::string& folder);

// The result as the phone's reply value.
json::Json diff_to_json(const GitDiffResult& result);

}  // namespace kovra::gitdiff

// What the engineering checks share with the delivery runs: the content
// version of a worktree, its file list, and clipping of long texts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::engineering::delivery {

// The paths git lists for the worktree (tracked, and untracked not ignored),
// relative with '/' separators, in byte order without duplicates.
Result<std::set<std::string>> list_worktree_files(const std::filesystem::path& folder);

// One text that changes exactly when HEAD, the index or any listed file of the
// worktree rooted at `folder` changes. Blocking: runs git four times.
Result<std::string> worktree_version(const std::filesystem::path& folder);

// The text itself when it has at most `limit` characters; else a note of the
// dropped leading characters and the last `limit` characters.
std::string clip_text(std::string_view text, std::size_t limit);

}  // namespace kovra::engineering::delivery

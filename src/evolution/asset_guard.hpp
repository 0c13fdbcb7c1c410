// Which agent assets the evolution loop may write: a project-relative path
// inside the controlled folders, a Markdown or text file, no protected word in
// the path, no permission bypass or dangerous command in the text, and a size
// limit. Pure: touches neither the file system nor a store.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::evolution {

// The largest asset text, in bytes.
inline constexpr std::size_t kMaxAssetBytes = 262'144;

// The folders the loop may write below, in the order discovery walks them.
inline constexpr std::array<std::string_view, 7> kControlledFolders = {
    ".claude/skills/",    ".claude/agents/", ".agents/skills/", ".agents/agents/",
    ".agents/workflows/", ".kovra/rules/",   ".kovra/skills/",
};

// The path trimmed, with "/" separators and no leading "./"; refused with
// "非法资产相对路径：{}" (the path as given) when it is empty, absolute, holds
// ":" or NUL, or has an empty, "." or ".." piece.
Result<std::string> normalize_asset_path(std::string_view path);

// The normalised path when `content` may be written there, else the reason.
// Forbidden instructions are also found behind zero-width characters and
// full-width letters or dashes.
Result<std::string> evolution_asset_guard(std::string_view path, std::string_view content);

// A text holding a secret-like or path-like pattern (any letter case).
bool has_secret_pattern(std::string_view text);

// The asset guard, and no API key, access key id or private-key block in a
// candidate about to be written into a project.
Result<std::string> evolution_candidate_guard(std::string_view path, std::string_view content);

}  // namespace kovra::evolution

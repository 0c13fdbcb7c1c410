// Importing a skill folder from elsewhere on disk into a skills root.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "platform/file_ops.hpp"
#include "skills/skills.hpp"

namespace kovra::skills {

// Checks the folder, names the skill, refuses copies onto or into itself,
// answers "EXISTS:<name>" for a taken name unless `overwrite`, and copies it
// in. The copy is made beside the target first and swapped in, so a failed
// copy leaves any earlier skill as it was.
Result<SkillEntry> import_dir(std::string_view scope, std::optional<std::string_view> project_path,
                              std::string_view src_dir, bool overwrite);

// Copies a folder tree, leaving out links, version-control data, caches and
// build by-products.
Status copy_skill_dir(const std::filesystem::path& source, const std::filesystem::path& target);

// The same into the opened folder `target`: its sub-folders and files are
// made by descriptor as new entries, never through a link.
Status copy_skill_dir(const std::filesystem::path& source, const platform::DirHandle& target);

}  // namespace kovra::skills

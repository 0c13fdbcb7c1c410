// The coding tool's skills: folders holding a SKILL.md, in a global and a
// per-project skills root, switched off by moving them into `.disabled`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/file_ops.hpp"

namespace kovra::skills {

struct SkillFrontMatter {
  std::string description;
  std::optional<std::string> name;
  std::string body;
};

// One listed skill.
struct SkillEntry {
  std::string scope;
  std::string name;
  std::string description;
  bool enabled = true;
  std::string path;  // of SKILL.md
  std::string body;
  std::vector<std::string> assetDirs;

  static constexpr std::string_view json_name = "struct SkillEntry";
  static constexpr auto json_fields() {
    using S = SkillEntry;
    return std::tuple{json::field("scope", &S::scope),       json::field("name", &S::name),
                      json::field("description", &S::description), json::field("enabled", &S::enabled),
                      json::field("path", &S::path),         json::field("body", &S::body),
                      json::field("assetDirs", &S::assetDirs)};
  }
  bool operator==(const SkillEntry&) const = default;
};

inline constexpr std::string_view kDisabledDir = ".disabled";

// ~/.gemini/config/skills, or none without a home folder.
std::optional<std::filesystem::path> global_skills_dir();

// <project>/.agents/skills
std::filesystem::path project_skills_dir(std::string_view project);

// The root that changes happen in. A project must be registered in config.json.
Result<std::filesystem::path> skills_root(std::string_view scope, std::optional<std::string_view> project_path);

// For the project scope, fails as app::check_within does when `path` or a
// folder on its way leads out of the project; global paths pass.
Status check_in_scope(std::string_view scope, std::optional<std::string_view> project_path,
                      const std::filesystem::path& path);

// Renames `from` over `to`, the missing folders on the way to `to` made; for
// the project scope within the project as app::rename_within does. A system
// failure's text starts with `failed`.
Status rename_in_scope(std::string_view scope, std::optional<std::string_view> project_path,
                       const std::filesystem::path& from, const std::filesystem::path& to,
                       std::string_view failed = {});

// Removes `path` with all it holds (links removed, not followed); for the
// project scope within the project as app::remove_within does. Nothing there
// is no error; a system failure's text starts with `failed`.
Status remove_all_in_scope(std::string_view scope, std::optional<std::string_view> project_path,
                           const std::filesystem::path& path, std::string_view failed);

// For the project scope, the folder `folder` made (with the missing folders
// on the way) and opened within the project as app::open_dirs_within does,
// refusals naming `named`; none for the global scope. A system failure's
// text starts with `failed`.
Result<std::optional<platform::DirHandle>> open_dir_in_scope(std::string_view scope,
                                                             std::optional<std::string_view> project_path,
                                                             const std::filesystem::path& folder,
                                                             const std::filesystem::path& named,
                                                             std::string_view failed);

// Kebab-case, 1 to 64 bytes. Callers trim first.
Status validate_name(std::string_view name);

// Never fails. A double-quoted value is read back the way yaml_quote wrote it.
SkillFrontMatter parse_skill_md(std::string_view text);

// The value made safe for one front matter line.
std::string yaml_quote(std::string_view value);

// The SKILL.md text of a skill (name trimmed, description on one line, body
// trimmed); `kept` are further front matter lines, written after description.
std::string compose_skill_md(std::string_view name, std::string_view description, std::string_view body,
                             const std::vector<std::string>& kept = {});

// Sorted names of the sub-folders that hold a skill's assets. Never fails.
std::vector<std::string> list_asset_dirs(const std::filesystem::path& folder);

// Appends the skills found in `root`. Never fails. With a `project`, a
// SKILL.md reached through a link out of it is left out, as a missing one is.
void scan_skill_root(const std::filesystem::path& root, std::string_view scope, bool enabled,
                     std::vector<SkillEntry>& entries, const std::optional<std::filesystem::path>& project = {});

// Global skills, then the project's (no registration check), sorted by scope and name.
std::vector<SkillEntry> list_skills(std::optional<std::string_view> project_path);

// Writes SKILL.md (in `.disabled` when only a disabled copy exists); the file's path.
// With `create` a name taken by an enabled or a disabled copy fails. An
// existing file keeps its other front matter lines, in order.
Result<std::string> save_skill(std::string_view scope, std::optional<std::string_view> project_path,
                               std::string_view name, std::string_view description, std::string_view body,
                               bool create = false);

Status set_skill_enabled(std::string_view scope, std::optional<std::string_view> project_path, std::string_view name,
                         bool enabled);

// Removes the enabled and the disabled copy.
Status delete_skill(std::string_view scope, std::optional<std::string_view> project_path, std::string_view name);

// Path text with invalid bytes replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace kovra::skills

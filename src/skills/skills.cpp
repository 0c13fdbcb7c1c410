/*
 * Lists, writes, switches and deletes skills, each a folder with a SKILL.md under a global or
 * project root. Whether a skill is enabled is stored nowhere but in its place: directly under the
 * root or under `.disabled`. The changing functions trim and validate the name, get the root from
 * skills_root and then act on the two possible folders. The *_in_scope helpers send project
 * changes to the app functions that stay within the project, and global ones to plain file system
 * calls. compose_skill_md and parse_skill_md are a pair, so the quoting in yaml_quote and the
 * reading in front_matter_value must change together.
 */
#include "skills/skills.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/atomic_write.hpp"
#include "app/config.hpp"
#include "app/paths.hpp"
#include "core/json_document.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/dirs.hpp"
#include "platform/fs.hpp"
#include "rules/rule_files.hpp"
#include "rules/yaml_scalar.hpp"
#include "skills/skill_paths.hpp"

namespace kovra::skills {

namespace fs = std::filesystem;
using core::trim_unicode_space;

namespace {

constexpr std::string_view kNameRule =
    "Skill 名称必须为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾";
constexpr std::string_view kPlaceholder = "在此编写技能执行步骤与约束说明。";

bool blank(std::optional<std::string_view> text) { return !text || trim_unicode_space(*text).empty(); }

// `"..."` as yaml_quote writes it: the inner text with \\ and \" undone;
// none when the value is not one such quoted text.
std::optional<std::string> unquote_double(std::string_view v) {
  // The length check keeps a lone quote character from counting as both the opening and the
  // closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  std::string out;
  const std::string_view inner = v.substr(1, v.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '\\') {
      if (i + 1 == inner.size()) return std::nullopt;  // the closing quote is escaped
      char next = inner[++i];
      // Only the two escapes that yaml_quote writes are undone. In "a\nb" the backslash stays,
      // giving four characters and no line break.
      if (next != '\\' && next != '"') out += '\\';
      out += next;
    } else if (c == '"') {
      // A bare quote inside means this is not one quoted text: "a" and "b" is refused here, and
      // front_matter_value then strips just the outer quotes.
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view strip_all(std::string_view v, char c) {
  while (!v.empty() && v.front() == c) v.remove_prefix(1);
  while (!v.empty() && v.back() == c) v.remove_suffix(1);
  return v;
}

// Proper quoting is tried first, because stripping alone would leave the escapes in the value. The
// fallback removes every leading and trailing double quote, then the single ones, so 'demo' reads
// as demo.
std::string front_matter_value(std::string_view raw) {
  std::string_view v = trim_unicode_space(raw);
  if (auto quoted = unquote_double(v)) return *quoted;
  return std::string(strip_all(strip_all(v, '"'), '\''));
}

std::string fs_error(std::string_view prefix, const std::error_code& ec) {
  return fmt::format("{}{}", prefix, system_error_text(ec.value()));
}

}  // namespace

std::string path_text(const fs::path& path) { return core::utf8_lossy(path.string()); }

std::optional<fs::path> global_skills_dir() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".gemini" / "config" / "skills";
}

fs::path project_skills_dir(std::string_view project) { return fs::path(std::string(project)) / ".agents" / "skills"; }

Result<fs::path> skills_root(std::string_view scope, std::optional<std::string_view> project_path) {
  if (scope == "project") {
    if (blank(project_path)) return fail("未选择项目");
    const std::string_view trimmed = trim_unicode_space(*project_path);
    const std::string wanted = app::normalize_path_separators(trimmed);
    const app::Config config = app::load_config();
    bool registered = std::ranges::any_of(
        config.projects, [&](const app::ProjectEntry& p) { return app::normalize_path_separators(p.path) == wanted; });
    if (!registered) return fail("目标项目不在已配置项目列表中，已拒绝");
    // The normalised form serves the comparison alone; the returned root keeps the caller's
    // spelling, trimmed.
    return project_skills_dir(trimmed);
  }
  if (scope == "global") {
    auto dir = global_skills_dir();
    if (!dir) return fail("无法定位用户主目录");
    return *dir;
  }
  return fail(fmt::format("未知作用域: {}", scope));
}

namespace {

// The project whose folder holds the changes of `scope`; none for the global one.
std::optional<std::string> project_of(std::string_view scope, std::optional<std::string_view> project_path) {
  // Anything but a project scope with a path counts as global here, even an unknown scope or a
  // project without a path. Functions that change files therefore call skills_root first, which
  // refuses both.
  if (scope != "project" || blank(project_path)) return std::nullopt;
  return std::string(trim_unicode_space(*project_path));
}

}  // namespace

Status check_in_scope(std::string_view scope, std::optional<std::string_view> project_path, const fs::path& path) {
  const auto project = project_of(scope, project_path);
  return project ? app::check_within(*project, path) : Status{};
}

Status rename_in_scope(std::string_view scope, std::optional<std::string_view> project_path, const fs::path& from,
                       const fs::path& to, std::string_view failed) {
  if (const auto project = project_of(scope, project_path)) return app::rename_within(*project, from, to, failed);
  std::error_code ec;
  // The folder `.disabled` may not exist until the first skill is switched off, so the parent is
  // made before the rename.
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(fs_error(failed, ec));
  if (auto moved = platform::rename_replace(from, to); !moved) return fail(std::string(failed) + moved.error());
  return {};
}

Status remove_all_in_scope(std::string_view scope, std::optional<std::string_view> project_path, const fs::path& path,
                           std::string_view failed) {
  if (const auto project = project_of(scope, project_path)) {
    KOVRA_TRY(app::remove_within(*project, path, true, failed));
    return {};
  }
  std::error_code ec;
  fs::remove_all(path, ec);  // links, this one or inside it, are removed, not followed
  if (ec) return fail(fs_error(failed, ec));
  return {};
}

Result<std::optional<platform::DirHandle>> open_dir_in_scope(std::string_view scope,
                                                             std::optional<std::string_view> project_path,
                                                             const fs::path& folder, const fs::path& named,
                                                             std::string_view failed) {
  const auto project = project_of(scope, project_path);
  // An empty optional is a success: it tells the caller to work by path instead of by descriptor.
  if (!project) return std::optional<platform::DirHandle>{};
  return std::optional<platform::DirHandle>(KOVRA_TRY(app::open_dirs_within(*project, folder, named, failed)));
}

Status validate_name(std::string_view name) {
  // Since just ASCII letters, digits and hyphens pass, a valid name can be joined to a root
  // without leaving it, and cannot equal `.disabled` or a hidden import folder. For example,
  // pdf-tools and a--b pass, while PDF, -a and a name of 65 characters fail.
  bool ok = !name.empty() && name.size() <= 64 && name.front() != '-' && name.back() != '-' &&
            std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (!ok) return fail(std::string(kNameRule));
  return {};
}

SkillFrontMatter parse_skill_md(std::string_view text) {
  // Used when there is no front matter: the whole text becomes the body, with no name and an empty
  // description.
  SkillFrontMatter defaults{.description = {}, .name = std::nullopt, .body = std::string(trim_unicode_space(text))};

  const auto block = rules::split_front_matter(text);
  if (!block) return defaults;

  SkillFrontMatter fm;
  for (std::string_view line : block->lines) {
    // Indented lines belong to a nested value, so a `name:` below some other key is not taken for
    // the skill's own.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    std::string_view t = trim_unicode_space(line);
    // The first colon splits the line, so `description: Note: slow` keeps the value `Note: slow`.
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim_unicode_space(t.substr(0, colon));
    std::string value = front_matter_value(t.substr(colon + 1));
    if (key == "name") {
      // An empty name counts as none, which lets import_dir fall back to the folder's name. When a
      // key is repeated the later line wins, though an empty name does not clear an earlier one.
      if (!value.empty()) fm.name = std::move(value);
    } else if (key == "description") {
      fm.description = std::move(value);
    }
  }
  fm.body = std::string(core::trim_unicode_space_end(block->body));
  return fm;
}

std::string yaml_quote(std::string_view value) {
  std::string_view t = trim_unicode_space(value);
  if (t.empty()) return {};
  // These characters can have a special meaning at the start of a YAML value. Further in, a colon
  // followed by a space, a hash after a space, or any double quote also forces quoting.
  constexpr std::string_view kLeading = "-?:!&*#[]{},|>@`'%";
  // A trailing apostrophe would be stripped on reading, so it is quoted too.
  bool quote = t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos ||
               t.find('"') != std::string_view::npos || kLeading.find(t.front()) != std::string_view::npos ||
               t.back() == '\'';
  if (!quote) return std::string(t);
  // Backslashes are doubled along with the quotes, or unquote_double could not tell an escape from
  // a literal one. `Use: "fast"` becomes `"Use: \"fast\""`, while C:\dir needs no quotes and is
  // written and read back unchanged.
  std::string out = "\"";
  for (char c : t) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  out += '"';
  return out;
}

std::string compose_skill_md(std::string_view name, std::string_view description, std::string_view body,
                             const std::vector<std::string>& kept) {
  const std::string_view n = trim_unicode_space(name);
  std::string d(trim_unicode_space(description));
  // A line break would end the description early, and the rest would be read as further front
  // matter lines.
  std::ranges::replace(d, '\n', ' ');
  std::string head = fmt::format("---\nname: {}\ndescription: {}\n", n, yaml_quote(d));
  for (const std::string& line : kept) head += line + '\n';
  const std::string_view b = trim_unicode_space(body);
  if (b.empty()) return fmt::format("{}---\n\n# {}\n\n{}\n", head, n, kPlaceholder);
  return fmt::format("{}---\n\n{}\n", head, b);
}

std::vector<std::string> list_asset_dirs(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::path& path : platform::list_dir(folder)) {
    std::error_code entry_ec;
    // This follows links, so a link to a folder is listed like a folder.
    if (!fs::is_directory(path, entry_ec) || entry_ec) continue;
    std::string name = path.filename().string();
    if (!core::is_valid_utf8(name) || name.starts_with('.') || name == "__pycache__" || name == "node_modules") continue;
    names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  return names;
}

void scan_skill_root(const fs::path& root, std::string_view scope, bool enabled, std::vector<SkillEntry>& entries,
                     const std::optional<fs::path>& project) {
  for (const fs::path& path : platform::list_dir(root)) {
    std::error_code entry_ec;
    if (!fs::is_directory(path, entry_ec) || entry_ec) continue;
    std::string name = path.filename().string();
    // Skipping hidden names keeps `.disabled` out of the enabled scan, together with the staging
    // and replaced folders of an import.
    if (!core::is_valid_utf8(name) || name.starts_with('.')) continue;
    const fs::path md = path / "SKILL.md";
    if (!fs::exists(md, entry_ec) || fs::is_directory(md, entry_ec)) continue;
    auto text = project ? app::read_text_within(*project, md) : json_document::read_text(md);
    // An unreadable or missing file drops the one skill and the scan goes on.
    if (!text || !*text) continue;
    SkillFrontMatter fm = parse_skill_md(**text);
    // The listed name is the folder's, not the one in the front matter, because saving, switching
    // and deleting find a skill by its folder.
    entries.push_back(SkillEntry{.scope = std::string(scope),
                                 .name = std::move(name),
                                 .description = std::move(fm.description),
                                 .enabled = enabled,
                                 .path = path_text(md),
                                 .body = std::move(fm.body),
                                 .assetDirs = list_asset_dirs(path)});
  }
}

std::vector<SkillEntry> list_skills(std::optional<std::string_view> project_path) {
  std::vector<SkillEntry> entries;
  if (auto global = global_skills_dir()) {
    scan_skill_root(*global, "global", true, entries);
    scan_skill_root(*global / kDisabledDir, "global", false, entries);
  }
  if (!blank(project_path)) {
    const fs::path project(std::string(trim_unicode_space(*project_path)));
    const fs::path root = project_skills_dir(project.native());
    scan_skill_root(root, "project", true, entries, project);
    scan_skill_root(root / kDisabledDir, "project", false, entries, project);
  }
  // "global" sorts before "project" by its letters. The sort is stable, so when both copies of a
  // name exist, the enabled one, scanned first, stays ahead of the disabled one.
  std::ranges::stable_sort(entries, [](const SkillEntry& a, const SkillEntry& b) {
    if (a.scope != b.scope) return a.scope < b.scope;
    return a.name < b.name;
  });
  return entries;
}

Result<std::string> save_skill(std::string_view scope, std::optional<std::string_view> project_path,
                               std::string_view name, std::string_view description, std::string_view body,
                               bool create) {
  const std::string n(trim_unicode_space(name));
  KOVRA_TRY(validate_name(n));
  if (trim_unicode_space(description).empty()) return fail("Skill 描述（description）不能为空");
  const fs::path root = KOVRA_TRY(skills_root(scope, project_path));
  const fs::path enabled_dir = root / n;
  const fs::path disabled_dir = root / kDisabledDir / n;
  if (create && (present(enabled_dir) || present(disabled_dir))) return fail(fmt::format("已存在同名 Skill「{}」", n));
  // Editing a disabled skill leaves it disabled. If both copies exist, or neither does, the
  // enabled folder is written.
  const fs::path target = is_dir(disabled_dir) && !present(enabled_dir) ? disabled_dir : enabled_dir;

  // A project's skill came with the project: its links may not lead out of it.
  const std::optional<std::string> project = project_of(scope, project_path);
  constexpr std::string_view kNoFolder = "创建 Skill 目录失败: ";
  if (project) {
    // A folder already there is left to the write, which names the file.
    if (!is_dir(target)) KOVRA_TRY(app::make_dirs_within(*project, target, kNoFolder));
  } else {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(fs_error(kNoFolder, ec));
  }
  const fs::path md = target / "SKILL.md";
  // The other front matter lines of a readable file stay; one that cannot be
  // read (not UTF-8) is replaced whole, as the listing never shows it, and so
  // is a link out of the project.
  constexpr std::string_view kWritten[] = {"name", "description"};
  const auto old = project ? app::read_text_within(*project, md) : json_document::read_text(md);
  // The old file must be read before the write below replaces it. A line such as `license: MIT` is
  // carried over, while name and description come from the arguments.
  const std::vector<std::string> kept =
      old && *old ? rules::other_front_matter(**old, kWritten) : std::vector<std::string>{};
  const std::string text = compose_skill_md(n, description, body, kept);
  if (project)
    KOVRA_TRY(app::atomic_write_within(*project, md, text));
  else
    KOVRA_TRY(app::atomic_write(md, text));
  return path_text(md);
}

Status set_skill_enabled(std::string_view scope, std::optional<std::string_view> project_path, std::string_view name,
                         bool enabled) {
  const std::string n(trim_unicode_space(name));
  KOVRA_TRY(validate_name(n));
  const fs::path root = KOVRA_TRY(skills_root(scope, project_path));
  const fs::path enabled_dir = root / n;
  const fs::path disabled_dir = root / kDisabledDir / n;
  const fs::path& from = enabled ? disabled_dir : enabled_dir;
  const fs::path& to = enabled ? enabled_dir : disabled_dir;
  // Nothing to move is a success, which covers a skill already in the wanted state and also one
  // that does not exist.
  if (!present(from)) return {};
  // Refused in both directions: through a linked `.disabled` the move would reach a folder
  // elsewhere.
  if (is_link(root / kDisabledDir)) return fail(std::string(rules::kLinkedDisabled));
  // The folders of a project's skills may not lead out of it.
  KOVRA_TRY(check_in_scope(scope, project_path, from));
  KOVRA_TRY(check_in_scope(scope, project_path, to));
  // Checked before the rename, which could otherwise replace the copy already there.
  if (present(to))
    return fail(enabled ? fmt::format("启用目录已存在同名 Skill「{}」", n) : fmt::format("停用目录已存在同名 Skill「{}」", n));
  return rename_in_scope(scope, project_path, from, to);
}

Status delete_skill(std::string_view scope, std::optional<std::string_view> project_path, std::string_view name) {
  const std::string n(trim_unicode_space(name));
  KOVRA_TRY(validate_name(n));
  const fs::path root = KOVRA_TRY(skills_root(scope, project_path));
  const fs::path enabled_dir = root / n;
  const fs::path disabled_dir = root / kDisabledDir / n;
  std::vector<fs::path> removed;
  // The folders are collected first so that all can be checked before the first is removed. If
  // none is found, the delete still succeeds.
  if (is_dir(enabled_dir)) removed.push_back(enabled_dir);
  if (removable_disabled_copy(root / kDisabledDir, disabled_dir)) removed.push_back(disabled_dir);
  // Nothing goes when one of them lies out of the project.
  for (const fs::path& dir : removed) KOVRA_TRY(check_in_scope(scope, project_path, dir));
  // The enabled copy goes first; if removing it fails, the disabled one is left untouched.
  for (const fs::path& dir : removed) KOVRA_TRY(remove_all_in_scope(scope, project_path, dir, "删除失败: "));
  return {};
}

}  // namespace kovra::skills

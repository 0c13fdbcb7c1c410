/*
 * Brings a skill folder from elsewhere on disk into the global or a project's skills root.
 * import_dir takes name and description from the source's SKILL.md, resolves the root and refuses
 * overlapping folders. Then the order matters: copy into a hidden staging folder, move the earlier
 * skill aside, rename the staging folder into place, delete what was replaced. Copying is one
 * recursive template, copy_tree, writing through a small target type: by path for the global
 * scope, by opened folder for a project.
 */
#include "skills/skill_import.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json_document.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "skills/skill_paths.hpp"

namespace kovra::skills {

namespace fs = std::filesystem;
using core::trim_unicode_space;

namespace {

// Matched by exact name at each depth, and for folders alone: a regular file called .git is still
// copied.
constexpr std::array<std::string_view, 6> kSkippedDirs = {".git",        ".venv",         "__pycache__",
                                                          ".mypy_cache", "node_modules", ".pytest_cache"};

std::string error_text(std::string_view prefix, const std::error_code& ec) {
  return fmt::format("{}{}", prefix, system_error_text(ec.value()));
}

// `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  // Running out of `outer` means that all its components matched. With outer /a/b, inner /a/b/c is
  // within, but /a/bc is not, though its text starts the same.
  auto [o, i] = std::ranges::mismatch(outer, inner);
  return o == outer.end();
}

// A hidden name beside the target, unique within this process.
fs::path sibling_name(const fs::path& root, std::string_view name, std::string_view what) {
  // The counter keeps apart two names made in the same millisecond; the leading dot makes
  // scan_skill_root pass the folder over.
  static std::atomic<uint64_t> counter{0};
  return root / fmt::format(".{}.{}-{}-{}", name, what, core::now_ms(), counter.fetch_add(1));
}

std::string last_component(const fs::path& p) {
  // Normalising can leave a trailing slash and so an empty filename: skills/demo/.. becomes
  // skills/, whose parent path then gives skills.
  fs::path clean = p.lexically_normal();
  std::string name = clean.filename().string();
  if (name.empty()) name = clean.parent_path().filename().string();
  if (name == "." || name == "..") return {};
  return name;
}

// A target folder named by its path.
struct PathTarget {
  fs::path dir;

  Result<PathTarget> subdir(const std::string& name) const {
    std::error_code ec;
    fs::create_directories(dir / name, ec);
    if (ec) return fail(error_text("创建目标目录失败: ", ec));
    return PathTarget{dir / name};
  }
  Status copy_file(const fs::path& from, const std::string& name) const {
    std::error_code ec;
    fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("复制文件失败（{}）: {}", name, system_error_text(ec.value())));
    return {};
  }
};

// A target folder opened by descriptor.
struct HandleTarget {
  const platform::DirHandle& dir;

  Result<platform::DirHandle> subdir(const std::string& name) const {
    // An entry that already exists is no failure yet; open_subdir decides whether it can be used.
    if (auto made = dir.make_dir(name); !made && made.error() != EEXIST)
      return fail("创建目标目录失败: " + system_error_text(made.error()));
    auto opened = dir.open_subdir(name);
    if (!opened) return fail("创建目标目录失败: " + system_error_text(opened.error()));
    return std::move(*opened);
  }
  Status copy_file(const fs::path& from, const std::string& name) const {
    if (auto copied = dir.copy_file_new(from, name); !copied)
      return fail(fmt::format("复制文件失败（{}）: {}", name, copied.error()));
    return {};
  }
};

HandleTarget target_of(const platform::DirHandle& dir) {
  return HandleTarget{dir};
}
PathTarget target_of(const PathTarget& dir) {
  return dir;
}

template <class Target>
Status copy_tree(const fs::path& source, const Target& target) {
  std::error_code ec;
  fs::directory_iterator it(source, ec), end;
  if (ec) return fail(error_text("读取源目录失败: ", ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(error_text("遍历目录项失败: ", ec));
    // The status of the entry itself, so that a link is recognised and skipped instead of being
    // followed out of the tree or round in a circle.
    auto st = it->symlink_status(ec);
    if (ec) return fail(error_text("遍历目录项失败: ", ec));
    if (fs::is_symlink(st)) continue;
    const std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name)) continue;
    if (fs::is_directory(st)) {
      if (std::ranges::find(kSkippedDirs, name) != kSkippedDirs.end()) continue;
      // `sub` must stay alive during the recursive call, because a HandleTarget only refers to the
      // opened folder.
      const auto sub = KOVRA_TRY(target.subdir(name));
      KOVRA_TRY(copy_tree(it->path(), target_of(sub)));
      continue;
    }
    if (name == ".DS_Store" || name == "Thumbs.db" || name.ends_with(".pyc")) continue;
    // Pipes, sockets and devices are not files to copy (reading a pipe could block forever).
    if (!fs::is_regular_file(st)) continue;
    KOVRA_TRY(target.copy_file(it->path(), name));
  }
  return {};
}

}  // namespace

Status copy_skill_dir(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(error_text("创建目标目录失败: ", ec));
  return copy_tree(source, PathTarget{target});
}

Status copy_skill_dir(const fs::path& source, const platform::DirHandle& target) {
  return copy_tree(source, HandleTarget{target});
}

Result<SkillEntry> import_dir(std::string_view scope, std::optional<std::string_view> project_path,
                              std::string_view src_dir, bool overwrite) {
  const fs::path src{std::string(trim_unicode_space(src_dir))};
  if (src.empty() || !is_dir(src)) return fail("所选路径不是有效目录");
  const fs::path src_md = src / "SKILL.md";
  {
    std::error_code ec;
    if (!fs::exists(src_md, ec) || fs::is_directory(src_md, ec))
      return fail("所选目录缺少 SKILL.md，请选中 Skill 根目录");
  }
  auto text = json_document::read_text(src_md);
  if (!text) return fail("读取 SKILL.md 失败: " + text.error());
  if (!*text) return fail("读取 SKILL.md 失败: " + system_error_text(ENOENT));
  SkillFrontMatter fm = parse_skill_md(**text);

  std::string name;
  // The front matter name wins over the folder's own. A folder "My Skill" imports if its file says
  // my-skill; without that line validate_name refuses the capitals and the space.
  if (fm.name) {
    name = *fm.name;
  } else if (std::string own = last_component(src); core::is_valid_utf8(own)) {
    name = std::move(own);
  }
  name = std::string(trim_unicode_space(name));
  // This has to come before the name is joined to the root: it lets no slash or dot through, so
  // the paths below stay directly under their parents.
  KOVRA_TRY(validate_name(name));
  if (trim_unicode_space(fm.description).empty()) return fail("SKILL.md 缺少 description 字段");

  const fs::path root = KOVRA_TRY(skills_root(scope, project_path));
  const fs::path enabled_dir = root / name;
  const fs::path disabled_dir = root / kDisabledDir / name;
  // A project's skills root may not lead out of it: the copy is made in it,
  // and the copies it replaces are removed.
  KOVRA_TRY(check_in_scope(scope, project_path, enabled_dir));

  std::error_code ec;
  const fs::path src_canon = fs::canonical(src, ec);
  if (!ec) {
    std::error_code e2;
    if (present(enabled_dir)) {
      fs::path target_canon = fs::canonical(enabled_dir, e2);
      if (!e2 && target_canon == src_canon) return fail("源目录与目标目录相同，无需重复导入");
    }
    // Also when the root does not exist yet: its existing part is resolved
    // and the rest compared as written.
    fs::path root_canon = fs::weakly_canonical(fs::absolute(root, e2), e2);
    // Importing /home/u/.gemini into /home/u/.gemini/config/skills would put the staging folder
    // inside the tree being copied, and the copy would walk into itself.
    if (!e2 && within(root_canon, src_canon)) return fail("不能将父目录导入到其子目录中");
  }

  // A file or a dangling link of that name also counts as taken, as does a disabled copy.
  const bool has_enabled = present(enabled_dir);
  const bool has_disabled = present(disabled_dir);
  if ((has_enabled || has_disabled) && !overwrite) return fail("EXISTS:" + name);

  // Copy beside the target first; nothing earlier is touched until it is complete.
  const fs::path staging = sibling_name(root, name, "import");
  const auto drop_staging = [&] { (void)remove_all_in_scope(scope, project_path, staging, {}); };
  // In a project, the copy goes below folders opened from the project itself.
  const auto copy = [&]() -> Status {
    // An empty result means the global scope, where the copy goes by path and makes the staging
    // folder itself.
    auto opened = KOVRA_TRY(open_dir_in_scope(scope, project_path, staging, enabled_dir, "创建目标目录失败: "));
    return opened ? copy_skill_dir(src, *opened) : copy_skill_dir(src, staging);
  };
  if (auto copied = copy(); !copied) {
    drop_staging();
    return fail(copied.error());
  }

  std::optional<fs::path> backup;
  // The earlier folder is moved, not deleted, so that it can be put back if the next rename fails.
  if (has_enabled && is_dir(enabled_dir)) {
    backup = sibling_name(root, name, "replaced");
    if (auto moved = rename_in_scope(scope, project_path, enabled_dir, *backup, "清理旧 Skill 目录失败: "); !moved) {
      drop_staging();
      return fail(moved.error());
    }
  }
  if (auto moved = rename_in_scope(scope, project_path, staging, enabled_dir, "创建目标目录失败: "); !moved) {
    if (backup) (void)rename_in_scope(scope, project_path, *backup, enabled_dir);
    drop_staging();
    return fail(moved.error());
  }
  // The new skill is already in place here, so a failure reports leftovers and not a lost import.
  if (backup) KOVRA_TRY(remove_all_in_scope(scope, project_path, *backup, "清理旧 Skill 目录失败: "));
  // Without this the skill would be listed twice, once enabled and once disabled.
  if (has_disabled && removable_disabled_copy(root / kDisabledDir, disabled_dir))
    KOVRA_TRY(remove_all_in_scope(scope, project_path, disabled_dir, "清理已停用旧目录失败: "));

  // The asset folders are listed from the copy, so linked folders that copy_tree left out do not
  // appear.
  return SkillEntry{.scope = std::string(scope),
                    .name = name,
                    .description = std::move(fm.description),
                    .enabled = true,
                    .path = path_text(enabled_dir / "SKILL.md"),
                    .body = std::move(fm.body),
                    .assetDirs = list_asset_dirs(enabled_dir)};
}

}  // namespace kovra::skills

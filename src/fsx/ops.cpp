/*
 * Changes the file system for its callers: recycling, copying, moving, creating, renaming and
 * writing text. The operations that take a Root check their paths against it first, then look at
 * what exists, and only then change anything. Copy and move share one set of checks, and a move
 * falls back to the copy code when a plain rename is not possible. Names are looked up before use
 * but not reserved, so the last word lies with the call that creates or renames.
 */
#include "fsx/ops.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/file_ops.hpp"
#include "platform/trash.hpp"

namespace kovra::fsx {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

constexpr std::string_view kTrashPrefix = "Error during a `trash` operation: ";

// A stat that fails for whatever reason counts as nothing there, and so does a link whose target
// is missing.
bool exists_following(const fs::path& p) { return platform::stat_entry(p, true).has_value(); }

std::string ec_text(const std::error_code& ec) { return system_error_text(ec.value()); }

// Does no root check of its own: callers must have confined the path already.
Status trash(std::string_view path) {
  auto done = platform::move_to_trash(fs::path(path));
  if (!done) return fail(fmt::format("{}{}", kTrashPrefix, done.error()));
  return {};
}

// For a folder source: refuses a destination that is the source or lies
// inside it, on the paths as given and on the resolved ones (a link or ".."
// in the destination must not make a copy walk into itself).
bool destination_inside_source(std::string_view src, std::string_view dest_dir) {
  // The comparison of the texts comes first because it needs no file access: "/a/b" as destination
  // for "/a" is refused here.
  if (lies_within(dest_dir, src)) return true;
  // The link itself is looked at, not its target: a source that is a link or a file is never
  // walked, so it cannot contain the destination.
  auto st = platform::stat_entry(fs::path(src), false);
  if (!st || st->kind != EntryKind::kDirectory) return false;
  // Two codes are needed: a successful second call would clear a shared one and hide the failure
  // of the first.
  std::error_code ec1, ec2;
  fs::path s = fs::canonical(fs::path(src), ec1);
  fs::path d = fs::canonical(fs::path(dest_dir), ec2);
  return !ec1 && !ec2 && lies_within(d, s);
}

// The checks that copy and move share, in their order.
Status check_source_and_destination(const Root& root, std::string_view src, std::string_view dest_dir,
                                    std::string_view inside_text) {
  // The root checks come before the first stat, so a path outside the root gets the same refusal
  // whether or not it exists. The source is located as an entry, since a move takes the link
  // itself; the destination by its target, since files are written through it.
  KOVRA_TRY(check_not_disk_root(src));
  KOVRA_TRY(root.check(src, Root::Follow::kEntry));
  KOVRA_TRY(root.check(dest_dir, Root::Follow::kTarget));
  if (!exists_following(fs::path(src))) return fail(fmt::format("源不存在: {}", src));
  auto dest = platform::stat_entry(fs::path(dest_dir), true);
  if (!dest || dest->kind != EntryKind::kDirectory) return fail(fmt::format("目标目录不存在: {}", dest_dir));
  if (destination_inside_source(src, dest_dir)) return fail(std::string(inside_text));
  return {};
}

// make_dir reports an errno value; this turns it into the text a Status carries.
Status make_new_dir(const fs::path& p) {
  auto made = platform::make_dir(p);
  if (!made) return fail(system_error_text(made.error()));
  return {};
}

// Depth first with an explicit stack, so deep trees cannot exhaust ours.
Status copy_tree(const fs::path& src, const fs::path& target, uint64_t& skipped) {
  // Every pair on the stack names a target folder that has already been made, here for the top and
  // below before each push. Files can therefore be copied as soon as a folder is read.
  KOVRA_TRY(make_new_dir(target));
  std::vector<std::pair<fs::path, fs::path>> stack{{src, target}};
  while (!stack.empty()) {
    // Moved out before the pop, which destroys the element.
    auto [from, to] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return fail(ec_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ec_text(ec));
      const fs::path& entry = it->path();
      auto st = platform::stat_entry(entry, false);
      // An entry that cannot be examined is counted and passed over, while a folder that cannot be
      // listed or a file that cannot be copied ends the whole copy.
      if (!st) {
        ++skipped;
        continue;
      }
      const fs::path dest = to / entry.filename();
      switch (st->kind) {
        case EntryKind::kDirectory:
          KOVRA_TRY(make_new_dir(dest));
          stack.emplace_back(entry, dest);
          break;
        case EntryKind::kRegular:
          KOVRA_TRY(platform::copy_file_new(entry, dest));
          break;
        case EntryKind::kSymlink:
        case EntryKind::kOther:
          ++skipped;
          break;
      }
    }
    // A failed increment leaves the iterator at its end, so the loop stops before its own test
    // runs. Without this check a listing cut short would pass for a complete one.
    if (ec) return fail(ec_text(ec));
  }
  return {};
}

}  // namespace

Status delete_to_trash(const Root& root, std::string_view path) {
  KOVRA_TRY(check_not_disk_root(path));
  KOVRA_TRY(root.check(path, Root::Follow::kEntry));
  return trash(path);
}

// Only looks and reserves nothing: the name may be taken before it is used, so callers must create
// it with a call that refuses an existing entry.
fs::path unique_target_name(const fs::path& folder, std::string_view name) {
  fs::path candidate = folder / fs::path(std::string(name));
  if (!exists_following(candidate)) return candidate;
  std::string_view stem = name;
  std::string_view ext;
  // Splits at the last dot unless it comes first: "a.tar.gz" becomes "a.tar (2).gz" and ".profile"
  // becomes ".profile (2)". Folder names are split the same way.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2; n <= 999; ++n) {
    candidate = folder / fs::path(fmt::format("{} ({}){}", stem, n, ext));
    if (!exists_following(candidate)) return candidate;
  }
  // Reached when all 998 numbered names are taken; this name is not looked up.
  return folder / fs::path(fmt::format("{}-{}{}", stem, core::now_ms(), ext));
}

// Checks neither the root nor whether the destination lies inside the source; callers do both
// beforehand.
Result<CopyReport> copy_path(std::string_view src, std::string_view dest_dir) {
  auto name = last_name(src);
  if (!name) return fail("无法获取名称");
  const fs::path target = unique_target_name(fs::path(dest_dir), core::utf8_lossy(*name));
  auto st = platform::stat_entry(fs::path(src), false);
  if (!st) return fail(system_error_text(st.error()));
  // A link given as the source is an error, whereas links found inside a folder are only counted
  // in `skipped`.
  if (st->kind == EntryKind::kSymlink) return fail("不支持复制符号链接");
  CopyReport report;
  if (st->kind == EntryKind::kDirectory)
    KOVRA_TRY(copy_tree(fs::path(src), target, report.skipped));
  else
    KOVRA_TRY(platform::copy_file_new(fs::path(src), target));
  report.path = path_text(target);
  return report;
}

// Passes on the path alone: a folder copy that left out links still succeeds, and the count is
// dropped.
Result<std::string> copy_into(const Root& root, std::string_view src, std::string_view dest_dir) {
  KOVRA_TRY(check_source_and_destination(root, src, dest_dir, "不能复制到自身内部"));
  return KOVRA_TRY(copy_path(src, dest_dir)).path;
}

Result<std::string> move_into(const Root& root, std::string_view src, std::string_view dest_dir) {
  KOVRA_TRY(check_source_and_destination(root, src, dest_dir, "不能移动到自身内部"));
  auto name = last_name(src);
  if (!name) return fail("无法获取名称");
  // Uses the name's raw bytes, so a rename keeps a name that is not UTF-8, while the copy below
  // replaces its invalid bytes.
  const fs::path target = fs::path(dest_dir) / fs::path(*name);
  // With "/b/x.txt" free, "/a/x.txt" is simply renamed; with it taken, the fallback produces "/b/x
  // (2).txt".
  if (!exists_following(target) && platform::rename_no_replace(fs::path(src), target)) return path_text(target);
  // Another volume, a name taken, or a rename refused: copy, then recycle.
  CopyReport copy = KOVRA_TRY(copy_path(src, dest_dir));
  // The source may go only when everything was copied. With two links left out, the copy stays,
  // the source stays, and the caller gets a failure that names both facts.
  if (copy.skipped > 0)
    return fail(fmt::format("已复制到 {}，但有 {} 项无法复制（符号链接或特殊文件），源未删除", copy.path,
                            copy.skipped));
  if (auto recycled = trash(src); !recycled) return fail(fmt::format("已复制到目标，但源删除失败: {}", recycled.error()));
  return copy.path;
}

Status create_entry(const Root& root, std::string_view path, bool is_dir) {
  KOVRA_TRY(root.check(path, Root::Follow::kEntry));
  constexpr std::string_view kExists = "同名文件或文件夹已存在";
  if (exists_following(fs::path(path))) return fail(std::string(kExists));
  // A single relative name has an empty parent and needs no folders made.
  if (auto parent = parent_of(path); parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec) return fail(ec_text(ec));
  }
  auto made = is_dir ? platform::make_dir(fs::path(path)) : platform::create_file_exclusive(fs::path(path));
  // Something may have appeared since the look above; the caller then gets the same text as for an
  // entry found early.
  if (!made) return fail(made.error() == EEXIST ? std::string(kExists) : system_error_text(made.error()));
  return {};
}

Result<std::string> rename_entry(const Root& root, std::string_view path, std::string_view new_name) {
  KOVRA_TRY(check_not_disk_root(path));
  KOVRA_TRY(root.check(path, Root::Follow::kEntry));
  const std::string_view trimmed = core::trim_unicode_space(new_name);
  // The separators are searched for in the untrimmed name, the emptiness in the trimmed one, and
  // the trimmed one is used.
  if (trimmed.empty() || new_name.find_first_of("/\\:") != std::string_view::npos) return fail("名称不合法");
  if (new_name.find('\0') != std::string_view::npos) return fail(system_error_text(EINVAL));
  // The dereference relies on check_not_disk_root, which has already established that there is a
  // parent.
  const fs::path target = *parent_of(path) / fs::path(std::string(trimmed));
  constexpr std::string_view kTaken = "目标名称已存在";
  // This also refuses "." and "..", which pass the character test but name folders that exist.
  if (exists_following(target)) return fail(std::string(kTaken));
  auto renamed = platform::rename_no_replace(fs::path(path), target);
  if (!renamed) return fail(renamed.error() == EEXIST ? std::string(kTaken) : system_error_text(renamed.error()));
  return path_text(target);
}

Result<uint64_t> write_text_checked(const Root& root, std::string_view path, std::string_view content,
                                    uint64_t expected_mtime_ms) {
  KOVRA_TRY(root.check(path, Root::Follow::kTarget));
  // A link is written through: the file it names is replaced, not the link.
  std::error_code ec;
  // Resolving fails for a file that does not exist yet; the path is then used as given and the
  // write creates it.
  fs::path file = fs::canonical(fs::path(path), ec);
  if (ec) file = fs::path(path);
  // Handed to replace_file_locked as a callback instead of being run here.
  auto check = [&]() -> Status {
    auto st = platform::stat_entry(file, true);
    // No file means nothing to lose, so neither the time nor the old bytes are compared.
    if (!st) return {};
    if (st->kind == EntryKind::kDirectory) return fail(system_error_text(EISDIR));
    if (st->kind != EntryKind::kRegular) return fail(std::string(platform::kNotRegularFile));
    // Any difference is a conflict, an older time as well: 1000 expected and 999 found is refused.
    // A zero on either side means the time is unknown and switches the comparison off.
    if (expected_mtime_ms != 0 && st->mtime_ms != 0 && st->mtime_ms != expected_mtime_ms)
      return fail(std::string(kConflict));
    // The rename below would replace a file its owner made read-only.
    const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const platform::DirHandle folder = KOVRA_TRY(platform::DirHandle::open(parent));
    KOVRA_TRY(folder.check_replaceable(file.filename().native()));
    // An editor shows bytes that are not UTF-8 as U+FFFD: its text written
    // over them would lose what they held.
    if (auto held = folder.read_file(file.filename().native()); held && !core::is_valid_utf8(*held))
      return fail(std::string(kNotUtf8));
    return {};
  };
  KOVRA_TRY(platform::replace_file_locked(file, content, check));
  // The new time can serve as the expected time of the caller's next write; it is 0 when it cannot
  // be read.
  return mtime_ms(file);
}

}  // namespace kovra::fsx

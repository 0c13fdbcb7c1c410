/*
 * Takes paths apart as text and decides whether an operation may touch them. The helpers for
 * parent, name and containment all rest on one splitting into components and never look at the
 * disk. Root adds the disk: it resolves links first and then applies the textual containment test
 * to the result.
 */
#include "fsx/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/file_ops.hpp"

namespace kovra::fsx {

namespace fs = std::filesystem;

// "/a//b/./c/" gives the absolute names a, b, c; "./a" keeps its leading "." and gives ".", "a".
// The empty path gives no names.
Components components_of(std::string_view path) {
  Components c;
  c.absolute = path.starts_with('/');
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(i, end - i);
    if (!name.empty() && !(name == "." && (c.absolute || !c.names.empty()))) c.names.emplace_back(name);
    i = end + 1;
  }
  return c;
}

namespace {

// With a count of 0 this yields "/" for an absolute path and "" for a relative one, the difference
// check_not_disk_root relies on.
std::string joined(const Components& c, std::size_t count) {
  std::string out = c.absolute ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += c.names[i];
  }
  return out;
}

}  // namespace

// Works on the text, so ".." is not resolved: the parent of "/a/.." is "/a".
std::optional<fs::path> parent_of(std::string_view path) {
  Components c = components_of(path);
  if (c.names.empty()) return std::nullopt;
  return fs::path(joined(c, c.names.size() - 1));
}

std::optional<std::string> last_name(std::string_view path) {
  Components c = components_of(path);
  if (c.names.empty()) return std::nullopt;
  const std::string& last = c.names.back();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

Status check_not_disk_root(std::string_view path) {
  auto parent = parent_of(path);
  // "/" has no parent and "a" an empty one, so both are refused; "/a" passes because its parent is
  // "/".
  if (!parent || parent->empty()) return fail(std::string(kDiskRoot));
  return {};
}

bool lies_within(std::string_view inner, std::string_view outer) {
  Components i = components_of(inner);
  Components o = components_of(outer);
  // Whole names are compared, so "/a/bc" is not inside "/a/b". An absolute and a relative path
  // never contain each other.
  if (i.absolute != o.absolute || o.names.size() > i.names.size()) return false;
  for (std::size_t k = 0; k < o.names.size(); ++k)
    if (i.names[k] != o.names[k]) return false;
  return true;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  return lies_within(std::string_view(inner.native()), std::string_view(outer.native()));
}

std::string path_text(const fs::path& path) { return core::utf8_lossy(path.native()); }

uint64_t mtime_ms(const fs::path& path) {
  auto st = platform::stat_entry(path, true);
  return st ? st->mtime_ms : 0;
}

Result<Root> Root::folder(const fs::path& folder) {
  std::error_code ec;
  // Stored in canonical form, since check compares it name by name with resolved paths.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(system_error_text(ec.value()));
  auto st = platform::stat_entry(canonical, false);
  if (!st || st->kind != platform::EntryKind::kDirectory) return fail("工作目录不可用");
  Root root;
  root.folders_.push_back(std::move(canonical));
  return root;
}

Root Root::any_of(const std::vector<Root>& roots) {
  Root all;
  for (const Root& root : roots) all.folders_.insert(all.folders_.end(), root.folders_.begin(), root.folders_.end());
  return all;
}

Status Root::check(std::string_view path, Follow follow) const {
  // The system would see the path cut at the NUL: a different file.
  if (path.find('\0') != std::string_view::npos) return fail(system_error_text(EINVAL));
  // An empty list is how any() is represented, so only the NUL test above applies to it.
  if (folders_.empty()) return {};
  std::error_code ec;
  fs::path given = fs::absolute(fs::path(path), ec);
  if (ec) return fail(outside_root_text(path));
  // "a/" and "a/." name what a points to, as the system reads them.
  if (path.ends_with('/') || path.ends_with("/.")) follow = Follow::kTarget;
  fs::path located;
  // With the root "/p" and a link "/p/l" to "/etc", kTarget yields "/etc" and is refused, while
  // kEntry yields "/p/l" and passes.
  if (follow == Follow::kTarget) located = fs::canonical(given, ec);
  // Also taken when the target could not be resolved, as for a file yet to be created. Its folder
  // is resolved and the last name is added back unresolved.
  if (follow == Follow::kEntry || ec) {
    ec.clear();
    auto name = last_name(given.native());
    auto parent = parent_of(given.native());
    if (name && parent)
      located = fs::weakly_canonical(*parent, ec) / *name;
    else
      located = fs::weakly_canonical(given, ec);
  }
  if (ec || std::ranges::none_of(folders_, [&](const fs::path& folder) { return lies_within(located, folder); }))
    return fail(outside_root_text(path));
  return {};
}

std::string outside_root_text(std::string_view path) { return fmt::format("路径超出允许的目录: {}", path); }

}  // namespace kovra::fsx

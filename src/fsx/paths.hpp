// Path rules shared by the file operations: components, the disk-root rule,
// containment, the folder an operation is confined to, and times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kovra::fsx {

inline constexpr std::string_view kDiskRoot = "不允许对磁盘根目录执行此操作";

// A path split into components: a root separator of its own, then the
// names ("." inside the path and repeated or trailing separators make none;
// a leading "." stays, as does "..").
struct Components {
  bool absolute = false;
  std::vector<std::string> names;
};
Components components_of(std::string_view path);

// The parent by components; none for the root and the empty path, the empty
// path for one relative component.
std::optional<std::filesystem::path> parent_of(std::string_view path);

// The last component when it is a name (not "." or ".."), else none.
std::optional<std::string> last_name(std::string_view path);

// The disk-root rule: fails with kDiskRoot unless `path` has a non-empty parent.
Status check_not_disk_root(std::string_view path);

// `inner` equals `outer` or lies below it, compared component by component.
bool lies_within(std::string_view inner, std::string_view outer);
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Last modification in ms since 1970 (following links); 0 when unreadable.
uint64_t mtime_ms(const std::filesystem::path& path);

// The folder an operation may touch. `any()` leaves paths unchecked (the
// desktop front end works on whatever the user picked); a root confines every
// path an operation reads or changes to lie inside that folder, compared on
// canonical paths (the phone, limited to registered projects).
class Root {
 public:
  static Root any() { return Root(); }
  // Fails with the system error text when `folder` cannot be canonicalised,
  // and with "工作目录不可用" when it is not a folder.
  static Result<Root> folder(const std::filesystem::path& folder);
  // The folders of all of `roots` (of which none is `any`): a path passes
  // when it lies inside one of them.
  static Root any_of(const std::vector<Root>& roots);

  // The folder of a root of one folder.
  std::optional<std::filesystem::path> path() const {
    return folders_.size() == 1 ? std::optional(folders_.front()) : std::nullopt;
  }

  // How `check` locates a path that is a link: the link itself (an entry to
  // delete, rename or move) or what it points to (a file to read or write, a
  // folder to write into). A path that ends in "/" or "/." is located by
  // what it points to either way, as the system resolves it.
  enum class Follow : uint8_t { kEntry, kTarget };

  // Succeeds when there is no root, or the path lies inside it. A path that
  // does not exist is located by its deepest existing ancestor. A path with a
  // NUL byte is always refused (the system error text of EINVAL).
  Status check(std::string_view path, Follow follow) const;

 private:
  Root() = default;
  std::vector<std::filesystem::path> folders_;  // none: any path
};

// The refusal of a path outside the root.
std::string outside_root_text(std::string_view path);

}  // namespace kovra::fsx

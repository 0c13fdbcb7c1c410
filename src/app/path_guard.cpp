#include "app/path_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/sys_error.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

namespace {

constexpr char kFormatUnknown[] = "工作目录格式无法确认";
constexpr char kOutside[] = "路径在工作目录外";
constexpr char kNothingLeft[] = "请指定工作目录中的文件或子目录";
constexpr char kJump[] = "路径包含跳转或无效前缀";
constexpr char kAlias[] = "路径包含 Windows 别名或数据流";
constexpr char kGitMeta[] = "路径指向 Git 元数据";
constexpr char kLinkOrNonDir[] = "路径经过链接或无效目录";

enum class Kind { prefix, root, current, parent, name };

struct Component {
  Kind kind;
  std::string text;
};

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The Linux form used to compare an absolute path with the root: "/"-separated
// names, empty and "." names dropped, a leading "/" as a component of its own.
std::vector<std::string> linux_components(std::string_view text) {
  std::vector<std::string> out;
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    const std::string_view name = text.substr(i, end - i);
    if (!name.empty() && name != ".") out.emplace_back(name);
    i = end + 1;
  }
  return out;
}

// Components of a relative path. "\" separates like "/", so that "..\x" is a
// parent step and not a name. At the start of a path a drive ("C:"), a leading
// separator and a leading "." are kept as components (all refused later); "."
// elsewhere and empty names are dropped.
std::vector<Component> relative_components(std::string_view text, bool at_start) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (at_start) {
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
      out.push_back({Kind::prefix, std::string(text.substr(0, 2))});
      i = 2;
    }
    if (i < text.size() && is_separator(text[i])) out.push_back({Kind::root, std::string(1, text[i])});
  }
  while (i <= text.size()) {
    std::size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view name = text.substr(i, end - i);
    if (name == ".") {
      if (at_start && out.empty()) out.push_back({Kind::current, "."});
    } else if (name == "..") {
      out.push_back({Kind::parent, ".."});
    } else if (!name.empty()) {
      out.push_back({Kind::name, std::string(name)});
    }
    i = end + 1;
  }
  return out;
}

bool equals_git_ignoring_case(std::string_view name) {
  if (name.size() != 4 || name[0] != '.') return false;
  std::string lower(name.substr(1));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "git";
}

// Leading components of `inner` equal all of `outer`'s (both canonical).
bool lies_under(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_end] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)inner_end;
  return outer_end == outer.end();
}

// Step 1: the names of `path` relative to `root`.
Result<std::vector<Component>> relative_to_root(const fs::path& root, const fs::path& path) {
  const std::string& text = path.native();
  if (!text.starts_with('/')) return relative_components(text, true);

  // Linux has no "\\?\" form that would allow a second comparison.
  const auto root_parts = linux_components(root.native());
  const auto path_parts = linux_components(text);
  if (path_parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin())) {
    return fail(kFormatUnknown);
  }
  std::string rest;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += path_parts[i];
  }
  return relative_components(rest, false);
}

Status check_name(const Component& part) {
  if (part.kind != Kind::name) return fail(kJump);
  const std::string& name = part.text;
  if (name.find(':') != std::string::npos || name.back() == ' ' || name.back() == '.') {
    return fail(kAlias);
  }
  if (equals_git_ignoring_case(name)) return fail(kGitMeta);
  return {};
}

}  // namespace

Result<fs::path> workdir_path_guard(const fs::path& root, const fs::path& path) {
  const auto parts = KOVRA_TRY(relative_to_root(root, path));

  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(system_error_text(ec.value()));

  if (parts.empty()) return fail(kNothingLeft);
  fs::path current = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    KOVRA_TRY(check_name(parts[i]));
    current /= parts[i].text;

    const fs::file_status status = fs::symlink_status(current, ec);
    if (ec) {
      if (ec.value() == ENOENT) continue;  // not there yet: allowed
      return fail(system_error_text(ec.value()));
    }
    if (fs::is_symlink(status)) return fail(kLinkOrNonDir);
    const bool last = i + 1 == parts.size();
    if (!last && !fs::is_directory(status)) return fail(kLinkOrNonDir);

    const fs::path resolved = fs::canonical(current, ec);
    if (ec) return fail(system_error_text(ec.value()));
    if (!lies_under(resolved, canonical_root)) return fail(kOutside);
  }
  return current;
}

}  // namespace kovra::app

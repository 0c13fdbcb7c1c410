#include "local_links.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "app/app_state.hpp"
#include "core/ascii.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "fsx/paths.hpp"
#include "git/roots.hpp"
#include "git/runner.hpp"
#include "platform/desktop.hpp"
#include "platform/detached.hpp"
#include "platform/dirs.hpp"
#include "platform/file_manager.hpp"
#include "platform/file_ops.hpp"

namespace kovra::local_links {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

constexpr std::array<std::string_view, 22> kRiskyExtensions{
    "app", "dmg", "pkg", "msi", "exe", "bat", "cmd", "com", "scr", "lnk", "url",
    "apk", "jar", "ps1", "vbs", "hta", "mpkg", "scpt", "desktop", "command", "appimage", "workflow"};

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && core::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

bool within(const fs::path& inner, const fs::path& outer) { return fsx::lies_within(inner, outer); }

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

struct FileUrl {
  std::string host;                   // decoded, lower case; "localhost" as ""
  std::vector<std::string> segments;  // the path, still percent-encoded
  std::optional<std::string> fragment;
};

bool is_single_dot(std::string_view s) { return s == "." || core::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = core::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The parts of a file: URL that the WHATWG URL Standard's parser keeps: the
// host, the path with "." and ".." segments resolved, and the fragment.
Result<FileUrl> parse_file_url(std::string_view target) {
  std::string rest(target.substr(5));  // after "file:"
  FileUrl url;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    url.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto query = rest.find('?'); query != std::string::npos) rest.resize(query);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string_view path = rest;
  if (path.starts_with("//")) {
    path.remove_prefix(2);
    const std::size_t end = path.find('/');
    std::string_view host = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
    const bool drive = host.size() == 2 && ((host[0] | 0x20) >= 'a' && (host[0] | 0x20) <= 'z') &&
                       (host[1] == ':' || host[1] == '|');
    if (drive) {
      url.segments.emplace_back(host);
    } else {
      std::string decoded = core::percent_decode_lenient(host);
      if (!core::is_valid_utf8(decoded)) return fail("本地文件链接格式无效");
      if (decoded.starts_with('[')) {
        if (!decoded.ends_with(']') || decoded.size() < 3) return fail("本地文件链接格式无效");
      } else {
        for (char c : decoded) {
          const auto b = static_cast<unsigned char>(c);
          if (b <= 0x20 || b == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return fail("本地文件链接格式无效");
        }
      }
      url.host = core::ascii_lower(decoded);
      if (url.host == "localhost") url.host.clear();
    }
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    const bool last = end == path.size();
    i = end + 1;
    if (is_double_dot(seg)) {
      if (!url.segments.empty()) url.segments.pop_back();
      if (last) url.segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) url.segments.emplace_back();
    } else {
      url.segments.emplace_back(seg);
    }
  }
  return url;
}

// The standard conversion of a file: URL to a local path.
Result<std::string> file_url_to_path(const FileUrl& url) {
  std::string path;
  for (const std::string& seg : url.segments) {
    std::string decoded = core::percent_decode_lenient(seg);
    if (decoded.find('\0') != std::string::npos) return fail("无法解析本地文件路径");
    path += '/';
    path += decoded;
  }
  if (path.empty()) path = "/";
  return path;
}

// A folder that is no link, in a parent folder that is no link.
bool is_plain_dir(const fs::path& path) {
  auto parent = fsx::parent_of(path.native());
  if (!parent || parent->empty()) return false;
  auto st = platform::stat_entry(path, false);
  auto pst = platform::stat_entry(*parent, false);
  return st && st->kind == EntryKind::kDirectory && pst && pst->kind == EntryKind::kDirectory;
}

// The canonical regular file (no link) that `relative` names inside `folder`.
std::optional<fs::path> resolve_safe_path(const fs::path& folder, std::string_view relative) {
  if (!is_plain_dir(folder)) return std::nullopt;
  if (relative.starts_with("scratch/")) {
    auto scratch = platform::stat_entry(folder / "scratch", false);
    if (!scratch || scratch->kind != EntryKind::kDirectory) return std::nullopt;
  }
  const fs::path file = folder / fs::path(std::string(relative));
  auto st = platform::stat_entry(file, false);
  if (!st || st->kind != EntryKind::kRegular) return std::nullopt;
  auto real_folder = canonical_of(folder);
  auto real_file = canonical_of(file);
  if (!real_folder || !real_file || !within(*real_file, *real_folder)) return std::nullopt;
  return real_file;
}

// The path of `inner` below `outer`, "/"-separated.
std::string relative_text(const fs::path& inner, const fs::path& outer) {
  const auto i = fsx::components_of(inner.native());
  const auto o = fsx::components_of(outer.native());
  std::string out;
  for (std::size_t k = o.names.size(); k < i.names.size(); ++k) {
    if (!out.empty()) out += '/';
    out += i.names[k];
  }
  return out;
}

bool valid_session_id(std::string_view id) {
  if (id != core::trim_unicode_space(id) || id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<std::string> extension_of(std::string_view path) {
  auto c = fsx::components_of(path);
  if (c.names.empty() || c.names.back() == "..") return std::nullopt;
  const std::string& name = c.names.back();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || !core::is_valid_utf8(ext)) return std::nullopt;
  return core::ascii_lower(ext);
}

}  // namespace

std::string_view action_word(LinkTargetKind kind) {
  switch (kind) {
    case LinkTargetKind::File:
      return "只读预览文件";
    case LinkTargetKind::Directory:
      return "打开目录";
    case LinkTargetKind::RevealOnly:
      return "在文件管理器中定位";
  }
  return {};
}

Status check_link_path(std::string_view path) {
  if (!core::is_valid_utf8(path)) return fail("文件路径不是 UTF-8");
  if (core::has_control_character(path)) return fail("只支持本机文件路径");
  const bool extended_drive = path.size() >= 6 && path.starts_with("\\\\?\\") && path[5] == ':';
  if (path.size() >= 2 && (path.starts_with("//") || path.starts_with("\\\\")) && !extended_drive)
    return fail("只支持本机文件路径");
  return {};
}

std::optional<LineRange> parse_line_fragment(std::string_view fragment) {
  if (!fragment.starts_with('L')) return std::nullopt;
  fragment.remove_prefix(1);
  std::string_view start_text = fragment;
  std::string_view end_text = fragment;
  if (auto dash = fragment.find('-'); dash != std::string_view::npos) {
    start_text = fragment.substr(0, dash);
    end_text = fragment.substr(dash + 1);
    if (end_text.starts_with('L')) end_text.remove_prefix(1);
    if (end_text.empty()) return std::nullopt;
  }
  auto start = parse_u32(start_text);
  auto end = parse_u32(end_text);
  if (!start || !end || *start < 1 || *start > *end) return std::nullopt;
  return LineRange{*start, *end};
}

Result<LinkTargetKind> classify_target(const fs::path& path) {
  if (auto ext = extension_of(path.native());
      ext && std::find(kRiskyExtensions.begin(), kRiskyExtensions.end(), *ext) != kRiskyExtensions.end())
    return LinkTargetKind::RevealOnly;
  auto st = platform::stat_entry(path, true);
  if (st && st->kind == EntryKind::kDirectory) return LinkTargetKind::Directory;
  if (st && st->kind == EntryKind::kRegular) return LinkTargetKind::File;
  return fail("链接目标不是普通文件或目录");
}

Status reveal_in_file_manager(std::string_view path, std::string_view opener) {
  if (!platform::stat_entry(fs::path(path), true)) return fail(fmt::format("路径不存在: {}", path));
  auto shown = platform::show_in_file_manager(fs::path(path), opener);
  if (!shown) return fail(fmt::format("打开所在目录失败: {}", shown.error()));
  return {};
}

std::vector<fs::path> worktree_list(std::string_view git_output) {
  std::vector<fs::path> out;
  std::size_t i = 0;
  while (i < git_output.size()) {
    std::size_t end = git_output.find('\0', i);
    if (end == std::string_view::npos) end = git_output.size();
    std::string_view item = git_output.substr(i, end - i);
    i = end + 1;
    if (!item.starts_with("worktree ")) continue;
    std::string_view path = item.substr(9);
    if (!core::is_valid_utf8(path) || !check_link_path(path) || !path.starts_with('/')) continue;
    auto st = platform::stat_entry(fs::path(path), false);
    if (!st || st->kind != EntryKind::kDirectory) continue;
    auto real = canonical_of(fs::path(path));
    if (!real || !platform::stat_entry(*real / ".git", false)) continue;
    out.push_back(std::move(*real));
  }
  return out;
}

std::vector<fs::path> project_worktree_roots(const fs::path& canonical_project) {
  auto top = git::show_toplevel(canonical_project);
  if (!top || *top != canonical_project) return {};
  auto listed = git::run_git_in(canonical_project, {"worktree", "list", "--porcelain", "-z"});
  if (!listed) return {};
  return worktree_list(*listed);
}

bool in_trusted_dir(const fs::path& target, const std::vector<std::string>& trusted) {
  for (const std::string& entry : trusted) {
    if (!entry.starts_with('/')) continue;
    auto parent = fsx::parent_of(entry);
    if (!parent || parent->empty()) continue;
    if (!within(target, fs::path(entry))) continue;
    auto real = canonical_of(fs::path(entry));
    if (real && real->native() == entry) return true;
  }
  return false;
}

std::vector<fs::path> brain_roots() {
  auto home = platform::home_dir();
  if (!home) return {};
  return {*home / ".gemini" / "antigravity-cli" / "brain", *home / ".gemini" / "antigravity" / "brain"};
}

bool in_conversation_folder(const fs::path& target, std::string_view session_id, std::string_view project_path,
                            std::string_view root, bool merge_app_sessions, const ProjectSessions& sessions,
                            const std::vector<fs::path>& roots) {
  if (!valid_session_id(session_id) || !sessions) return false;
  const std::string id(session_id);
  for (uint32_t k = 0; k < roots.size(); ++k) {
    const fs::path folder = roots[k] / id;
    if (!is_plain_dir(folder)) continue;
    auto real = canonical_of(folder);
    if (!real || !within(target, *real)) continue;
    auto safe = resolve_safe_path(folder, relative_text(target, *real));
    if (!safe || *safe != target) continue;
    auto listed = [&](std::string_view project) {
      auto pairs = sessions(std::string(project), merge_app_sessions);
      return std::find(pairs.begin(), pairs.end(), std::pair<std::string, uint32_t>(id, k)) != pairs.end();
    };
    if (listed(project_path) || (root != project_path && listed(root))) return true;
  }
  return false;
}

bool confirm_open(platform::DesktopHost* desktop, const std::string& canonical_text, LinkTargetKind kind,
                  std::string_view window) {
  if (desktop == nullptr) return false;
  platform::MessageDialogOptions options;
  options.title = "打开本地链接";
  options.text = fmt::format("该路径位于受信任目录之外。\n\n{}\n\n仅本次允许{}？", canonical_text, action_word(kind));
  options.accept_label = "仅此一次";
  options.cancel_label = "取消";
  return desktop->confirm_dialog(window, options);
}

Status verify_unchanged(const fs::path& canonical_path) {
  auto again = canonical_of(canonical_path);
  if (!again || *again != canonical_path) return fail("目标路径已经变化，请重新打开");
  return {};
}

Result<std::optional<TerminalLinkTarget>> resolve_terminal_link(app::AppState& state, const LinkServices& services,
                                                                std::string_view project_path,
                                                                std::string_view root, std::string_view session_id,
                                                                std::string_view target) {
  // 1. The source project, and copies of what the rest needs.
  struct Copied {
    bool registered = false;
    std::vector<std::string> trusted;
    bool merge = false;
  };
  const Copied copied = state.with_config([&](app::Config& c) {
    Copied out;
    out.registered = std::any_of(c.projects.begin(), c.projects.end(),
                                 [&](const app::ProjectEntry& p) { return p.path == project_path; });
    if (out.registered) {
      out.trusted = c.trustedLinkDirs;
      out.merge = c.settings.mergeAppSessions;
    }
    return out;
  });
  if (!copied.registered) return fail("来源项目未登记或已移除");

  // 2. and 3. The canonical project and root; the root must belong to the project.
  const fs::path project = KOVRA_TRY(git::canonical_work_dir(fs::path(project_path)));
  const fs::path real_root = KOVRA_TRY(git::canonical_work_dir(fs::path(root)));
  std::optional<std::vector<fs::path>> worktrees;
  auto worktree_roots = [&]() -> const std::vector<fs::path>& {
    if (!worktrees) worktrees = project_worktree_roots(project);
    return *worktrees;
  };
  if (!within(real_root, project)) {
    const auto& list = worktree_roots();
    if (std::find(list.begin(), list.end(), real_root) == list.end()) return fail("当前工作树与来源项目不匹配");
  }

  // 4. to 7. The link's path and line range.
  if (target.empty() || core::has_control_character(target)) return fail("本地链接格式无效");
  std::string path_text;
  std::optional<LineRange> lines;
  if (starts_with_ascii_ci(target, "file:")) {
    const FileUrl url = KOVRA_TRY(parse_file_url(target));
    if (!url.host.empty() || (url.segments.size() > 1 && url.segments.front().empty()))
      return fail("只支持本机文件链接");
    path_text = KOVRA_TRY(file_url_to_path(url));
    if (url.fragment) lines = parse_line_fragment(*url.fragment);
  } else if (target.find("://") != std::string_view::npos) {
    return fail("不支持此链接协议");
  } else {
    path_text = std::string(target);
    if (auto hash = target.find('#'); hash != std::string_view::npos) {
      if (auto range = parse_line_fragment(target.substr(hash + 1))) {
        lines = range;
        path_text = std::string(target.substr(0, hash));
      }
    }
    KOVRA_TRY(check_link_path(path_text));
    path_text = (real_root / fs::path(path_text)).native();
  }

  // 8. The canonical target.
  KOVRA_TRY(check_link_path(path_text));
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(path_text), ec);
  if (ec) return fail(fmt::format("无法找到链接目标：{}", system_error_text(ec.value())));
  if (!core::is_valid_utf8(real.native())) return fail("文件路径不是 UTF-8");
  KOVRA_TRY(check_link_path(real.native()));

  // 9. Trusted when inside one of the trusted folders, tested in this order.
  const bool inside = within(real, project) || within(real, real_root) || in_trusted_dir(real, copied.trusted) ||
                      in_conversation_folder(real, session_id, project_path, root, copied.merge,
                                             services.project_sessions, services.conversation_roots) ||
                      std::any_of(worktree_roots().begin(), worktree_roots().end(),
                                  [&](const fs::path& w) { return within(real, w); });

  // 10. to 12. Classify, ask, re-check.
  const LinkTargetKind kind = KOVRA_TRY(classify_target(real));
  if (!inside && !confirm_open(services.desktop, real.native(), kind, services.window)) return std::optional<TerminalLinkTarget>{};
  KOVRA_TRY(verify_unchanged(real));

  // 13. Act by kind.
  switch (kind) {
    case LinkTargetKind::RevealOnly:
      KOVRA_TRY(reveal_in_file_manager(real.native(), services.opener));
      return std::optional<TerminalLinkTarget>{};
    case LinkTargetKind::Directory: {
      platform::SpawnOptions options;
      options.program = services.opener;
      options.args = {real.native()};
      options.stdout_mode = platform::Stdio::kNull;
      options.stderr_mode = platform::Stdio::kNull;
      if (auto started = platform::start_detached(std::move(options)); !started)
        return fail(fmt::format("打开目录失败：{}", started.error()));
      return std::optional<TerminalLinkTarget>{};
    }
    case LinkTargetKind::File:
      break;
  }
  TerminalLinkTarget out;
  out.path = real.native();
  if (lines) {
    out.startLine = lines->start;
    out.endLine = lines->end;
  }
  out.readOnly = !inside;
  return std::optional<TerminalLinkTarget>(std::move(out));
}

Status open_link_editor(std::string_view path, std::string_view editor, std::optional<uint32_t> line) {
  KOVRA_TRY(check_link_path(path));
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) return fail(system_error_text(ec.value()));
  KOVRA_TRY(check_link_path(real.native()));
  if (KOVRA_TRY(classify_target(real)) != LinkTargetKind::File) return fail("只能用编辑器打开普通文件");
  std::string_view name;
  if (editor == "code")
    name = "Visual Studio Code";
  else if (editor == "cursor")
    name = "Cursor";
  else
    return fail("未知编辑器");
  const uint32_t at = std::max<uint32_t>(line.value_or(1), 1);
  platform::SpawnOptions options;
  options.program = std::string(editor);
  options.args = {"--goto", fmt::format("{}:{}:1", real.native(), at)};
  options.stdin_mode = platform::Stdio::kInherit;
  options.stdout_mode = platform::Stdio::kInherit;
  options.stderr_mode = platform::Stdio::kInherit;
  if (auto started = platform::start_detached(std::move(options)); !started)
    return fail(fmt::format("无法启动 {}，请检查是否已安装：{}", name, started.error()));
  return {};
}

}  // namespace kovra::local_links

// Links to local files in terminal output: which path a link names, whether
// it lies in a folder the user trusts, and what opening it does (a preview,
// a folder window, or only showing it selected in the file manager). Also the
// external editor launch and the reveal that the file preview offers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::platform {
class DesktopHost;
}

namespace kovra::app {
class AppState;
}

namespace kovra::local_links {

enum class LinkTargetKind : uint8_t {
  File,        // a regular file: previewed
  Directory,   // a folder: opened in the file manager
  RevealOnly,  // a name that could run or install something: only shown selected
};

// The words of the confirmation dialog for a kind.
std::string_view action_word(LinkTargetKind kind);

// Lines `start` to `end`, 1 <= start <= end.
struct LineRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const LineRange&) const = default;
};

// The reply of open_terminal_link for a file to preview.
struct TerminalLinkTarget {
  std::string path;
  std::optional<uint32_t> startLine;
  std::optional<uint32_t> endLine;
  bool readOnly = false;

  static constexpr std::string_view json_name = "struct TerminalLinkTarget";
  static constexpr auto json_fields() {
    using T = TerminalLinkTarget;
    return std::tuple{json::field("path", &T::path), json::field("startLine", &T::startLine),
                      json::field("endLine", &T::endLine), json::field("readOnly", &T::readOnly)};
  }
  bool operator==(const TerminalLinkTarget&) const = default;
};

// A local path text: UTF-8, no control characters, no network or device
// path ("//", "\\" prefixes; an extended-length drive path passes).
Status check_link_path(std::string_view path);

// "L12", "L12-20", "L12-L20" (the text after "#"); none when invalid.
std::optional<LineRange> parse_line_fragment(std::string_view fragment);

// A risky extension (compared ASCII lower-cased) gives RevealOnly whatever
// the path is; else a folder or a regular file; anything else fails.
Result<LinkTargetKind> classify_target(const std::filesystem::path& path);

// Shows the existing path selected in the file manager (the parent folder is
// opened with `opener` when no file manager answers on the session bus).
Status reveal_in_file_manager(std::string_view path, std::string_view opener = "xdg-open");

// The canonical folders named by `git worktree list --porcelain -z` output
// that are real folders holding a `.git` entry, in output order.
std::vector<std::filesystem::path> worktree_list(std::string_view git_output);

// The canonical worktree folders of a project that is the top folder of its
// working tree (the project itself among them); empty on every problem.
std::vector<std::filesystem::path> project_worktree_roots(const std::filesystem::path& canonical_project);

// Whether the canonical target lies in an entry of the trusted list that is
// absolute, not a root, and still its own canonical form.
bool in_trusted_dir(const std::filesystem::path& target, const std::vector<std::string>& trusted);

// The conversations that the coding tool records for a project folder, as
// (conversation id, data-root index) pairs.
using ProjectSessions =
    std::function<std::vector<std::pair<std::string, uint32_t>>(const std::string& project, bool merge_app_sessions)>;

// The coding tool's conversation roots: ~/.gemini/antigravity-cli/brain
// (index 0), ~/.gemini/antigravity/brain (index 1); empty without a home.
std::vector<std::filesystem::path> brain_roots();

// Whether the canonical target is a file in the conversation folder of
// `session_id` and that conversation belongs to the project (or the root).
bool in_conversation_folder(const std::filesystem::path& target, std::string_view session_id,
                            std::string_view project_path, std::string_view root, bool merge_app_sessions,
                            const ProjectSessions& sessions,
                            const std::vector<std::filesystem::path>& roots = brain_roots());

// The blocking dialog that allows opening an untrusted path once.
bool confirm_open(platform::DesktopHost* desktop, const std::string& canonical, LinkTargetKind kind,
                  std::string_view window = "main");

// Fails unless `canonical` still canonicalises to itself.
Status verify_unchanged(const std::filesystem::path& canonical);

// What resolve_terminal_link reaches outside for.
struct LinkServices {
  platform::DesktopHost* desktop = nullptr;  // the confirmation dialog; none never allows
  std::string window = "main";               // its parent window
  std::string opener = "xdg-open";           // opens folders; reveal's fallback
  ProjectSessions project_sessions;          // none: no conversation folder counts
  std::vector<std::filesystem::path> conversation_roots = brain_roots();
};

// The body of open_terminal_link: a file to preview, or none when nothing is
// left to do (a folder opened, a file revealed, the dialog cancelled).
Result<std::optional<TerminalLinkTarget>> resolve_terminal_link(app::AppState& state, const LinkServices& services,
                                                                std::string_view project_path,
                                                                std::string_view root, std::string_view session_id,
                                                                std::string_view target);

// Starts `code` or `cursor` (found on PATH) with "--goto" and
// "<canonical path>:<line>:1" for a regular file; a thread of its own waits
// for the editor to end.
Status open_link_editor(std::string_view path, std::string_view editor, std::optional<uint32_t> line);

}  // namespace kovra::local_links

/*
 * Resolves folders to repository roots by combining filesystem lookups with git rev-parse.
 * canonical_work_dir is the common gate: the top folder git reports and the parent of git's common
 * directory both pass through it, so symlinks are already resolved when the two are compared.
 * main_project_of_worktree answers each failure with its own argument, while the other functions
 * return an error or nothing.
 */
#include "git/roots.hpp"

#include <algorithm>
#include <system_error>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "git/runner.hpp"

namespace kovra::git {

namespace fs = std::filesystem;

namespace {

// Component-by-component equality.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Result<fs::path> canonical_work_dir(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(system_error_text(ec.value()));
  auto st = fs::symlink_status(canonical, ec);
  if (ec || st.type() != fs::file_type::directory) return fail("工作目录不可用");
  return canonical;
}

Result<fs::path> show_toplevel(const fs::path& folder) {
  std::string out = KOVRA_TRY(run_git_in(folder, {"rev-parse", "--show-toplevel"}, kReadTimeLimit));
  std::string text = KOVRA_TRY(decode_utf8_strict(out));
  return canonical_work_dir(fs::path(std::string(trim_line_ends(text))));
}

fs::path main_project_of_worktree(const fs::path& folder) {
  auto out = run_git_in(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, kReadTimeLimit);
  if (!out) return folder;
  auto text = decode_utf8_strict(*out);
  if (!text) return folder;
  fs::path common(std::string(trim_line_ends(*text)));
  // For a worktree linked to /p/app the common directory is /p/app/.git, so /p/app is the
  // candidate. A bare /p/app.git or a submodule's /p/.git/modules/x ends in another component and
  // stops here.
  if (common.filename() != ".git" || !common.has_parent_path()) return folder;
  auto main = canonical_work_dir(common.parent_path());
  if (!main) return folder;
  auto top = show_toplevel(*main);
  // The candidate counts only if git names the same folder as its top level, which fails when
  // core.worktree points elsewhere.
  if (!top || !same_components(*top, *main)) return folder;
  return *main;
}

Result<std::string> path_to_plain_string(const fs::path& path) {
  std::string_view text = path.native();
  if (!core::is_valid_utf8(text)) return fail("项目路径不是 UTF-8");
  if (text.starts_with("\\\\?\\")) text.remove_prefix(4);
  return std::string(text);
}

}  // namespace kovra::git

namespace kovra::sessions {

std::optional<std::string> main_project_path(const std::filesystem::path& path) {
  auto canonical = git::canonical_work_dir(path);
  if (!canonical) return std::nullopt;
  auto plain = git::path_to_plain_string(git::main_project_of_worktree(*canonical));
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace kovra::sessions

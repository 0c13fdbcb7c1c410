/*
 * Lists, creates, removes and merges the linked worktrees kept in a container folder beside the
 * project. Queries go through read_git, which is read-only; changes call run_git with its default
 * access, so the user's hooks and filters take part. The container path is derived from the
 * repository's top folder both when a worktree is created and when the list is filtered, so
 * changing that rule makes existing worktrees drop out of the list. Paths are compared by
 * worktree_path_key, never by their raw text. Removal and merging check everything they can before
 * the first change, then share remove_worktree_dir and delete the branch last.
 */
#include "git/worktree.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "git/quoted_path.hpp"
#include "git/runner.hpp"

namespace kovra::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContainerName = ".kovra-worktrees";

std::string trimmed(std::string_view s) {
  return std::string(core::trim_unicode_space(s));
}

Result<std::string> read_git(const std::string& folder, const Args& args) {
  return run_git(folder, args, Access::kReadOnly);
}

// Anything whose metadata can be read with links followed.
bool something_exists(const std::string& path) {
  std::error_code ec;
  // A link whose target is missing counts as absent here, and so does a path whose status cannot
  // be read.
  auto st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// The link itself is examined, so a symlink to a folder is not a plain folder.
bool is_plain_dir(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

struct PorcelainRecord {
  std::optional<std::string> path;
  std::string head;
  std::string branch;
  bool bare = false;
  bool detached = false;
};

void push_porcelain_record(PorcelainRecord& record, std::vector<WorktreeInfo>& out) {
  if (!record.path) return;
  if (!record.bare) {
    // out.empty() holds only for the first record pushed. Bare records are not pushed, so they do
    // not use up that first place.
    out.push_back(WorktreeInfo{*record.path, record.branch, core::first_chars(record.head, 8), out.empty(),
                               record.detached, false});
  }
  // Clearing the record also clears its path, so a further empty field or the final call in the
  // parser adds nothing twice.
  record = {};
}

}  // namespace

std::vector<WorktreeInfo> parse_worktree_porcelain(std::string_view text) {
  std::vector<WorktreeInfo> out;
  PorcelainRecord record;
  // Fields end in NUL; an empty field ends a record. Paths are taken as they
  // stand: they may hold any byte but NUL.
  while (!text.empty()) {
    auto end = text.find('\0');
    std::string_view field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (field.empty()) {
      push_porcelain_record(record, out);
    } else if (field.starts_with("worktree ")) {
      record.path = std::string(field.substr(9));
    } else if (field.starts_with("HEAD ")) {
      record.head = trimmed(field.substr(5));
    } else if (field.starts_with("branch ")) {
      std::string branch = trimmed(field.substr(7));
      // The prefix is 11 characters long: "refs/heads/feat/x" becomes "feat/x". Any other ref
      // keeps its full name.
      if (branch.starts_with("refs/heads/")) branch.erase(0, 11);
      record.branch = std::move(branch);
    } else if (field == "bare") {
      record.bare = true;
    } else if (field == "detached") {
      record.detached = true;
    }
  }
  // Catches a last record that no empty field has closed.
  push_porcelain_record(record, out);
  return out;
}

// "/src/app/" gives "/src/.kovra-worktrees/app", and "/app" gives "/.kovra-worktrees/app" because
// a separator at 0 keeps the root as parent. The root itself and a text without a slash have no
// container. A last component that is "..", "." or not UTF-8 is replaced by "repo".
std::optional<std::string> worktree_container_dir(std::string_view top_level) {
  std::string_view t = top_level;
  while (t.size() > 1 && t.ends_with('/')) t.remove_suffix(1);
  auto sep = t.rfind('/');
  if (sep == std::string_view::npos || t == "/") return std::nullopt;
  std::string_view parent = sep == 0 ? t.substr(0, 1) : t.substr(0, sep);
  std::string_view name = t.substr(sep + 1);
  std::string folder_name = "repo";
  if (!name.empty() && name != "." && name != ".." && core::is_valid_utf8(name)) folder_name = std::string(name);
  return join(join(parent, kContainerName), folder_name);
}

// Makes two spellings of one folder equal. Links are resolved when the path exists; otherwise the
// text is used as given, so both sides of a comparison have to be made with this function. The
// root ends up as an empty key.
std::string worktree_path_key(std::string_view path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  std::string key = ec ? std::string(path) : canonical.string();
  key = core::utf8_lossy(key);
  if (key.starts_with("\\\\?\\")) key.erase(0, 4);
  std::replace(key.begin(), key.end(), '\\', '/');
  while (key.ends_with('/')) key.pop_back();
  return key;
}

// Both folders are needed because worktrees may have been created from the main project or from a
// linked worktree. The latter's top folder, say /src/.kovra-worktrees/app/x, has a container of
// its own, /src/.kovra-worktrees/app/.kovra-worktrees/x. A missing folder, or one without a
// container, adds no key.
std::vector<std::string> managed_container_keys(const std::optional<std::string>& main_worktree,
                                                const std::optional<std::string>& top_level) {
  std::vector<std::string> keys;
  for (const auto* p : {&main_worktree, &top_level}) {
    if (!*p) continue;
    if (auto container = worktree_container_dir(**p)) keys.push_back(worktree_path_key(*container));
  }
  return keys;
}

WorktreeListResult list_worktrees(const std::string& folder) {
  WorktreeListResult result;
  // 1. The top folder.
  auto top_out = read_git(folder, {"rev-parse", "--show-toplevel"});
  if (!top_out) {
    const std::string& e = top_out.error();
    // A folder outside any repository is an ordinary answer: isGitRepo is not set and no error is
    // given. Both wordings are tested because git's messages follow the locale.
    if (e.find("not a git repository") == std::string::npos && e.find("不是 git 仓库") == std::string::npos)
      result.error = e;
    return result;
  }
  const std::string top = trimmed(*top_out);
  result.isGitRepo = true;

  // 2. The branch of this working tree.
  if (auto branch = read_git(top, {"rev-parse", "--abbrev-ref", "HEAD"})) result.currentBranch = trimmed(*branch);

  // 3, 4. git's list.
  auto listed = read_git(top, {"worktree", "list", "--porcelain", "-z"});
  if (!listed) {
    result.error = std::move(listed).error();
    return result;
  }
  std::vector<WorktreeInfo> all = parse_worktree_porcelain(*listed);

  // 5, 6. The main one and those in a managed container.
  std::optional<std::string> main_path;
  // The path is copied before the loop below moves records out of the vector.
  if (!all.empty()) main_path = all.front().path;
  const std::vector<std::string> keys = managed_container_keys(main_path, top);
  for (auto& wt : all) {
    bool keep = wt.isMain;
    if (!keep) {
      fs::path p(wt.path);
      // Only direct children of a container qualify. Comparing the parent with the path itself
      // excludes the root, which is its own parent.
      keep = is_plain_dir(p) && p.has_parent_path() && p.parent_path() != p &&
             std::ranges::find(keys, worktree_path_key(p.parent_path().string())) != keys.end();
    }
    if (keep) result.worktrees.push_back(std::move(wt));
  }

  // 7. Their dirty state.
  for (auto& wt : result.worktrees) wt.dirty = worktree_is_dirty(wt.path);
  return result;
}

bool worktree_is_dirty(const std::string& folder) {
  // Untracked files count as changes. Edits inside a submodule do not, but a submodule moved to
  // another commit does.
  auto out = read_git(folder, {"status", "--porcelain", "--ignore-submodules=dirty", "--"});
  return out && !core::trim_unicode_space(*out).empty();
}

// "feature/登录 v2" becomes "feature----v2": one dash each for the slash, the two characters and the
// space. Different branches can share a result ("a/b" and "a-b"), so the caller has to look for a
// free name.
std::string worktree_folder_name(std::string_view branch) {
  branch = core::trim_unicode_space(branch);
  std::string name;
  for (std::size_t i = 0; i < branch.size();) {
    auto c = static_cast<unsigned char>(branch[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
      name += keep ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One "-" per non-ASCII character.
    name += '-';
    // Skips the continuation bytes (10xxxxxx), so that a character of several bytes yields one
    // dash and not one per byte.
    ++i;
    while (i < branch.size() && (static_cast<unsigned char>(branch[i]) & 0xC0) == 0x80) ++i;
  }
  auto edge = [](char c) { return c == '-' || c == '.'; };
  while (!name.empty() && edge(name.front())) name.erase(0, 1);
  while (!name.empty() && edge(name.back())) name.pop_back();
  // A branch written wholly in non-ASCII characters, such as "登录", is all dashes and is trimmed to
  // nothing.
  if (name.empty()) return "worktree";
  // The name is pure ASCII by now, so a cut at 64 bytes cannot split a character.
  if (name.size() > 64) name.resize(64);
  return name;
}

Result<WorktreeInfo> create_worktree(const std::string& project_path, std::string_view branch_arg,
                                     const std::optional<std::string>& base_ref) {
  // 1, 2. The branch name.
  const std::string branch = trimmed(branch_arg);
  if (branch.empty()) return fail("分支名不能为空");
  // A leading dash would be read by git as an option, as the branch is also passed where no "--"
  // protects it.
  if (branch.find("..") != std::string::npos || branch.starts_with('-') || branch.find(' ') != std::string::npos)
    return fail("分支名包含非法字符（不可含空格、.. 或以 - 开头）");

  // 3, 4. The repository and its first commit.
  auto top_out = read_git(project_path, {"rev-parse", "--show-toplevel"});
  if (!top_out) return fail(fmt::format("当前目录不是有效 Git 仓库: {}", top_out.error()));
  const std::string top = trimmed(*top_out);
  if (!read_git(top, {"rev-parse", "--verify", "HEAD"}))
    return fail("仓库尚未产生任何提交（无 HEAD），请先完成首次提交再创建 Worktree");

  // 5, 6. The container.
  auto container = worktree_container_dir(top);
  if (!container) return fail("无法确定项目上级目录，无法创建同级 worktree 容器");
  std::error_code ec;
  // An existing container is no error, so every later worktree of the project reuses it.
  fs::create_directories(*container, ec);
  if (ec) return fail(fmt::format("创建 worktree 容器目录失败: {}", system_error_text(ec.value())));

  // 7, 8. The first free folder name.
  const std::string name = worktree_folder_name(branch);
  std::string path = join(*container, name);
  // Tries name, then name-2 up to name-99. The loop may also end with name-99 taken, so the test
  // after it is needed to tell that case from a free name.
  for (int n = 2; n <= 99 && something_exists(path); ++n) path = join(*container, fmt::format("{}-{}", name, n));
  if (something_exists(path)) return fail("目标 worktree 目录已存在，请换一个分支名");

  // 9. An existing branch is checked out; a new one starts at the base.
  if (read_git(top, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch})) {
    auto added = run_git(top, {"worktree", "add", "--", path, branch});
    if (!added) return fail(fmt::format("创建 worktree 失败（分支可能已被其他 worktree 检出）: {}", added.error()));
  } else {
    std::string base = base_ref ? trimmed(*base_ref) : std::string{};
    // A blank base is treated like a missing one.
    if (base.empty()) base = "HEAD";
    if (base.starts_with('-') || base.find(' ') != std::string::npos)
      return fail("基线分支/提交名非法（不可含空格或以 - 开头）");
    auto added = run_git(top, {"worktree", "add", "-b", branch, "--", path, base});
    if (!added) return fail(fmt::format("创建 worktree 分支失败: {}", added.error()));
  }

  // 10, 11. The answer.
  WorktreeInfo info;
  info.path = path;
  info.branch = branch;
  // The worktree exists at this point, so a failed lookup only leaves the head empty and creation
  // still succeeds.
  if (auto head = read_git(path, {"rev-parse", "--short=8", "HEAD"})) info.head = trimmed(*head);
  return info;
}

// The steps depend on their order: the session is ended first, the pause gives its processes time
// to let go of the folder, and only then does git delete it. Without a tab id, or with a blank
// one, both the kill and the pause are skipped. The result of the closing prune is ignored, as the
// removal has already succeeded by then.
Status remove_worktree_dir(const KillSession& kill_session, const std::string& main_repo_path,
                           const std::string& worktree_path, bool force, const std::optional<std::string>& tab_id,
                           RemovalTiming timing) {
  if (tab_id) {
    std::string tab = trimmed(*tab_id);
    if (!tab.empty()) {
      if (kill_session) kill_session(tab);
      std::this_thread::sleep_for(timing.after_kill);
    }
  }
  Args args = {"worktree", "remove"};
  if (force) args.push_back("--force");
  args.push_back("--");
  args.push_back(worktree_path);
  Result<std::string> attempt;
  // Up to four attempts with three pauses between them, whatever the failure was; the error
  // returned is that of the last attempt.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(timing.between_attempts);
    attempt = run_git(main_repo_path, args);
    if (attempt) break;
  }
  if (!attempt) return fail(std::move(attempt).error());
  (void)run_git(main_repo_path, {"worktree", "prune"});
  return {};
}

Result<std::string> remove_worktree(const KillSession& kill_session, const std::string& main_repo_path,
                                    const std::string& worktree_path, const std::optional<std::string>& branch,
                                    bool force, bool delete_branch, const std::optional<std::string>& tab_id,
                                    RemovalTiming timing) {
  if (worktree_path_key(main_repo_path) == worktree_path_key(worktree_path)) return fail("禁止移除主仓库目录");
  // A folder that is already gone skips the dirty check, so git can still be asked to drop its
  // record.
  if (!force && something_exists(worktree_path) && worktree_is_dirty(worktree_path))
    return fail("Worktree 内存在未提交改动；如确认丢弃，请勾选强制移除");
  if (auto removed = remove_worktree_dir(kill_session, main_repo_path, worktree_path, force, tab_id, timing); !removed)
    return fail(fmt::format("移除 worktree 失败（请确认无其他终端或编辑器占用该目录）：{}", removed.error()));

  std::string message = "已移除 worktree";
  // Comes after the removal because git refuses to delete a branch that a worktree has checked
  // out. A failure here goes into the message and not into an error, since the folder is already
  // gone.
  if (delete_branch && branch) {
    const std::string name = trimmed(*branch);
    if (!name.empty() && !name.starts_with('-')) {
      // "-d" refuses a branch that is not fully merged, while "-D" deletes it anyway, so force
      // also covers unmerged commits.
      auto deleted = run_git(main_repo_path, {"branch", force ? "-D" : "-d", name});
      if (deleted)
        message += fmt::format("并删除分支「{}」", name);
      else
        message += fmt::format("（分支「{}」未删除：{}）", name, deleted.error());
    }
  }
  return message;
}

// Checks, merges, removes the folder and perhaps deletes the branch, in that order. A failed merge
// is aborted and leaves the worktree in place. A failed removal is returned as an error although
// the merge stays, and its text says so.
Result<std::string> merge_worktree(const KillSession& kill_session, const std::string& main_repo_path,
                                   const std::string& worktree_path, std::string_view branch_arg, bool delete_branch,
                                   const std::optional<std::string>& tab_id, RemovalTiming timing) {
  // 1-6. What may be merged.
  const std::string branch = trimmed(branch_arg);
  if (branch.empty()) return fail("缺少可合并的分支名（detached HEAD 请先在 worktree 中切出分支）");
  if (branch.starts_with('-') || branch.find(' ') != std::string::npos || branch.find("..") != std::string::npos)
    return fail("分支名非法");
  if (worktree_path_key(main_repo_path) == worktree_path_key(worktree_path))
    return fail("禁止对主仓库自身执行 worktree 合并清理");
  if (!something_exists(worktree_path)) return fail(fmt::format("Worktree 目录不存在: {}", worktree_path));
  if (worktree_is_dirty(worktree_path))
    return fail("Worktree 内还有未提交改动，请先在该会话中 commit 或清理后再合回主分支");
  if (worktree_is_dirty(main_repo_path)) return fail("主仓库工作区有未提交改动，请先暂存或提交主仓库改动后再合并");

  // 7, 8. The branch the main repository is on.
  std::string current = "HEAD";
  // "HEAD" is what git prints when detached. As the starting value it also makes a failed read
  // stop at the next check, so no merge starts on an unknown branch.
  if (auto out = read_git(main_repo_path, {"rev-parse", "--abbrev-ref", "HEAD"})) current = trimmed(*out);
  if (current == "HEAD") return fail("主仓库当前处于 detached HEAD 状态，请先切回目标主分支再执行合并");
  if (current == branch) return fail(fmt::format("主仓库当前就在分支「{}」上，无需合并", branch));

  // 9, 10. The merge, aborted on any failure.
  auto merged =
      run_git(main_repo_path, {"merge", "--no-ff", branch, "-m", fmt::format("merge: 合并 worktree 分支 {}", branch)});
  if (!merged) {
    // The conflicted names have to be read before the abort, which clears the unmerged entries
    // from the index. If the read fails the list is empty and the general message is used.
    std::string conflicts_out =
        read_git(main_repo_path, {"diff", "--name-only", "--diff-filter=U", "--no-ext-diff", "--no-textconv",
                                        "--no-relative", "--"})
            .value_or(std::string{});
    (void)run_git(main_repo_path, {"merge", "--abort"});
    std::vector<std::string> files;
    std::string_view rest = conflicts_out;
    while (!rest.empty()) {
      // Splitting at line feeds works because git quotes a name that contains one, printing it as
      // \n inside double quotes; unquote_path turns it back afterwards.
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!core::trim_unicode_space(line).empty()) files.push_back(unquote_path(line));
    }
    if (!files.empty())
      return fail(
          fmt::format("合并到「{}」发生冲突，已自动中止以保护主仓。冲突文件：{}", current, fmt::join(files, "、")));
    // Reached when nothing was in conflict, for example when the branch does not exist or a hook
    // refused the merge.
    return fail(fmt::format("合并分支失败（已中止）：{}", merged.error()));
  }

  // 11-13. Remove the folder, then perhaps the branch.
  if (auto removed = remove_worktree_dir(kill_session, main_repo_path, worktree_path, false, tab_id, timing); !removed)
    return fail(fmt::format("分支已合并到「{}」，但移除 worktree 目录失败（可能有其他进程占用目录）：{}", current,
                            removed.error()));
  std::string message = fmt::format("已将分支「{}」合并到「{}」并清理 worktree", branch, current);
  if (delete_branch) {
    // The merge and the removal are done by now, so a refusal only adds to the message.
    auto deleted = run_git(main_repo_path, {"branch", "-d", branch});
    if (deleted)
      message += "（已删除分支）";
    else
      message += fmt::format("（删除分支失败：{}）", deleted.error());
  }
  return message;
}

}  // namespace kovra::git

/*
 * Reads the state of a task worktree through git and decides whether the run's own commit stands
 * on the base. Path lists are read NUL-separated into sets, so a path reported by several git
 * calls counts once. verify_commit ties the parts together: it reads HEAD, compares the last
 * commit with what the record holds, and demands an empty all_changes before it marks the task
 * completed. Errors from git travel up through KOVRA_TRY.
 */
#include "delivery/proofs.hpp"

#include "core/text.hpp"
#include "delivery/stages.hpp"
#include "delivery/validate.hpp"
#include "git/roots.hpp"
#include "git/runner.hpp"

namespace kovra::delivery {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBranchChanged = "任务 Worktree 或分支已变化";
constexpr std::string_view kUnconfirmed = "任务分支存在未经确认的提交或改动，请检查 Worktree";

// Git ends these one-line answers with a line feed; untrimmed, they would never equal a branch
// name or an object id.
Result<std::string> git_trimmed(const fs::path& folder, const std::vector<std::string>& args) {
  const std::string out = KOVRA_TRY(run_git_text(folder, args));
  return std::string(core::trim_unicode_space(out));
}

Status add_listed(std::set<std::string>& into, const fs::path& folder, const std::vector<std::string>& args) {
  // merge takes over only the paths not yet in the set; duplicates stay behind in the temporary.
  into.merge(KOVRA_TRY(git_list_z(folder, args)));
  return {};
}

// The last commit as its id, tree, parents and raw message.
struct CommitDescription {
  // Views into the text given to split_description, which must outlive them.
  std::string_view id, tree, parents, message;
};

// Cuts at the first three NULs and leaves the rest, line feeds included, as the message. Fewer
// than three NULs give nothing.
std::optional<CommitDescription> split_description(std::string_view text) {
  std::string_view parts[3];
  for (auto& part : parts) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    part = text.substr(0, nul);
    text.remove_prefix(nul + 1);
  }
  return CommitDescription{parts[0], parts[1], parts[2], text};
}

// Compares whole lines: for the wanted text "X: 1", the message "fix\nX: 1\n" matches and "fix\nX:
// 12" does not.
bool has_line(std::string_view text, std::string_view wanted) {
  while (true) {
    const std::size_t end = text.find('\n');
    if (text.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

Result<std::set<std::string>> git_list_z(const fs::path& folder, const std::vector<std::string>& args) {
  const std::string out = KOVRA_TRY(run_git_text(folder, args));
  std::set<std::string> paths;
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    if (!piece.empty()) paths.emplace(piece);
    // A last path without its closing NUL has been taken by now.
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return paths;
}

Result<std::set<std::string>> worktree_changes(const fs::path& folder) {
  std::set<std::string> paths;
  // Without --cached, diff compares the worktree with the index, so a change that is fully staged
  // does not appear here; all_changes adds it.
  KOVRA_TRY(add_listed(paths, folder, {"diff", "--no-ext-diff", "--no-renames", "--name-only", "-z", "--"}));
  KOVRA_TRY(add_listed(paths, folder, {"ls-files", "--others", "--exclude-standard", "-z"}));
  return paths;
}

Result<std::set<std::string>> all_changes(const fs::path& folder) {
  std::set<std::string> paths = KOVRA_TRY(worktree_changes(folder));
  // With rename detection off, a staged move from a to b lists both a and b, not b alone.
  KOVRA_TRY(add_listed(paths, folder, {"diff", "--cached", "--no-ext-diff", "--no-renames", "--name-only", "-z", "--"}));
  return paths;
}

Result<std::set<std::string>> repository_filtered(const fs::path& folder, const std::set<std::string>& paths) {
  std::set<std::string> filtered;
  const std::set<std::string> drivers = git::repo_filter_drivers(folder.string());
  // The check for empty paths is needed: check-attr fails when no path follows the "--".
  if (drivers.empty() || paths.empty()) return filtered;
  std::vector<std::string> args = {"check-attr", "-z", "filter", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  const std::string out = KOVRA_TRY(run_git_text(folder, args));
  // Each answer is "path\0filter\0value\0".
  std::string_view rest = out;
  std::string_view parts[3];
  // Each round takes three fields. With a driver "pack" and the answer "a.bin\0filter\0pack\0",
  // parts[0] is a.bin and parts[2] is pack, so a.bin is kept. An answer cut short leaves the
  // missing fields empty.
  while (!rest.empty()) {
    for (auto& part : parts) {
      const std::size_t nul = rest.find('\0');
      part = rest.substr(0, nul);
      rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    if (drivers.contains(std::string(parts[2]))) filtered.emplace(parts[0]);
  }
  return filtered;
}

Status check_task_branch(const Record& record, const fs::path& folder) {
  // symbolic-ref prints the full ref name and fails on a detached HEAD, so a worktree standing on
  // a bare commit does not get past this line.
  const std::string head = KOVRA_TRY(git_trimmed(folder, {"symbolic-ref", "HEAD"}));
  const std::string branch = KOVRA_TRY(task_branch(record.task.id));
  if (head != "refs/heads/" + branch) return fail(std::string(kBranchChanged));
  // fs::path compares component by component.
  if (git::main_project_of_worktree(folder) != git::main_project_of_worktree(fs::path(record.source)))
    return fail(std::string(kBranchChanged));
  return {};
}

Result<std::string> git_write_tree(const fs::path& folder) { return git_trimmed(folder, {"write-tree"}); }

Result<bool> verify_commit(Record& record, const fs::path& folder) {
  // 1. Nothing committed yet.
  const std::string head = KOVRA_TRY(git_trimmed(folder, {"rev-parse", "HEAD"}));
  // False means that nothing has been committed, and the record stays untouched; a commit that
  // cannot be confirmed is an error instead.
  if (head == record.base) return false;
  // 2. The last commit read back.
  // Whatever the user's log.showSignature and i18n.logOutputEncoding say.
  const std::string text = KOVRA_TRY(
      run_git_text(folder, {"log", "-1", "--no-show-signature", "--encoding=UTF-8", "--format=%H%x00%T%x00%P%x00%B"}));
  const auto commit = split_description(text);
  if (!commit) return fail("无法读取当前提交");
  // 3, 4. The run's own commit of the reviewed tree on the base, and a clean worktree.
  const bool own = record.commit_tree && *record.commit_tree == commit->tree && commit->parents == record.base &&
                   has_line(commit->message, commit_trailer(record.task.id));
  // Git prints several parents separated by spaces, so a merge commit never equals the single base
  // id. A further commit on top of the run's own fails too, as its parent is no longer the base. A
  // record without a commit_tree is refused as well.
  if (!own) return fail(std::string(kUnconfirmed));
  if (!KOVRA_TRY(all_changes(folder)).empty()) return fail(std::string(kUnconfirmed));
  // 5.
  record.task.commit = std::string(commit->id);
  // The commit id is set first, so that this save carries it together with the stage. If the save
  // fails, the caller gets the error while the record in memory already holds the id.
  KOVRA_TRY(set_stage(record, "completed", "已通过验证和独立审核，并提交到本地任务分支"));
  return true;
}

std::optional<std::string> first_nonblank_line(std::string_view text) {
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!core::trim_unicode_space(line).empty()) return std::string(line);
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

std::string commit_subject(std::string_view goal) {
  const std::string line = first_nonblank_line(goal).value_or("自动任务");
  // Trimmed before the cut, so leading blanks use up none of the 72 characters: "\n  Fix login
  // \nmore" gives "Fix login".
  return core::first_chars(core::trim_unicode_space(line), 72);
}

// verify_commit looks for exactly this line, so a changed format would make it refuse commits
// written with the former one.
std::string commit_trailer(std::string_view task_id) { return "KOVRA-Delivery: " + std::string(task_id); }

}  // namespace kovra::delivery

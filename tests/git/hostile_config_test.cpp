// A repository whose own configuration names commands (a file-system monitor
// hook, a clean filter, an external diff, a text conversion): opening its
// diff, listing its worktrees or its files must run none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "git/file_listing.hpp"
#include "git/worktree.hpp"
#include "git_repo.hpp"
#include "gitdiff/diff.hpp"

namespace kovra::git {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class HostileConfig : public test::GitTest {
 protected:
  HostileConfig() {
    repo = repo_with_commit(tmp / "r", "tracked.txt", "one\n");
    write_file(repo / ".gitattributes", "*.txt filter=evil diff=evil\n");
    commit_all(repo, "attributes");
    const auto touch = [&](const std::string& name) { return "touch " + (tmp / name).string() + "; cat"; };
    git(repo, {"config", "core.fsmonitor", "touch " + (tmp / "fsmonitor-ran").string()});
    git(repo, {"config", "filter.evil.clean", touch("clean-ran")});
    git(repo, {"config", "filter.evil.smudge", touch("smudge-ran")});
    git(repo, {"config", "filter.evil.required", "true"});
    git(repo, {"config", "diff.evil.command", touch("extdiff-ran")});
    git(repo, {"config", "diff.evil.textconv", touch("textconv-ran")});
    git(repo, {"config", "diff.external", touch("external-ran")});
    // A changed tracked file makes git look at its content.
    write_file(repo / "tracked.txt", "two\n");
    write_file(repo / "loose.txt", "untracked\n");
  }

  std::vector<std::string> markers() const {
    std::vector<std::string> found;
    for (const char* name : {"fsmonitor-ran", "clean-ran", "smudge-ran", "extdiff-ran", "textconv-ran", "external-ran"})
      if (fs::exists(tmp / name)) found.emplace_back(name);
    return found;
  }

  Path repo;
};

class GitTestWithGlobalFilter : public test::GitTest {};

TEST_F(HostileConfig, PlainGitWouldRunThem) {
  // The control: the configuration is live for an ordinary git call.
  git_result(repo, {"diff", "HEAD"});
  const auto ran = markers();
  for (const char* name : {"fsmonitor-ran", "clean-ran", "extdiff-ran"})
    EXPECT_NE(std::ranges::find(ran, name), ran.end()) << name;
}

TEST_F(HostileConfig, DiffListingsAndStatusRunNothing) {
  auto diff = gitdiff::compute_diff(repo.string());
  ASSERT_TRUE(diff.isGitRepo) << diff.error;
  std::vector<std::string> paths;
  for (const auto& f : diff.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"tracked.txt", "loose.txt"}));
  ASSERT_FALSE(diff.files[0].hunks.empty());
  EXPECT_EQ(diff.files[0].hunks[0].lines.back().content, "two");

  auto worktrees = list_worktrees(repo.string());
  EXPECT_TRUE(worktrees.isGitRepo) << worktrees.error;
  ASSERT_EQ(worktrees.worktrees.size(), 1u);
  EXPECT_TRUE(worktrees.worktrees[0].dirty);
  EXPECT_TRUE(worktree_is_dirty(repo.string()));

  auto files = list_all_files(repo.string());
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"loose.txt", "tracked.txt"}));

  EXPECT_TRUE(gitdiff::run_git(repo.string(), {"status", "--porcelain"}));
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

// Only the repository's own drivers are switched off: one the user set up
// globally (as git-lfs is) still cleans the file before it is compared.
TEST_F(GitTestWithGlobalFilter, UsersOwnFilterStillApplies) {
  auto repo = repo_with_commit(tmp / "r", "a.txt", "public\n");
  write_file(repo / ".gitattributes", "a.txt filter=mine\n");
  git(repo, {"config", "--global", "filter.mine.clean", "sed s/SECRET/public/"});
  commit_all(repo, "attributes");
  write_file(repo / "a.txt", "SECRET\n");
  auto diff = gitdiff::compute_diff(repo.string());
  ASSERT_TRUE(diff.isGitRepo) << diff.error;
  EXPECT_TRUE(diff.files.empty());  // cleaned to what was committed
}

}  // namespace
}  // namespace kovra::git

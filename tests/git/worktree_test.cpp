#include "git/worktree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "git/runner.hpp"
#include "git_repo.hpp"

namespace kovra::git {
namespace {

namespace fs = std::filesystem;
using test::write_file;

TEST(WorktreeLayout, PorcelainRecords) {
  using namespace std::string_literals;
  const std::string text =
      "worktree /srv/bare.git\0bare\0\0"
      "worktree /srv/main\0HEAD 0123456789abcdef0123456789abcdef01234567\0branch refs/heads/main\0\0"
      "worktree /srv/.kovra-worktrees/main/x\0HEAD fedcba9876543210\0detached\0locked two\nlines\0prunable gone\0\0"
      "worktree /srv/new\nline \0HEAD abc\0branch refs/remotes/origin/x\0"s;
  auto records = parse_worktree_porcelain(text);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (WorktreeInfo{"/srv/main", "main", "01234567", true, false, false}));
  EXPECT_EQ(records[1], (WorktreeInfo{"/srv/.kovra-worktrees/main/x", "", "fedcba98", false, true, false}));
  EXPECT_EQ(records[2], (WorktreeInfo{"/srv/new\nline ", "refs/remotes/origin/x", "abc", false, false, false}));
  EXPECT_TRUE(parse_worktree_porcelain("\0\0HEAD abc\0\0"s).empty());
}

TEST(WorktreeLayout, FolderNames) {
  struct Case {
    std::string branch, folder;
  } cases[] = {
      {"feature/login", "feature-login"},
      {"  fix-  ", "fix"},
      {"kovra/delivery-42", "kovra-delivery-42"},
      {"中文分支", "worktree"},
      {"a\\b c", "a-b-c"},
      {"..x..", "x"},
      {"v1.2_rc", "v1.2_rc"},
      {"a中b", "a-b"},
      {std::string(80, 'q'), std::string(64, 'q')},
      {std::string(63, 'q') + "-zz", std::string(63, 'q') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(worktree_folder_name(c.branch), c.folder) << c.branch;
}

TEST(WorktreeLayout, ContainerFolders) {
  EXPECT_EQ(worktree_container_dir("/work/app"), "/work/.kovra-worktrees/app");
  EXPECT_EQ(worktree_container_dir("/work/app/"), "/work/.kovra-worktrees/app");
  EXPECT_EQ(worktree_container_dir("/app"), "/.kovra-worktrees/app");
  EXPECT_EQ(worktree_container_dir("/work/.."), "/work/.kovra-worktrees/repo");
  EXPECT_EQ(worktree_container_dir("/"), std::nullopt);
  EXPECT_EQ(worktree_container_dir("app"), std::nullopt);
}

class Worktrees : public test::GitTest {
 protected:
  Worktrees() { main = repo_with_commit(tmp / "work" / "app"); }

  std::string container() const { return (tmp / "work" / ".kovra-worktrees" / "app").string(); }
  std::vector<std::string> listed_paths(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& w : list_worktrees(folder).worktrees) paths.push_back(w.path);
    return paths;
  }
  bool branch_exists(const std::string& name) {
    return git_result(main, {"show-ref", "--verify", "--quiet", "refs/heads/" + name}).exit_code == 0;
  }

  Path main;
  std::vector<std::string> killed;
  KillSession kill = [this](const std::string& tab) { killed.push_back(tab); };
  RemovalTiming quick{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
};

TEST_F(Worktrees, PathKeys) {
  fs::create_directory_symlink(main, tmp / "alias");
  const std::string key = worktree_path_key(main.string());
  EXPECT_EQ(key, fs::canonical(main).string());
  for (const std::string& spelling :
       {main.string() + "/", main.string() + "//", (tmp / "alias").string(), (tmp / "work" / "." / "app").string()})
    EXPECT_EQ(worktree_path_key(spelling), key) << spelling;
  EXPECT_EQ(worktree_path_key("\\\\?\\C:\\Work\\App\\"), "C:/Work/App");  // no such folder: used as given
  EXPECT_NE(worktree_path_key((tmp / "work" / "APP").string()), key);     // letter case counts here
}

TEST_F(Worktrees, ListingOfTheMainWorktreeAlone) {
  auto r = list_worktrees(main.string());
  EXPECT_TRUE(r.isGitRepo);
  EXPECT_EQ(r.currentBranch, "main");
  ASSERT_EQ(r.worktrees.size(), 1u);
  EXPECT_TRUE(r.worktrees[0].isMain);
  EXPECT_FALSE(r.worktrees[0].dirty);
  EXPECT_EQ(r.worktrees[0].path, fs::canonical(main).string());
  EXPECT_EQ(r.worktrees[0].head.size(), 8u);

  write_file(main / "untracked.txt", "x");
  EXPECT_TRUE(list_worktrees(main.string()).worktrees[0].dirty);

  fs::create_directories(tmp / "plain");
  auto plain = list_worktrees((tmp / "plain").string());
  EXPECT_FALSE(plain.isGitRepo);
  EXPECT_EQ(plain.error, "");

  auto fresh = init_repo(tmp / "fresh");
  auto no_commit = list_worktrees(fresh.string());
  EXPECT_TRUE(no_commit.isGitRepo);
  EXPECT_EQ(no_commit.currentBranch, "");
  ASSERT_EQ(no_commit.worktrees.size(), 1u);
  EXPECT_TRUE(no_commit.worktrees[0].isMain);
}

TEST_F(Worktrees, CreateAndListManagedOnes) {
  auto created = create_worktree(main.string(), "  feature/login ", std::nullopt);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->path, container() + "/feature-login");
  EXPECT_EQ(created->branch, "feature/login");
  EXPECT_EQ(created->head.size(), 8u);
  EXPECT_FALSE(created->isMain || created->isDetached || created->dirty);
  EXPECT_TRUE(fs::is_directory(created->path));

  // By hand elsewhere: not listed. Detached in the container: listed.
  git(main, {"worktree", "add", "-q", "-b", "by-hand", (tmp / "elsewhere").string()});
  git(main, {"worktree", "add", "-q", "--detach", container() + "/detached"});
  // Gone from disk but still registered: not listed.
  auto gone = create_worktree(main.string(), "gone", std::nullopt);
  ASSERT_TRUE(gone);
  fs::remove_all(gone->path);

  auto r = list_worktrees(main.string());
  ASSERT_EQ(r.worktrees.size(), 3u);
  EXPECT_TRUE(r.worktrees[0].isMain);
  // git's order: its worktree records by name.
  EXPECT_EQ(r.worktrees[1].path, container() + "/detached");
  EXPECT_TRUE(r.worktrees[1].isDetached);
  EXPECT_EQ(r.worktrees[1].branch, "");
  EXPECT_EQ(r.worktrees[2].path, container() + "/feature-login");
  EXPECT_EQ(r.worktrees[2].branch, "feature/login");
  EXPECT_EQ(r.worktrees[2].head, created->head);

  // Seen from a linked worktree: the main one still comes first.
  auto from_linked = list_worktrees(created->path);
  EXPECT_EQ(from_linked.currentBranch, "feature/login");
  ASSERT_FALSE(from_linked.worktrees.empty());
  EXPECT_TRUE(from_linked.worktrees[0].isMain);
  EXPECT_EQ(from_linked.worktrees.size(), 3u);
  EXPECT_EQ(list_worktrees(container() + "/detached").currentBranch, "HEAD");
}

// git writes a new worktree's records one file at a time; a listing or
// another creation that reads them half-written dies ("failed to read
// .../commondir"). Creations and listings of one repository run at once.
// A folder name may hold a line break; git's list still names it whole.
TEST_F(Worktrees, AManagedFolderWithALineBreakIsListedWhole) {
  const std::string odd = container() + "/two\nlines";
  git(main, {"worktree", "add", "-q", "-b", "odd", odd});
  const auto listed = list_worktrees(main.string());
  ASSERT_EQ(listed.worktrees.size(), 2u) << listed.error;
  EXPECT_EQ(listed.worktrees[1].path, odd);
  EXPECT_EQ(listed.worktrees[1].branch, "odd");
}

TEST_F(Worktrees, ConcurrentCreationsAndListingsAllSucceed) {
  constexpr int kRuns = 12;
  std::vector<std::string> errors(kRuns);
  std::atomic<bool> creating{true};
  std::atomic<int> listings{0};
  std::string list_error;
  std::thread lister([&] {
    while (creating) {
      auto r = list_worktrees(main.string());
      if (!r.error.empty() && list_error.empty()) list_error = r.error;
      ++listings;
    }
  });
  {
    std::vector<std::jthread> runs;
    for (int n = 0; n < kRuns; ++n)
      runs.emplace_back([&, n] {
        auto created = create_worktree(main.string(), "run-" + std::to_string(n), std::nullopt);
        if (!created) errors[n] = created.error();
      });
  }
  creating = false;
  lister.join();
  for (int n = 0; n < kRuns; ++n) EXPECT_EQ(errors[n], "") << "run " << n;
  EXPECT_EQ(list_error, "");
  EXPECT_GT(listings.load(), 0);
  EXPECT_EQ(list_worktrees(main.string()).worktrees.size(), static_cast<std::size_t>(kRuns + 1));
}

// Commands that walk the worktrees wait while one is being added: here the
// new worktree's post-checkout hook leaves a half-written record (an empty
// commondir) until it is told to go on.
TEST_F(Worktrees, WalksOfTheWorktreesWaitForACreation) {
  const Path half = main / ".git" / "worktrees" / "half";
  const Path ready = tmp / "ready", go = tmp / "go";
  const Path hook = main / ".git" / "hooks" / "post-checkout";
  write_file(hook, fmt::format("#!/bin/sh\nmkdir -p '{0}' && : > '{0}/commondir' && : > '{0}/HEAD' && "
                               "echo '{1}/.git' > '{0}/gitdir'\ntouch '{2}'\n"
                               "while [ ! -e '{3}' ]; do sleep 0.01; done\nrm -rf '{0}'\n",
                               half.string(), (tmp / "nowhere").string(), ready.string(), go.string()));
  fs::permissions(hook, fs::perms::owner_all);
  for (const char* name : {"gone", "old"}) git(main, {"branch", name});

  // Each round holds one creation while a branch command and a listing wait
  // for it; two branch commands at once would race for the config's lock.
  const std::vector<std::pair<std::string, Args>> branch_walks = {
      {"branch deletion", {"branch", "-D", "gone"}},
      {"branch rename", {"branch", "-m", "old", "new"}},
  };
  for (std::size_t round = 0; round < branch_walks.size(); ++round) {
    SCOPED_TRACE(branch_walks[round].first);
    fs::remove(ready);
    fs::remove(go);
    const std::vector<std::pair<std::string, Args>> walks = {
        branch_walks[round],
        {"worktree list", {"worktree", "list", "--porcelain"}},
    };
    auto created = std::async(std::launch::async, [&main = main, round] {
      return create_worktree(main.string(), "held-" + std::to_string(round), std::nullopt);
    });
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    std::vector<std::future<Result<std::string>>> walked;
    for (const auto& [name, args] : walks)
      walked.push_back(std::async(std::launch::async, [&main = main, args] { return run_git(main.string(), args); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_file(go, "");
    EXPECT_TRUE(created.get());
    for (std::size_t i = 0; i < walks.size(); ++i) {
      const auto result = walked[i].get();
      EXPECT_TRUE(result) << walks[i].first << ": " << (result ? "" : result.error());
    }
  }
}

TEST_F(Worktrees, CreationRefusalsAndFolderSuffixes) {
  struct Case {
    std::string branch;
    std::optional<std::string> base;
    std::string error;
  } refusals[] = {
      {"", std::nullopt, "分支名不能为空"},
      {" \t ", std::nullopt, "分支名不能为空"},
      {"a..b", std::nullopt, "分支名包含非法字符（不可含空格、.. 或以 - 开头）"},
      {"-x", std::nullopt, "分支名包含非法字符（不可含空格、.. 或以 - 开头）"},
      {"a b", std::nullopt, "分支名包含非法字符（不可含空格、.. 或以 - 开头）"},
      {"new-branch", "-x", "基线分支/提交名非法（不可含空格或以 - 开头）"},
      {"new-branch", "main two", "基线分支/提交名非法（不可含空格或以 - 开头）"},
  };
  for (const auto& c : refusals) EXPECT_EQ(create_worktree(main.string(), c.branch, c.base).error(), c.error);
  EXPECT_FALSE(branch_exists("new-branch"));

  // A tab passes the name checks; git refuses it.
  auto tab = create_worktree(main.string(), "a\tb", std::nullopt);
  ASSERT_FALSE(tab);
  EXPECT_TRUE(tab.error().starts_with("创建 worktree 分支失败: ")) << tab.error();

  // Non-ASCII names share "worktree"; a file at the candidate moves on too.
  EXPECT_EQ(create_worktree(main.string(), "中文", std::nullopt)->path, container() + "/worktree");
  write_file(container() + "/worktree-2", "a file");
  EXPECT_EQ(create_worktree(main.string(), "分支", std::nullopt)->path, container() + "/worktree-3");

  // An existing branch ignores the base, even an illegal one; checked out twice it fails.
  git(main, {"branch", "existing"});
  auto existing = create_worktree(main.string(), "existing", "-ignored");
  ASSERT_TRUE(existing) << existing.error();
  auto twice = create_worktree(main.string(), "existing", std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("创建 worktree 失败（分支可能已被其他 worktree 检出）: ")) << twice.error();

  // A new branch starts at the base.
  git(main, {"tag", "v0"});
  write_file(main / "later.txt", "x");
  commit_all(main, "later");
  auto based = create_worktree(main.string(), "from-tag", "  v0 ");
  ASSERT_TRUE(based) << based.error();
  EXPECT_FALSE(fs::exists(fs::path(based->path) / "later.txt"));

  // All 99 names taken.
  fs::create_directories(container() + "/full");
  for (int n = 2; n <= 99; ++n) fs::create_directories(container() + "/full-" + std::to_string(n));
  EXPECT_EQ(create_worktree(main.string(), "full", std::nullopt).error(), "目标 worktree 目录已存在，请换一个分支名");
  EXPECT_FALSE(branch_exists("full"));
}

TEST_F(Worktrees, CreationNeedsARepositoryWithACommit) {
  fs::create_directories(tmp / "plain");
  auto plain = create_worktree((tmp / "plain").string(), "x", std::nullopt);
  EXPECT_TRUE(plain.error().starts_with("当前目录不是有效 Git 仓库: fatal: not a git repository")) << plain.error();
  auto fresh = init_repo(tmp / "fresh");
  git(fresh, {"branch", "-m", "main"});
  EXPECT_EQ(create_worktree(fresh.string(), "x", std::nullopt).error(),
            "仓库尚未产生任何提交（无 HEAD），请先完成首次提交再创建 Worktree");
}

TEST_F(Worktrees, RemovalWithAndWithoutTheBranch) {
  auto a = create_worktree(main.string(), "feat-a", std::nullopt).value();
  EXPECT_EQ(remove_worktree(kill, main.string(), a.path, " feat-a ", false, true, "  tab-1 ", quick).value(),
            "已移除 worktree并删除分支「feat-a」");
  EXPECT_EQ(killed, std::vector<std::string>{"tab-1"});
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_FALSE(branch_exists("feat-a"));
  EXPECT_EQ(listed_paths(main.string()).size(), 1u);

  // Forced: a dirty worktree and an unmerged branch go.
  auto b = create_worktree(main.string(), "feat-b", std::nullopt).value();
  write_file(fs::path(b.path) / "new.txt", "x");
  git(b.path, {"add", "new.txt"});
  git(b.path, {"commit", "-q", "-m", "unmerged"});
  write_file(fs::path(b.path) / "dirty.txt", "x");
  EXPECT_EQ(remove_worktree(kill, main.string(), b.path, "feat-b", true, true, "   ", quick).value(),
            "已移除 worktree并删除分支「feat-b」");
  EXPECT_EQ(killed.size(), 1u);  // a blank tab id ends no session

  // An unmerged branch without force stays, and says why.
  auto c = create_worktree(main.string(), "feat-c", std::nullopt).value();
  write_file(fs::path(c.path) / "c.txt", "x");
  git(c.path, {"add", "c.txt"});
  git(c.path, {"commit", "-q", "-m", "unmerged"});
  auto kept = remove_worktree(kill, main.string(), c.path, "feat-c", false, true, std::nullopt, quick);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(
      kept->starts_with("已移除 worktree（分支「feat-c」未删除：error: The branch 'feat-c' is not fully merged"))
      << *kept;
  EXPECT_TRUE(branch_exists("feat-c"));

  // A branch name that begins with "-" or is blank is left alone.
  for (const char* odd : {"-D", "  "}) {
    auto d = create_worktree(main.string(), "feat-d", std::nullopt).value();
    EXPECT_EQ(remove_worktree(kill, main.string(), d.path, std::string(odd), false, true, std::nullopt, quick).value(),
              "已移除 worktree");
    git(main, {"branch", "-D", "feat-d"});
  }
}

TEST_F(Worktrees, FourRefusedRemovals) {
  auto wt = create_worktree(main.string(), "feat", std::nullopt).value();
  fs::create_directory_symlink(main, tmp / "alias");

  // 1. The main repository under another spelling.
  for (const std::string& spelling : {main.string() + "/", (tmp / "alias").string()})
    EXPECT_EQ(remove_worktree(kill, main.string(), spelling, "main", true, true, "tab", quick).error(),
              "禁止移除主仓库目录");

  // 2. Uncommitted changes without force.
  write_file(fs::path(wt.path) / "dirty.txt", "x");
  EXPECT_EQ(remove_worktree(kill, main.string(), wt.path, "feat", false, true, "tab", quick).error(),
            "Worktree 内存在未提交改动；如确认丢弃，请勾选强制移除");
  fs::remove(fs::path(wt.path) / "dirty.txt");

  // 3. A locked worktree: git refuses all four attempts; the branch stays.
  git(main, {"worktree", "lock", wt.path});
  auto locked = remove_worktree(kill, main.string(), wt.path, "feat", false, true, std::nullopt, quick);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("移除 worktree 失败（请确认无其他终端或编辑器占用该目录）：fatal: "))
      << locked.error();
  EXPECT_NE(locked.error().find("locked"), std::string::npos) << locked.error();
  EXPECT_TRUE(branch_exists("feat"));
  EXPECT_TRUE(fs::exists(wt.path));

  // 4. A folder that is no worktree (nothing there): git's text after four attempts.
  auto missing = remove_worktree(kill, main.string(), (tmp / "nothing").string(), "feat", false, true, "t2", quick);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("移除 worktree 失败（请确认无其他终端或编辑器占用该目录）：fatal: "))
      << missing.error();
  EXPECT_TRUE(branch_exists("feat"));
  EXPECT_EQ(killed, std::vector<std::string>{"t2"});
}

TEST_F(Worktrees, MergeBack) {
  auto wt = create_worktree(main.string(), "feat", std::nullopt).value();
  write_file(fs::path(wt.path) / "feature.txt", "done\n");
  commit_all(wt.path, "feature");

  auto merged = merge_worktree(kill, main.string(), wt.path, " feat ", true, "tab-9", quick);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, "已将分支「feat」合并到「main」并清理 worktree（已删除分支）");
  EXPECT_EQ(git(main, {"log", "-1", "--format=%s"}), "merge: 合并 worktree 分支 feat\n");
  EXPECT_NE(git(main, {"log", "-1", "--format=%P"}).find(' '), std::string::npos);  // two parents
  EXPECT_TRUE(fs::exists(main / "feature.txt"));
  EXPECT_FALSE(fs::exists(wt.path));
  EXPECT_FALSE(branch_exists("feat"));
  EXPECT_EQ(killed, std::vector<std::string>{"tab-9"});
}

TEST_F(Worktrees, MergeConflictIsAbortedAndNamesTheFiles) {
  write_file(main / "a.txt", "base\n");
  write_file(main / "b.txt", "base\n");
  // A name git quotes even with core.quotePath=false, shown as it is.
  const std::string quoted = "说 \"明\".txt";
  write_file(main / quoted, "base\n");
  commit_all(main, "base");
  auto wt = create_worktree(main.string(), "topic", std::nullopt).value();
  write_file(fs::path(wt.path) / "a.txt", "theirs\n");
  write_file(fs::path(wt.path) / "b.txt", "theirs\n");
  write_file(fs::path(wt.path) / quoted, "theirs\n");
  commit_all(wt.path, "topic edits");
  write_file(main / "a.txt", "ours\n");
  write_file(main / "b.txt", "ours\n");
  write_file(main / quoted, "ours\n");
  commit_all(main, "main edits");
  const std::string head_before = git(main, {"rev-parse", "HEAD"});

  auto r = merge_worktree(kill, main.string(), wt.path, "topic", true, "tab", quick);
  EXPECT_EQ(r.error(), "合并到「main」发生冲突，已自动中止以保护主仓。冲突文件：a.txt、b.txt、说 \"明\".txt");
  EXPECT_EQ(git(main, {"rev-parse", "HEAD"}), head_before);
  EXPECT_EQ(git(main, {"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(main / ".git" / "MERGE_HEAD"));
  EXPECT_TRUE(fs::exists(wt.path));
  EXPECT_TRUE(branch_exists("topic"));
  EXPECT_TRUE(killed.empty());
}

TEST_F(Worktrees, MergeRefusals) {
  auto wt = create_worktree(main.string(), "feat", std::nullopt).value();
  struct Case {
    std::string worktree, branch, error;
  } cases[] = {
      {wt.path, "  ", "缺少可合并的分支名（detached HEAD 请先在 worktree 中切出分支）"},
      {wt.path, "-x", "分支名非法"},
      {wt.path, "a b", "分支名非法"},
      {wt.path, "a..b", "分支名非法"},
      {main.string() + "/", "feat", "禁止对主仓库自身执行 worktree 合并清理"},
      {(tmp / "nothing").string(), "feat", "Worktree 目录不存在: " + (tmp / "nothing").string()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merge_worktree(kill, main.string(), c.worktree, c.branch, false, std::nullopt, quick).error(), c.error);

  write_file(fs::path(wt.path) / "dirty.txt", "x");
  EXPECT_EQ(merge_worktree(kill, main.string(), wt.path, "feat", false, std::nullopt, quick).error(),
            "Worktree 内还有未提交改动，请先在该会话中 commit 或清理后再合回主分支");
  fs::remove(fs::path(wt.path) / "dirty.txt");

  write_file(main / "dirty.txt", "x");
  EXPECT_EQ(merge_worktree(kill, main.string(), wt.path, "feat", false, std::nullopt, quick).error(),
            "主仓库工作区有未提交改动，请先暂存或提交主仓库改动后再合并");
  fs::remove(main / "dirty.txt");

  EXPECT_EQ(merge_worktree(kill, main.string(), wt.path, "main", false, std::nullopt, quick).error(),
            "主仓库当前就在分支「main」上，无需合并");
  auto unknown = merge_worktree(kill, main.string(), wt.path, "no-such-branch", false, std::nullopt, quick);
  EXPECT_TRUE(unknown.error().starts_with("合并分支失败（已中止）：merge: no-such-branch - not something we can merge"))
      << unknown.error();

  git(main, {"checkout", "-q", "--detach"});
  EXPECT_EQ(merge_worktree(kill, main.string(), wt.path, "feat", false, std::nullopt, quick).error(),
            "主仓库当前处于 detached HEAD 状态，请先切回目标主分支再执行合并");
  EXPECT_TRUE(killed.empty());
  EXPECT_TRUE(fs::exists(wt.path));
}

}  // namespace
}  // namespace kovra::git

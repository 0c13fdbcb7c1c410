// A repository whose hooks and filter drivers each leave a marker file: no
// read of it (diff, worktree list, status, the continuation start's check)
// may leave one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "git/file_listing.hpp"
#include "git/git_repo.hpp"
#include "git/runner.hpp"
#include "git/worktree.hpp"
#include "gitdiff/diff.hpp"
#include "pty/spawn.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;

class HostileRepoReads : public test::GitTest {
 protected:
  // Where the repository's commands are: a post-index-change hook in
  // `.git/hooks` or in a folder named by core.hooksPath (each with a clean
  // filter), or a process filter (which stops a plain git at once).
  enum class Kind { kGitHooks, kHooksPath, kProcessFilter };

  // A committed repository whose index is stale, so that a refresh writes it
  // back and looks at the contents again.
  Path hostile_repo(const std::string& name, Kind kind) {
    Path repo = repo_with_commit(tmp / name, "tracked.txt", "one\n");
    test::write_file(repo / "data.bin", "bytes\n");
    test::write_file(repo / ".gitattributes", "*.txt filter=evil\n*.bin filter=proc\n");
    commit_all(repo, "attributes");

    const auto marker = [&](const char* what) { return "touch '" + (tmp / (name + "-" + what + "-ran")).string() + "'"; };
    if (kind == Kind::kProcessFilter) {
      git(repo, {"config", "filter.proc.process", marker("process") + "; false"});
    } else {
      const Path hooks = kind == Kind::kHooksPath ? tmp / (name + "-hooks") : repo / ".git" / "hooks";
      fs::create_directories(hooks);
      test::write_file(hooks / "post-index-change", "#!/bin/sh\n" + marker("hook") + "\n");
      fs::permissions(hooks / "post-index-change", fs::perms::owner_all);
      if (kind == Kind::kHooksPath) git(repo, {"config", "core.hooksPath", hooks.string()});
      git(repo, {"config", "filter.evil.clean", marker("clean") + "; cat"});
    }

    // Same contents, later times: git must look at the contents again.
    for (const char* file : {"tracked.txt", "data.bin"})
      fs::last_write_time(repo / file, fs::last_write_time(repo / file) + std::chrono::seconds(30));
    return repo;
  }

  std::vector<std::string> markers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(tmp.path()))
      if (entry.path().filename().string().ends_with("-ran")) found.push_back(entry.path().filename().string());
    std::ranges::sort(found);
    return found;
  }
};

TEST_F(HostileRepoReads, NoReadRunsHooksOrFilters) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> reads = {
      {"git_diff", [](const std::string& r) { EXPECT_TRUE(gitdiff::compute_diff(r).isGitRepo); }},
      {"git_worktree_list", [](const std::string& r) { EXPECT_TRUE(git::list_worktrees(r).isGitRepo); }},
      {"worktree dirty", [](const std::string& r) { (void)git::worktree_is_dirty(r); }},
      {"file listing", [](const std::string& r) { EXPECT_TRUE(git::list_all_files(r)); }},
      {"diff runner status", [](const std::string& r) { EXPECT_TRUE(gitdiff::run_git(r, {"status", "--porcelain"})); }},
      {"read-only status", [](const std::string& r) {
         EXPECT_TRUE(git::run_git(r, {"status", "--porcelain"}, git::Access::kReadOnly));
       }},
      {"status in the folder", [](const std::string& r) { EXPECT_TRUE(git::run_git_in(r, {"status"})); }},
      {"continuation start", [](const std::string& r) {
         auto services = pty::default_spawn_services([] { return pty::SpawnSettings{}; });
         EXPECT_TRUE(services.run_git(r, {"rev-parse", "--verify", "HEAD"}));
         EXPECT_TRUE(services.run_git(r, {"status", "--porcelain", "--untracked-files=normal"}));
       }},
  };
  int n = 0;
  for (Kind kind : {Kind::kGitHooks, Kind::kHooksPath, Kind::kProcessFilter}) {
    for (const auto& [name, read] : reads) {
      const Path repo = hostile_repo("r" + std::to_string(n++), kind);
      read(repo.string());
      EXPECT_EQ(markers(), std::vector<std::string>{}) << name << " (kind " << static_cast<int>(kind) << ")";
      for (const auto& m : markers()) fs::remove(tmp / m);
    }
  }
}

// The control: the same repositories run them for a plain git status.
TEST_F(HostileRepoReads, PlainGitStatusRunsThem) {
  const std::pair<Kind, std::vector<std::string>> cases[] = {
      {Kind::kGitHooks, {"g-clean-ran", "g-hook-ran"}},
      {Kind::kHooksPath, {"p-clean-ran", "p-hook-ran"}},
      {Kind::kProcessFilter, {"f-process-ran"}},
  };
  for (const auto& [kind, expected] : cases) {
    const std::string name = expected[0].substr(0, 1);
    hostile_repo(name, kind);
    git_result(tmp / name, {"status", "--porcelain"});
    EXPECT_EQ(markers(), expected);
    for (const auto& m : markers()) fs::remove(tmp / m);
  }
}

}  // namespace
}  // namespace kovra

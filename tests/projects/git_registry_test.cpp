// The registry over real repositories: a main folder and its worktree share
// one memory root.
#include <gtest/gtest.h>

#include "../git/git_repo.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/project_services.hpp"
#include "git/roots.hpp"
#include "lib/projects.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

// Which main folder a path belongs to is answered by a real git lookup, while purging is replaced
// by a lambda that only notes its arguments. A missing key is noted as "null", which is how a
// removal that keeps the memory is told from one that takes it.
class GitRegistry : public test::GitTest {
 protected:
  GitRegistry() {
    state = &app.manage(std::make_unique<AppState>(load_config()));
    auto& s = app.manage(std::make_unique<ProjectServices>());
    s.main_project_of = [](const std::string& f) { return sessions::main_project_path(f); };
    s.purge_stores = [this](const std::string& folder, const std::optional<std::string>& key) -> Status {
      purged.push_back(folder + " -> " + key.value_or("null"));
      return {};
    };
  }
  App app;
  AppState* state = nullptr;
  std::vector<std::string> purged;
};

TEST_F(GitRegistry, WorktreeSharesTheMainRepositorysMemory) {
  // The expectations compare paths as plain strings, so both folders are made canonical first; a
  // temporary folder reached through a symlink would otherwise not match.
  const fs::path repo = fs::canonical(repo_with_commit(tmp / "app"));
  git(repo, {"worktree", "add", "-q", "-b", "feature", (tmp / "app-wt").string()});
  const fs::path wt = fs::canonical(tmp / "app-wt");
  fs::create_directories(repo / "sub");

  ASSERT_TRUE(add_project(app, repo.string()));
  ASSERT_TRUE(add_project(app, wt.string()));
  ASSERT_TRUE(add_project(app, (repo / "sub").string()));
  Config saved = load_config();
  EXPECT_EQ(saved.memoryRoots.at(wt.string()), repo.string());
  EXPECT_EQ(saved.memoryRoots.at(repo.string()), repo.string());
  EXPECT_EQ(saved.memoryRoots.at((repo / "sub").string()), repo.string());

  // While another folder of the repository stays, its memory is kept; the
  // last one takes it along.
  ASSERT_TRUE(remove_project(app, repo.string()));
  ASSERT_TRUE(remove_project(app, wt.string()));
  ASSERT_TRUE(remove_project(app, (repo / "sub").string()));
  // All three folders share the root repo. The first two removals still leave another folder using
  // it and pass no key; removing sub, the last, passes repo, although repo itself left the
  // registry two steps earlier.
  EXPECT_EQ(purged, (std::vector<std::string>{repo.string() + " -> null", wt.string() + " -> null",
                                              (repo / "sub").string() + " -> " + repo.string()}));
  saved = load_config();
  EXPECT_TRUE(saved.pendingCleanup.empty());
  EXPECT_TRUE(saved.projects.empty());
  EXPECT_TRUE(saved.memoryRoots.empty());
}

TEST_F(GitRegistry, PendingCleanupOfTheMainRepositoryRefusesItsWorktree) {
  const fs::path repo = fs::canonical(repo_with_commit(tmp / "app"));
  git(repo, {"worktree", "add", "-q", "-b", "feature", (tmp / "app-wt").string()});
  ASSERT_TRUE(add_project(app, repo.string()));
  app.try_state<ProjectServices>()->purge_stores = [](const std::string&, const std::optional<std::string>&) -> Status {
    return fail("vault busy");
  };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(remove_project(app, repo.string()));
  (void)testing::internal::GetCapturedStderr();
  // The worktree was never registered, so nothing is pending under its own path. It is refused
  // because its main project is the repository whose purge failed.
  EXPECT_EQ(add_project(app, (tmp / "app-wt").string()).error(), "上次移除的本地数据尚未清理完毕，请重启客户端后重试");
}

}  // namespace
}  // namespace kovra::app

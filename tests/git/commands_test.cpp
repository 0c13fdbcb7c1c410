/*
 * Runs the git and file-listing commands through the command table and checks their modes, reply
 * text and JSON key order. The fixture registers the commands, attaches a main loop to the app,
 * adds a worktree service that records tab ids, and commits a first file to a repository in a
 * temporary folder. Tests then go through call(), which gives one line starting with "ok" or
 * "error", or through ok(), which gives the reply as JSON. Later steps of a test build on the
 * repository state that earlier ones left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "app/app.hpp"
#include "app/worktree.hpp"
#include "git_repo.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/git_commands.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using test::answer_text;
using test::write_file;

class GitCommands : public test::GitTest {
 protected:
  GitCommands() {
    register_git_commands(table);
    loop.attach(app);
    // Stands in for closing a tab: the callback just records the id. It captures this and takes
    // mu, so the fixture must stay where it is while commands run.
    app.manage(std::make_unique<WorktreeServices>(WorktreeServices{[this](const std::string& tab) {
      std::lock_guard lock(mu);
      killed.push_back(tab);
    }}));
    main = repo_with_commit(tmp / "work" / "app");
  }
  std::string call(std::string name, const json::Json& args) {
    return answer_text(test::call_command(app, table, std::move(name), args.dump()));
  }
  // A failed command is recorded as a test failure without stopping the test, and an empty Json is
  // returned in place of the reply.
  json::Json ok(std::string name, const json::Json& args) {
    auto r = test::call_command(app, table, std::move(name), args.dump());
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : json::Json();
  }
  // Keys come out in the object's own iteration order, so comparing the vectors checks order as
  // well as names.
  static std::vector<std::string> keys(const json::Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }

  // Members are destroyed in reverse order, so loop, attached to app in the constructor, goes
  // before app does.
  App app;
  CommandTable table;
  test::MainLoop loop;
  std::mutex mu;
  std::vector<std::string> killed;
  Path main;
};

TEST_F(GitCommands, NamesAndModes) {
  struct Case {
    std::string name;
    Mode mode;
  } cases[] = {{"git_diff", Mode::Long},
               {"git_worktree_list", Mode::Long},
               {"git_worktree_create", Mode::Long},
               {"git_worktree_remove", Mode::Long},
               {"git_worktree_merge_and_remove", Mode::Long},
               {"fs_list_dir", Mode::Async},
               {"list_all_files", Mode::Long},
               {"relative_path", Mode::Sync}};
  // The size check catches a command registered without a row here; the lookups below catch a
  // missing one.
  EXPECT_EQ(table.size(), std::size(cases));
  for (const auto& c : cases) {
    const Command* cmd = table.find(c.name);
    ASSERT_NE(cmd, nullptr) << c.name;
    EXPECT_EQ(cmd->mode, c.mode) << c.name;
  }
  EXPECT_EQ(call("git_diff", json::Json::object()),
            "error invalid args `projectPath` for command `git_diff`: command git_diff missing required key "
            "projectPath");
}

TEST_F(GitCommands, DiffAndListReplies) {
  // This uncommitted edit gives the diff its file and makes the main worktree dirty in the list.
  write_file(main / "README.md", "changed\n");
  auto diff = ok("git_diff", {{"projectPath", main.string()}});
  EXPECT_EQ(keys(diff), (std::vector<std::string>{"isGitRepo", "noHead", "files", "error"}));
  EXPECT_EQ(diff["files"][0]["path"], "README.md");

  auto list = ok("git_worktree_list", {{"projectPath", main.string()}});
  EXPECT_EQ(keys(list), (std::vector<std::string>{"isGitRepo", "currentBranch", "worktrees", "error"}));
  EXPECT_EQ(keys(list["worktrees"][0]),
            (std::vector<std::string>{"path", "branch", "head", "isMain", "isDetached", "dirty"}));
  EXPECT_EQ(list["worktrees"][0]["dirty"], true);
}

TEST_F(GitCommands, WorktreeLifecycle) {
  // The worktree lands beside the repository: work/app with branch feat gives
  // work/.kovra-worktrees/app/feat. A null baseRef is accepted, and further down the key is left
  // out altogether.
  auto created = ok("git_worktree_create", {{"projectPath", main.string()}, {"branch", "feat"}, {"baseRef", nullptr}});
  const std::string path = created["path"];
  EXPECT_EQ(path, (tmp / "work" / ".kovra-worktrees" / "app" / "feat").string());
  EXPECT_EQ(call("git_worktree_create", {{"projectPath", main.string()}, {"branch", "-bad"}}),
            "error 分支名包含非法字符（不可含空格、.. 或以 - 开头）");

  // Committing inside the worktree gives feat a change that main lacks, so there is something to
  // merge.
  write_file(fs::path(path) / "f.txt", "x\n");
  commit_all(path, "work");
  EXPECT_EQ(call("git_worktree_merge_and_remove", {{"mainRepoPath", main.string()},
                                                   {"worktreePath", path},
                                                   {"branch", "feat"},
                                                   {"deleteBranch", true},
                                                   {"tabId", " tab-7 "}}),
            R"(ok "已将分支「feat」合并到「main」并清理 worktree（已删除分支）")");
  {
    // The callback pushes under the same mutex. The id arrives trimmed, " tab-7 " becoming
    // "tab-7".
    std::lock_guard lock(mu);
    EXPECT_EQ(killed, std::vector<std::string>{"tab-7"});
  }

  auto second = ok("git_worktree_create", {{"projectPath", main.string()}, {"branch", "other"}});
  EXPECT_EQ(call("git_worktree_remove", {{"mainRepoPath", main.string()},
                                         {"worktreePath", second["path"]},
                                         {"branch", "other"},
                                         {"force", false},
                                         {"deleteBranch", true}}),
            R"(ok "已移除 worktree并删除分支「other」")");
  // Even force does not allow the main repository to be removed.
  EXPECT_EQ(call("git_worktree_remove", {{"mainRepoPath", main.string()},
                                         {"worktreePath", main.string()},
                                         {"force", true},
                                         {"deleteBranch", false},
                                         {"tabId", nullptr}}),
            "error 禁止移除主仓库目录");
  // The path is again the main repository, yet the missing force is reported first: arguments are
  // checked before the command's own rules.
  EXPECT_TRUE(call("git_worktree_remove", {{"mainRepoPath", main.string()}, {"worktreePath", main.string()}})
                  .starts_with("error invalid args `force`"));
}

TEST_F(GitCommands, FileListings) {
  write_file(main / "src" / "a.rs", "x");
  // The untracked src/a.rs is listed, while .git is left out; fs_list_dir below does show .git,
  // and puts folders ahead of files.
  EXPECT_EQ(call("list_all_files", {{"projectPath", main.string()}}), R"(ok ["README.md","src/a.rs"])");
  EXPECT_EQ(call("list_all_files", {{"projectPath", (tmp / "nope").string()}}),
            "error 目录不存在: " + (tmp / "nope").string());
  auto entries = ok("fs_list_dir", {{"path", main.string()}});
  ASSERT_EQ(entries.size(), 3u);  // .git, src, README.md
  EXPECT_EQ(keys(entries[0]), (std::vector<std::string>{"name", "path", "isDir", "size", "mtimeMs"}));
  EXPECT_EQ(entries[0]["name"], ".git");
  EXPECT_EQ(entries[2]["name"], "README.md");
  EXPECT_EQ(call("fs_list_dir", {{"path", (tmp / "nope").string()}}), "error No such file or directory (os error 2)");
  // Neither path is created by the test, so the answer comes from the path text.
  EXPECT_EQ(call("relative_path", {{"base", "/w/app"}, {"path", "/w/app/src/x.ts"}}), R"(ok "src/x.ts")");
}

}  // namespace
}  // namespace kovra::app

// Real git repositories in a temporary folder, with a private home and
// global configuration so the user's own settings never reach a test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/run.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {

class GitTest : public ::testing::Test {
 protected:
  using Path = std::filesystem::path;

  GitTest() { std::filesystem::create_directories(home_dir()); }

  Path home_dir() const { return tmp / "home"; }

  // Runs git in `dir`; the test fails when it does not exit with 0.
  std::string git(const Path& dir, std::vector<std::string> args) {
    auto out = git_result(dir, std::move(args));
    EXPECT_EQ(out.exit_code, 0) << out.stderr;
    return out.stdout;
  }
  platform::RunOutput git_result(const Path& dir, std::vector<std::string> args) {
    platform::RunOptions o;
    o.program = "git";
    o.args = {"-C", dir.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.time_limit = std::chrono::seconds(30);
    auto out = platform::run(o);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? *out : platform::RunOutput{};
  }

  // A new repository on branch main with a local identity.
  Path init_repo(const Path& dir) {
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    git(dir, {"config", "user.name", "Test"});
    git(dir, {"config", "user.email", "test@example.invalid"});
    git(dir, {"config", "commit.gpgsign", "false"});
    return dir;
  }
  void commit_all(const Path& dir, const std::string& message) {
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "--no-verify", "-m", message});
  }
  // A repository with one commit of `file`.
  Path repo_with_commit(const Path& dir, const std::string& file = "README.md", const std::string& text = "hello\n") {
    init_repo(dir);
    write_file(dir / file, text);
    commit_all(dir, "first");
    return dir;
  }

  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv global{"GIT_CONFIG_GLOBAL", (tmp / "home" / ".gitconfig").string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp / "home" / ".config").string()};
  ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv lang{"LC_ALL", "C"};
  ScopedEnv language{"LANGUAGE", std::nullopt};
  ScopedEnv git_dir{"GIT_DIR", std::nullopt};
  ScopedEnv git_work_tree{"GIT_WORK_TREE", std::nullopt};
  ScopedEnv git_index{"GIT_INDEX_FILE", std::nullopt};
  ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", tmp.path().parent_path().string()};
};

}  // namespace kovra::test

/*
 * Checks the functions that run git for the diff, the worktree code and the helpers beside them:
 * error texts, output, environment, and what happens to running commands when reads are stopped.
 * The repositories are real, so git's own messages and exit codes take part in the results. Tests
 * that need a command in flight start it with std::async and must release the blocked git before
 * they leave, because the destructor of such a future waits for the call to end.
 */
#include "git/runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "app/worktree.hpp"
#include "git/worktree.hpp"
#include "git/roots.hpp"
#include "git_repo.hpp"
#include "gitdiff/diff.hpp"
#include "platform/process.hpp"
#include "support/fake_tool.hpp"

namespace kovra::git {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class GitRunners : public test::GitTest {};

TEST_F(GitRunners, GitMissingFromThePath) {
  fs::create_directories(tmp / "empty-bin");
  // The folder exists but is empty, so looking up git fails with ENOENT. The first two runners
  // share one wording for this, and run_git_in has its own.
  test::ScopedEnv path("PATH", (tmp / "empty-bin").string());
  const std::string missing = "No such file or directory (os error 2)";
  EXPECT_EQ(gitdiff::run_git(tmp.path().string(), {"status"}).error(), "无法执行 git（未安装或不在 PATH）: " + missing);
  EXPECT_EQ(app::run_git(tmp.path().string(), {"status"}).error(), "无法执行 git（未安装或不在 PATH）: " + missing);
  EXPECT_EQ(run_git_in(tmp.path(), {"status"}).error(), "Git 启动失败：" + missing);
  // The diff reports it as its first failure.
  auto diff = gitdiff::compute_diff(tmp.path().string());
  // compute_diff has no separate error result: a failure shows as isGitRepo being false, with the
  // runner's text in error.
  EXPECT_FALSE(diff.isGitRepo);
  EXPECT_EQ(diff.error, "无法执行 git（未安装或不在 PATH）: " + missing);
}

TEST_F(GitRunners, FailuresOutsideARepository) {
  // The fixture sets GIT_CEILING_DIRECTORIES to the parent of tmp, so git finds no repository
  // above the temporary folder. Its LC_ALL=C keeps git's messages in English, which the
  // comparisons below need.
  fs::create_directories(tmp / "plain");
  auto app_out = app::run_git((tmp / "plain").string(), {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(app_out);
  EXPECT_NE(app_out.error().find("not a git repository"), std::string::npos) << app_out.error();
  EXPECT_FALSE(app_out.error().ends_with("\n"));

  auto top = show_toplevel(tmp / "plain");
  ASSERT_FALSE(top);
  EXPECT_TRUE(top.error().starts_with("Git 无法读取工作树：fatal: not a git repository")) << top.error();
}

TEST_F(GitRunners, EmptyStderrFallsBackToStdoutOnlyForTheWorktreeRunner) {
  auto repo = repo_with_commit(tmp / "r");
  write_file(repo / "README.md", "changed\n");
  // `diff --exit-code` fails with the diff on stdout and nothing on stderr.
  auto app_out = app::run_git(repo.string(), {"diff", "--exit-code", "--no-color"});
  ASSERT_FALSE(app_out);
  EXPECT_TRUE(app_out.error().starts_with("diff --git a/README.md b/README.md")) << app_out.error();
  // The diff itself ends with a newline after +changed, so the text taken from stdout is trimmed
  // just as stderr is.
  EXPECT_TRUE(app_out.error().ends_with("+changed")) << app_out.error();
  auto diff_out = gitdiff::run_git(repo.string(), {"diff", "--exit-code", "--no-color"});
  ASSERT_FALSE(diff_out);
  // A failure can therefore carry an empty text: callers have to test the result, not the message.
  EXPECT_EQ(diff_out.error(), "");
}

TEST_F(GitRunners, SuccessfulOutputIsNotTrimmed) {
  auto repo = repo_with_commit(tmp / "r");
  // git prints the path with symbolic links resolved, so the expected value is canonical too. The
  // newline is git's own, and a caller that wants a bare path has to cut it.
  const std::string top = fs::canonical(repo).string() + "\n";
  EXPECT_EQ(app::run_git(repo.string(), {"rev-parse", "--show-toplevel"}).value(), top);
  EXPECT_EQ(gitdiff::run_git(repo.string(), {"rev-parse", "--show-toplevel"}).value(), top);
  EXPECT_EQ(run_git_in(repo, {"rev-parse", "--show-toplevel"}).value(), top);
}

TEST_F(GitRunners, RepositoryVariablesOfTheEnvironmentNeverReachRunGitIn) {
  auto repo = repo_with_commit(tmp / "r");
  // A GIT_DIR that does not exist makes git fail. The failure of app::run_git below shows the
  // variable is really in force, so the success of run_git_in means it was removed.
  test::ScopedEnv dir("GIT_DIR", (tmp / "nowhere").string());
  test::ScopedEnv index("GIT_INDEX_FILE", (tmp / "nowhere-index").string());
  EXPECT_EQ(run_git_in(repo, {"rev-parse", "--show-toplevel"}).value(), fs::canonical(repo).string() + "\n");
  // The other runners pass the environment on unchanged.
  EXPECT_FALSE(app::run_git(repo.string(), {"rev-parse", "--show-toplevel"}));

  // A caller's own GIT_INDEX_FILE takes effect after the removal.
  platform::RunOptions cmd = git_command(repo);
  cmd.args = {"ls-files", "--stage"};
  // The repository's own index holds README.md, so the output would not be empty if this setting
  // were lost.
  cmd.env_set["GIT_INDEX_FILE"] = (tmp / "private-index").string();
  auto out = platform::run(cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->stderr;
  EXPECT_EQ(out->stdout, "");  // a fresh private index is empty
}

// A hook that starts a server in the background hands it git's output pipes:
// the runner returns once git has ended, and the server is left running.
TEST_F(GitRunners, AProcessAHookLeftRunningDoesNotHoldTheRunner) {
  test::adopt_orphans();
  auto repo = repo_with_commit(tmp / "r");
  const fs::path pid_file = tmp / "server.pid";
  // The sleep inherits the hook's output and keeps the pipes open for 300 seconds after git has
  // ended. The hook records its process id so that the test can find it and end it.
  write_file(repo / ".git" / "hooks" / "post-commit",
             "#!/bin/sh\necho hook ran\nsleep 300 &\necho $! > '" + pid_file.string() + "'\n");
  fs::permissions(repo / ".git" / "hooks" / "post-commit", fs::perms::owner_all, fs::perm_options::add);

  auto commit = std::async(std::launch::async, [&] {
    return app::run_git(repo.string(), {"commit", "-q", "--allow-empty", "-m", "second"});
  });
  // 60 seconds is well short of the 300 the pipes stay open, so a runner that reads to their end
  // shows up as a timeout. The outcome is only stored here and asserted after the kill, since
  // leaving earlier would make the future's destructor wait for that runner.
  const bool returned = commit.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  pid_t server = 0;
  if (auto text = test::read_file(pid_file); !text.empty()) server = std::stoi(text);
  // Stops before the kill if no id was read: kill with 0 would signal the test's own process
  // group.
  ASSERT_GT(server, 0);
  EXPECT_TRUE(platform::process_exists(server)) << "the hook's process was killed";
  ::kill(server, SIGKILL);
  EXPECT_TRUE(test::wait_process_gone(server));
  ASSERT_TRUE(returned) << "the runner waited for the hook's background process";
  EXPECT_TRUE(commit.get()) << "the commit itself succeeded";
  EXPECT_EQ(git(repo, {"log", "--format=%s", "-1"}), "second\n");
}

// A FIFO in the folder holds a read of its files until git's time limit.
// Once reads are stopped such a read is killed and every read started
// meanwhile ends at once, through each runner; writes are left to finish,
// and reads run again once the stop has ended.
TEST_F(GitRunners, StoppedReadsEndAtOnceAndWritesFinish) {
  using namespace std::chrono_literals;
  const Path repo = repo_with_commit(tmp / "r");
  // git reads .gitignore when it collects untracked files, so both status and add block on the
  // FIFO while nobody has it open for writing.
  const Path fifo = repo / ".gitignore";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto held = std::async(std::launch::async, [&] { return run_git(repo.string(), {"status"}, Access::kReadOnly); });
  // Still running after 300 ms, the read is taken to be blocked; had it already ended, the stop
  // below would prove nothing.
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
  // A write that reads the FIFO too: it waits as long as nobody opens the other end.
  auto write = std::async(std::launch::async, [&] { return run_git_write_in(repo, {"add", "-A"}); });
  {
    // The stop lasts as long as this object, so the checks on stopped reads belong inside the
    // block and the final read outside it.
    const StopReads stop;
    ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(held.get().error(), stopped_text());
    const auto started = std::chrono::steady_clock::now();
    // run_git_in puts its own prefix before the text, while the diff and the worktree list report
    // it bare.
    EXPECT_EQ(run_git_in(repo, {"status", "--porcelain"}).error(), "Git 无法读取工作树：" + stopped_text());
    EXPECT_EQ(gitdiff::compute_diff(repo.string()).error, stopped_text());
    EXPECT_EQ(list_worktrees(repo.string()).error, stopped_text());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The stop is still in force here, so a timeout shows that the write was not killed with the
    // reads.
    EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout);
  }
  // The write goes on once the FIFO's other end opens.
  while (write.wait_for(10ms) != std::future_status::ready)
    if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  // The loop above retries because opening a FIFO for writing with O_NONBLOCK fails at once while
  // no reader has it open.
  EXPECT_TRUE(write.get());
  // Has to go before the last read, which would block on it again now that nothing stops reads.
  fs::remove(fifo);
  EXPECT_TRUE(run_git(repo.string(), {"status"}, Access::kReadOnly));
}

TEST_F(GitRunners, CanonicalWorkDir) {
  fs::create_directories(tmp / "d" / "sub");
  write_file(tmp / "file.txt", "x");
  fs::create_directory_symlink(tmp / "d", tmp / "link");

  EXPECT_EQ(canonical_work_dir(tmp / "link" / "sub" / "..").value(), fs::canonical(tmp / "d"));
  // A path that exists but is no folder gets a fixed text, while one that does not exist keeps the
  // system's message.
  EXPECT_EQ(canonical_work_dir(tmp / "file.txt").error(), "工作目录不可用");
  EXPECT_EQ(canonical_work_dir(tmp / "missing").error(), "No such file or directory (os error 2)");
}

TEST_F(GitRunners, MainProjectOfWorktree) {
  auto main = repo_with_commit(tmp / "main");
  fs::create_directories(main / "src" / "deep");
  git(main, {"worktree", "add", "-q", "-b", "feat", (tmp / "linked").string()});
  fs::create_directories(tmp / "linked" / "src");
  fs::create_directories(tmp / "outside");
  git(tmp.path(), {"init", "-q", "--bare", (tmp / "bare.git").string()});
  // A submodule of the main project.
  auto lib = repo_with_commit(tmp / "lib");
  // git refuses local file paths as submodule sources by default; the setting lifts this for one
  // command only.
  git(main, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "modules/lib"});

  const fs::path canonical_main = fs::canonical(main);
  // A path inside the main project or a linked worktree gives the canonical main project.
  // Otherwise the input comes back as it was, not canonicalised: a plain folder, a bare
  // repository, a path that does not exist, and a submodule, which is a project of its own.
  struct Case {
    fs::path input;
    fs::path expected;
  } cases[] = {
      {tmp / "linked", canonical_main},
      {tmp / "linked" / "src", canonical_main},
      {main, canonical_main},
      {main / "src" / "deep", canonical_main},
      {tmp / "outside", tmp / "outside"},
      {tmp / "bare.git", tmp / "bare.git"},
      {main / "modules" / "lib", main / "modules" / "lib"},
      {tmp / "missing", tmp / "missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(main_project_of_worktree(c.input), c.expected) << c.input;
}

TEST_F(GitRunners, PathToPlainStringAndMainProjectPath) {
  struct Case {
    std::string input, expected;
  } cases[] = {{"\\\\?\\C:\\a", "C:\\a"},
               {"C:\\a", "C:\\a"},
               {"\\\\?\\", ""},
               {"\\\\?\\UNC\\server\\share", "UNC\\server\\share"},
               {"/home/u/p", "/home/u/p"}};
  for (const auto& c : cases) EXPECT_EQ(path_to_plain_string(c.input).value(), c.expected) << c.input;
  EXPECT_EQ(path_to_plain_string(fs::path(std::string("/a/\xff"))).error(), "项目路径不是 UTF-8");

  auto main = repo_with_commit(tmp / "main");
  git(main, {"worktree", "add", "-q", "-b", "feat", (tmp / "linked").string()});
  fs::create_directories(tmp / "plain");
  fs::create_directory_symlink(tmp / "plain", tmp / "plain-link");
  // Unlike main_project_of_worktree, this gives no value for a path that does not exist, and a
  // plain folder comes back canonical.
  EXPECT_EQ(sessions::main_project_path(tmp / "missing"), std::nullopt);
  EXPECT_EQ(sessions::main_project_path(tmp / "plain-link"), fs::canonical(tmp / "plain").string());
  EXPECT_EQ(sessions::main_project_path(tmp / "linked"), fs::canonical(main).string());
  EXPECT_EQ(sessions::main_project_path(main), fs::canonical(main).string());
}

// The count covers the bytes that were still a valid start: in a\xe4\xb8x two bytes fit before x
// breaks the sequence. If the input ends there instead, it is reported as incomplete. \xed\xa0
// would begin a surrogate, so only its first byte counts.
TEST(GitUtf8, StrictDecodingNamesTheByteIndex) {
  EXPECT_EQ(decode_utf8_strict("abc\xe4\xb8\xad").value(), "abc\xe4\xb8\xad");
  EXPECT_EQ(decode_utf8_strict("ab\xff").error(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(decode_utf8_strict("a\xe4\xb8x").error(), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(decode_utf8_strict("a\xe4\xb8").error(), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(decode_utf8_strict("\xed\xa0\x80").error(), "invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace kovra::git

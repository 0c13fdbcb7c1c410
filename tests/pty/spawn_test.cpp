// pty_spawn through the command table: the refusal texts of each path, the
// external engine in its project and worktrees, the remote continuation
// (with an ssh stand-in that runs the remote command here) and the local agy.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "app/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/pty_commands.hpp"
#include "platform/run.hpp"
#include "pty/spawn.hpp"
#include "session_fixture.hpp"
#include "shell/command_harness.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void git(const fs::path& cwd, std::vector<std::string> args) {
  platform::RunOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.cwd = cwd;
  // Author and committer come from the environment, so the commits work on a machine where git has
  // no user configured.
  o.env_set = {{"GIT_AUTHOR_NAME", "t"},
               {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
               {"GIT_COMMITTER_NAME", "t"},
               {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
  auto out = platform::run(o);
  // A failed ASSERT leaves this helper but not the test that called it; the test is marked as
  // failed and runs on.
  ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr : out.error());
}

void make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  // The branch name is given so that it does not depend on the machine's git settings. The commit
  // below is needed because worktrees are checked out from it.
  git(dir, {"init", "-q", "-b", "main"});
  test::write_file(dir / "README", "hello\n");
  git(dir, {"add", "README"});
  git(dir, {"commit", "-q", "-m", "first"});
}

void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body);
  // The scripts are started as programs, so they need the execute bit, which a newly written file
  // does not have.
  fs::permissions(path, fs::perms::owner_all);
}

// Runs the pty_spawn command as the application registers it, on top of the live-session fixture.
// Scripts put into `bin` stand in for codex, ssh and agy, and `spawn` fills in a full set of
// arguments so that each test names just what it changes.
class SpawnTest : public test::SessionTest {
 protected:
  SpawnTest() {
    app::register_pty_commands(table);
    app_state = &app->manage(std::make_unique<app::AppState>(app::default_config()));
    fs::create_directories(bin);
  }

  Result<json::Json> spawn(const json::Json& extra) {
    json::Json args = {{"tabId", "tab"}, {"cwd", dir.path().string()}, {"args", json::Json::array()},
                       {"cols", 80},     {"rows", 24},                  {"colorScheme", "dark"}};
    // Keys given by the test replace the defaults or add to them, so a case can swap `cwd` or
    // `args` as easily as add `engine`.
    for (auto& [k, v] : extra.items()) args[k] = v;
    return test::call_command(*app, table, "pty_spawn", json::dump_compact(args));
  }
  void add_project(const std::string& path) {
    app_state->with_config([&](app::Config& c) {
      app::ProjectEntry entry;
      entry.path = path;
      entry.name = "proj";
      c.projects.push_back(entry);
    });
  }
  std::string error_of(const json::Json& extra) {
    auto r = spawn(extra);
    // Success gives "ok", so a case that should have been refused fails with a readable
    // difference.
    return r ? "ok" : r.error();
  }
  std::uint64_t gen_of(const Result<json::Json>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // 0 is not a valid generation, so callers can test for it and stop, instead of waiting for
    // output that will not come.
    return r ? r->get<std::uint64_t>() : 0;
  }

  app::CommandTable table;
  app::AppState* app_state = nullptr;
  // The order of these members matters: PATH is built from `bin`, so `bin` has to be declared
  // first. The constructor body, which creates the folder, runs after all of them.
  fs::path bin = dir.path() / "bin";
  // `bin` stands first, so its scripts are found before installed programs of the same name, while
  // sh, git and the rest still come from the old PATH.
  test::ScopedEnv path{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))};
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "cfg").string()};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
};

TEST_F(SpawnTest, ExternalEngineRefusals) {
  const fs::path project = dir.path() / "proj";
  fs::create_directories(project / "sub");
  add_project(project.string());
  const std::string p = project.string();
  // The rows also show how input is read: the engine name is trimmed before it is reported, and a
  // project path of blanks counts as none. A plain subfolder of the project is refused too, since
  // the working folder must be the project itself or one of its worktrees.
  const std::pair<json::Json, std::string> cases[] = {
      {{{"engine", "Codex"}}, "不支持的执行引擎：Codex"},
      {{{"engine", " gemini "}}, "不支持的执行引擎：gemini"},
      {{{"engine", "claude"}, {"accountLogin", true}},
       "外部执行引擎仅支持本机普通交互会话，不可与换登、原生回退或远程接续混用。"},
      {{{"engine", "claude"}, {"forceNative", true}},
       "外部执行引擎仅支持本机普通交互会话，不可与换登、原生回退或远程接续混用。"},
      {{{"engine", "codex"}, {"continuation", {{"host", "h"}, {"directory", "/d"}}}},
       "外部执行引擎仅支持本机普通交互会话，不可与换登、原生回退或远程接续混用。"},
      {{{"engine", "claude"}, {"args", {"--x"}}}, "外部执行引擎不接受 agy 启动参数。"},
      {{{"engine", "claude"}, {"projectPath", "   "}}, "启动外部执行引擎时必须指定已登记项目。"},
      {{{"engine", "claude"}}, "启动外部执行引擎时必须指定已登记项目。"},
      {{{"engine", "codex"}, {"projectPath", (dir.path() / "elsewhere").string()}},
       "目标项目未在当前工作区登记，已拒绝启动外部执行引擎。"},
      {{{"engine", "codex"}, {"projectPath", p}, {"cwd", (project / "sub").string()}},
       "工作目录不属于当前已登记项目或其关联 Git Worktree。"},
      {{{"engine", "codex"}, {"projectPath", p}, {"cwd", (project / "missing").string()}},
       "会话工作目录不可用：No such file or directory (os error 2)"},
  };
  for (const auto& [extra, error] : cases) EXPECT_EQ(error_of(extra), error) << extra.dump();
  EXPECT_EQ(pty::session_count(*state.tables.sessions), 0u);
}

TEST_F(SpawnTest, ExternalEngineStartsInItsProjectAndItsWorktrees) {
  const fs::path project = dir.path() / "proj";
  make_repo(project);
  git(project, {"worktree", "add", "-q", (dir.path() / "wt").string()});
  // Registered with a trailing slash and requested without one, so the two paths must be compared
  // in a form where that makes no difference.
  add_project(project.string() + "/");
  write_script(bin / "codex",
               "[ \"$1\" = --version ] && { echo 'codex-cli 1.0.0'; exit 0; }\n"
               "echo \"CODEX[$TERM][$KOVRA_TAB_ID][$*] in $(pwd)\"; exec sleep 30\n");
  // The child inherits the test's environment, so a tab id set outside would show up in its
  // output. With it removed, the empty brackets below prove that the external engine is not given
  // one.
  test::ScopedEnv tab_var("KOVRA_TAB_ID", std::nullopt);
  for (const fs::path& cwd : {project, dir.path() / "wt"}) {
    auto gen = gen_of(spawn({{"engine", " codex "}, {"projectPath", project.string()}, {"cwd", cwd.string()}}));
    ASSERT_NE(gen, 0u);
    EXPECT_TRUE(log->wait_output({"tab", gen}, "CODEX[xterm-256color][][] in " + fs::canonical(cwd).string()));
  }
}

// Worktrees whose folder names hold a line feed or end in a space start;
// the folders their names would be misread as are no worktrees.
TEST_F(SpawnTest, ExternalEngineTakesWorktreeFolderNamesAsTheyStand) {
  const fs::path project = dir.path() / "proj";
  make_repo(project);
  const fs::path feed = dir.path() / "line\nbreak", spaced = dir.path() / "wt with spaces ";
  // Without `--detach` git would name a new branch after the folder, and a name with a line feed
  // is not a valid branch name.
  for (const fs::path& wt : {feed, spaced}) git(project, {"worktree", "add", "-q", "--detach", wt.string()});
  // These are what a careless reading of git's worktree list would give: "line" if the name were
  // cut at the line feed, and the other without its last space. They are created so that the
  // refusal is about the worktree and not about a missing folder.
  const fs::path first_line = dir.path() / "line", trimmed = dir.path() / "wt with spaces";
  fs::create_directories(first_line);
  fs::create_directories(trimmed);
  add_project(project.string());
  write_script(bin / "codex",
               "[ \"$1\" = --version ] && { echo 'codex-cli 1.0.0'; exit 0; }\n"
               "echo \"CODEX in [$(pwd | tr '\\n' '|')]\"; exec sleep 30\n");
  const auto request = [&](const fs::path& cwd) {
    return json::Json{{"engine", "codex"}, {"projectPath", project.string()}, {"cwd", cwd.string()}};
  };
  for (const fs::path& cwd : {feed, spaced}) {
    auto gen = gen_of(spawn(request(cwd)));
    ASSERT_NE(gen, 0u) << cwd;
    // The script turns each line feed from `pwd` into '|', including the one that ends its output.
    // "line" and "break" therefore arrive as "line|break|", and the closing bar also makes a
    // trailing space visible.
    std::string shown = fs::canonical(cwd).string() + "\n";
    std::replace(shown.begin(), shown.end(), '\n', '|');
    EXPECT_TRUE(log->wait_output({"tab", gen}, "CODEX in [" + shown + "]")) << cwd;
  }
  for (const fs::path& cwd : {first_line, trimmed})
    EXPECT_EQ(error_of(request(cwd)), "工作目录不属于当前已登记项目或其关联 Git Worktree。") << cwd;
}

TEST_F(SpawnTest, RemoteContinuationRefusals) {
  const fs::path repo = dir.path() / "src";
  const json::Json ok_target = {{"host", "user@build-1.example"}, {"directory", "/srv/proj"}};
  // Not a git repository: git's own message.
  fs::create_directories(repo);
  // The target is a valid one, so the error can come only from the source folder.
  auto not_git = error_of({{"cwd", repo.string()}, {"continuation", ok_target}});
  EXPECT_NE(not_git.find("not a git repository"), std::string::npos) << not_git;

  make_repo(repo);
  // The repository is clean at this point, so each row is refused for its target. A host starting
  // with '-' would be read by ssh as an option. "~/proj" is refused because it is not absolute.
  // U+0085 is a control character that takes two bytes in UTF-8, so a check of single bytes below
  // 0x20 would miss it.
  const std::pair<json::Json, std::string> checks[] = {
      {{{"host", ""}, {"directory", "/d"}}, "请输入有效的 SSH 主机别名或 user@host。"},
      {{{"host", "-oProxyCommand=x"}, {"directory", "/d"}}, "请输入有效的 SSH 主机别名或 user@host。"},
      {{{"host", "a b"}, {"directory", "/d"}}, "请输入有效的 SSH 主机别名或 user@host。"},
      {{{"host", "my_alias"}, {"directory", "~/proj"}}, "请输入 B 环境中的绝对项目路径。"},
      {{{"host", "my_alias"}, {"directory", "proj"}}, "请输入 B 环境中的绝对项目路径。"},
      {{{"host", "my_alias"}, {"directory", "/a\tb"}}, "请输入 B 环境中的绝对项目路径。"},
      {{{"host", "my_alias"}, {"directory", "/a\u0085b"}}, "请输入 B 环境中的绝对项目路径。"},
  };
  for (const auto& [target, error] : checks)
    EXPECT_EQ(error_of({{"cwd", repo.string()}, {"continuation", target}}), error) << target.dump();

  for (int i = 0; i < 20; ++i) test::write_file(repo / fmt::format("new{:02d}", i), "x");
  std::string expected = "来源工作区有未提交改动，请先提交并同步。\n";
  // Of the 20 new files the refusal names the first twelve. The heading already ends in a line
  // feed, so the first entry gets none before it and the last has none after it.
  for (int i = 0; i < 12; ++i) expected += fmt::format("{}?? new{:02d}", i ? "\n" : "", i);
  EXPECT_EQ(error_of({{"cwd", repo.string()}, {"continuation", ok_target}}), expected);
}

// The refusal lists the files by their own names; one holding a control
// character stays quoted, as it goes to a terminal.
TEST_F(SpawnTest, RemoteContinuationRefusalNamesTheFiles) {
  const fs::path repo = dir.path() / "src";
  make_repo(repo);
  // `git mv` stages the rename, which git reports as one entry with two names. Both must be shown,
  // the new one with its quotes as they are.
  git(repo, {"mv", "README", "new \"r\".md"});
  for (const char* name : {"文档.txt", "say \"hi\".txt", "tab\there.txt"}) test::write_file(repo / name, "x");
  const json::Json target = {{"host", "my_alias"}, {"directory", "/srv/proj"}};
  // Git's usual output would put the names with quotes or Chinese characters in quotes and escape
  // them. Here just the name with the tab keeps that form. The staged change comes first, then the
  // new files in byte order.
  EXPECT_EQ(error_of({{"cwd", repo.string()}, {"continuation", target}}),
            "来源工作区有未提交改动，请先提交并同步。\n"
            "R  README -> new \"r\".md\n"
            "?? say \"hi\".txt\n"
            "?? \"tab\\there.txt\"\n"
            "?? 文档.txt");
}

TEST_F(SpawnTest, RemoteContinuationRunsTheScriptOnTheOtherSide) {
  const fs::path source = dir.path() / "src";
  // The space and the apostrophe check the quoting: the path passes through the command line given
  // to ssh and a shell on the other side, and a mistake in either would split it or end the quote
  // early.
  const fs::path remote = dir.path() / "it's remote";
  make_repo(source);
  git(dir.path(), {"clone", "-q", source.string(), remote.string()});
  // ssh stand-in: records its arguments and runs the remote command here.
  write_script(bin / "ssh", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/ssh.args\"; exec /bin/sh -c \"$8\"\n");
  write_script(bin / "agy", "echo \"REMOTE AGY in $(pwd) TERM=$TERM\"\n");

  const json::Json target = {{"host", "user@b-host"}, {"directory", remote.string()}};
  // accountLogin does not reach the remote session.
  auto gen = gen_of(spawn({{"cwd", source.string()}, {"continuation", target}, {"accountLogin", true}}));
  EXPECT_TRUE(log->wait_output({"tab", gen}, "REMOTE AGY in " + remote.string() + " TERM=xterm-256color"));
  EXPECT_EQ(log->wait_exit({"tab", gen}), 0u);
  auto args = test::read_file(bin / "ssh.args");
  EXPECT_TRUE(args.starts_with("-tt\n-o\nStrictHostKeyChecking=yes\n-o\nConnectTimeout=10\n--\nuser@b-host\nexec sh -c "))
      << args;

  // The remote side refuses a working tree with changes, naming them.
  test::write_file(remote / "文档.txt", "x");
  // The source is still clean, so the local check passes and the refusal comes from the script on
  // the other side. It arrives as terminal output and exit code 1, not as an error of the spawn
  // call.
  gen = gen_of(spawn({{"cwd", source.string()}, {"continuation", target}}));
  EXPECT_TRUE(log->wait_output({"tab", gen}, "B 工作区有未提交改动：\r\n?? 文档.txt"));
  EXPECT_EQ(log->wait_exit({"tab", gen}), 1u);
}

TEST_F(SpawnTest, AccountSwitchRefusalLeavesTheRunningSession) {
  auto live = start("tab", "exec sleep 30", opts().agy());
  state.services.pty_spawn_guard = [](const std::string&, bool, bool remote) -> Status {
    if (remote) return {};
    return fail("正在切换账号，请稍候");
  };
  EXPECT_EQ(error_of({}), "正在切换账号，请稍候");
  // This request names no project, which would be refused by itself. Getting the guard's text
  // shows that the account switch is asked first.
  EXPECT_EQ(error_of({{"engine", "claude"}}), "正在切换账号，请稍候");
  EXPECT_TRUE(pty::lock_if_current_gen(*state.tables.sessions, "tab", live));
}

TEST_F(SpawnTest, LocalAgyStartsWithItsSessionVariables) {
  // The file is not called agy, so it can be found only through the path in the settings.
  const fs::path agy = bin / "my-agy";
  write_script(agy, "echo \"AGY[$*][$KOVRA_TAB_ID][$KOVRA_PTY_GEN]\"; exec sleep 30\n");
  app_state->with_config([&](app::Config& c) {
    c.settings.agyPath = agy.string();
    c.settings.hookPort = 0;
  });
  // An engine made of blanks counts as none given, which selects the local agy.
  auto gen = gen_of(spawn({{"args", {"--resume", "abc"}}, {"engine", "  "}}));
  ASSERT_NE(gen, 0u);
  // Just the end of the argument list is compared, which leaves room for arguments put before the
  // user's. The generation in the child's environment has to be the number the call returned.
  EXPECT_TRUE(log->wait_output({"tab", gen}, fmt::format("--resume abc][tab][{}]", gen)));
  {
    // The block ends the lock on the sessions before the commands below run. Inside it `table`
    // means the locked session table and hides the command table of the fixture.
    auto table = state.tables.sessions->lock();
    auto* s = table.find("tab");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->localAgy);
    EXPECT_FALSE(s->hookToken.empty());
  }
  // Argument errors come from the framework, before any check.
  auto bad = test::call_command(*app, table, "pty_spawn", R"({"tabId":"t","cwd":"/","args":[],"cols":70000,"rows":1,"colorScheme":"dark"})");
  // 70000 columns do not fit the 16 bits a terminal size has, so the call fails. The count below
  // shows that the earlier session is still the one there is.
  EXPECT_FALSE(bad);
  EXPECT_EQ(test::call_command(*app, table, "active_session_count", "{}").value(), 1);
}

// A project folder moved or deleted since (or a file in its place) fails the
// spawn with a text naming it before any child is forked; the tab's running
// session stays.
TEST_F(SpawnTest, AWorkingFolderThatIsGoneIsNamed) {
  // A fork handler cannot be removed once registered and goes on running for later tests in this
  // process, so its counter must outlive the test body.
  static std::atomic<int> forks = 0;
  // The first handler runs in the parent just before each fork, so the count rises even if the
  // child fails at once.
  ASSERT_EQ(::pthread_atfork([] { ++forks; }, nullptr, nullptr), 0);
  const fs::path agy = bin / "my-agy";
  write_script(agy, "exec sleep 30\n");
  app_state->with_config([&](app::Config& c) {
    c.settings.agyPath = agy.string();
    c.settings.hookPort = 0;
  });
  test::write_file(dir.path() / "file", "x");
  auto live = start("tab", "exec sleep 30", opts().agy());
  // A missing folder, a folder below a missing one and a plain file are all reported with the same
  // text and the path that was asked for.
  for (const fs::path& cwd : {dir.path() / "moved", dir.path() / "moved" / "sub", dir.path() / "file"}) {
    // Other starts, such as the live session above, may already have raised the counter, so each
    // round compares with its own starting value and not with zero.
    const int before = forks;
    EXPECT_EQ(error_of({{"cwd", cwd.string()}}), "目录不存在: " + cwd.string());
    EXPECT_EQ(forks, before) << cwd;
  }
  EXPECT_TRUE(pty::lock_if_current_gen(*state.tables.sessions, "tab", live));
}

TEST(RemoteCommand, Script) {
  auto script = pty::continuation_script();
  // The folder reaches the script as a parameter and is not pasted into its text, so the text is
  // the same for every folder. If `cd` fails, the script stops before it checks or starts anything
  // in the wrong place.
  EXPECT_TRUE(script.starts_with("cd \"$1\" || exit 1\n"));
  // `exec` lets agy take the shell's place, so its exit code becomes that of the remote command.
  EXPECT_TRUE(script.ends_with("\nexec agy"));
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 11);
}

}  // namespace
}  // namespace kovra

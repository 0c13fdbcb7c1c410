#include "platform/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/sys_error.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Reaps the child, expecting that to work.
ExitStatus wait_exit(Child& child) {
  auto status = child.wait();
  EXPECT_TRUE(status) << status.error();
  return status.value_or(ExitStatus{});
}

// Reads a stream to its end.
std::string read_to_end(Child& child, ChildStream s) {
  std::string out;
  char buf[4096];
  while (child.has_stream(s)) {
    auto ready = child.wait_ready(false, false, 1000ms);
    if (!ready) break;
    auto n = child.read(s, buf);
    if (!n) break;
    if (*n) out.append(buf, **n);
  }
  return out;
}

void make_file(const fs::path& p, fs::perms perms) {
  test::write_file(p, "#!/nothing\n");
  fs::permissions(p, perms, fs::perm_options::replace);
}

TEST(FindProgramOnPath, FollowsSearchRules) {
  test::TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  fs::create_directories(tmp / "c");
  make_file(tmp / "a/plain", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  fs::create_directories(tmp / "b/plain");                                     // a directory
  make_file(tmp / "c/plain", fs::perms::owner_all);
  make_file(tmp / "a/first", fs::perms::owner_all);
  make_file(tmp / "c/first", fs::perms::owner_all);
  make_file(tmp / "a/noexec", fs::perms::owner_read);
  fs::create_directories(tmp / "b/dir");
  std::string a = (tmp / "a").string(), b = (tmp / "b").string(), c = (tmp / "c").string();
  std::string path = a + "::" + b + ":" + c + "/";

  struct Case {
    std::string name;
    std::string path;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"plain", path, tmp / "c/plain"},  // skips a non-executable file and a directory
      {"first", path, tmp / "a/first"},  // the first folder wins
      {"noexec", path, std::nullopt},    // only a non-executable file exists
      {"dir", path, std::nullopt},       // only a directory exists
      {"missing", path, std::nullopt},
      {"plain", "", std::nullopt},             // empty PATH
      {"plain", ":" + a, std::nullopt},        // an empty entry is not the current folder
      {"plain", fs::relative(c).string() + ":" + a, std::nullopt},  // nor is a relative one searched
      {"./rel/x", path, fs::path("./rel/x")},  // a name with '/' is used as is
      {"/no/such", path, fs::path("/no/such")},
      {"", path, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_program_on_path(c.name, c.path), c.want) << c.name << " on " << c.path;
  }
}

TEST(Environment, SetUnsetGet) {
  Environment env{"A=1", "AB=2", "A=3", "B=x=y"};
  EXPECT_EQ(environment_get(env, "A"), "1");
  EXPECT_EQ(environment_get(env, "B"), "x=y");
  EXPECT_EQ(environment_get(env, "AB"), "2");
  EXPECT_EQ(environment_get(env, "C"), std::nullopt);
  environment_set(env, "A", "new");
  EXPECT_THAT(env, testing::ElementsAre("AB=2", "B=x=y", "A=new"));
  environment_unset(env, "AB");
  environment_unset(env, "ZZ");
  EXPECT_THAT(env, testing::ElementsAre("B=x=y", "A=new"));
  environment_set(env, "E", "");
  EXPECT_EQ(environment_get(env, "E"), "");
}

TEST(Environment, CurrentMatchesProcess) {
  test::ScopedEnv guard("KOVRA_PROCESS_TEST", "v 1");
  EXPECT_EQ(environment_get(current_environment(), "KOVRA_PROCESS_TEST"), "v 1");
}

TEST(Spawn, FailuresGiveSystemErrorText) {
  test::TempDir tmp;
  make_file(tmp / "noexec", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(tmp / "dir");
  struct Case {
    SpawnOptions options;
    int err;
  };
  Case cases[] = {
      {{.program = (tmp / "missing").string()}, ENOENT},
      {{.program = "kovra-no-such-program", .env = Environment{"PATH=" + tmp.path().string()}}, ENOENT},
      {{.program = "noexec", .env = Environment{"PATH=" + tmp.path().string()}}, ENOENT},
      {{.program = (tmp / "noexec").string()}, EACCES},
      {{.program = (tmp / "dir").string()}, EACCES},
  };
  for (const auto& c : cases) {
    auto child = spawn(c.options);
    ASSERT_FALSE(child) << c.options.program;
    EXPECT_EQ(child.error(), system_error_text(c.err)) << c.options.program;
  }
  // A working folder that is gone is named as such, not as a missing program.
  auto child = spawn({.program = "/bin/true", .cwd = tmp / "missing"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "工作目录不可用 " + (tmp / "missing").string() + ": " + system_error_text(ENOENT));
}

TEST(Spawn, ChildGetsArgsEnvCwdAndOwnGroupOnly) {
  test::FakeTools tools;
  tools.install("tool", {{"recordEnv", {"KEEP", "DROP", "PATH"}}});
  // A descriptor of ours without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  Environment env{"KEEP=1", "PATH=" + tools.bin_dir().string()};
  auto child = spawn({.program = "tool", .args = {"a b", "", "'q'", "$HOME", "*"}, .cwd = tools.dir(), .env = env});
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_exit(*child).exit_code, 0);

  auto records = tools.records("tool");
  ASSERT_EQ(records.size(), 1u);
  const json& r = records[0];
  EXPECT_EQ(r["argv0"], "tool");
  EXPECT_EQ(r["args"], json({"a b", "", "'q'", "$HOME", "*"}));
  EXPECT_EQ(fs::path(r["cwd"].get<std::string>()), fs::canonical(tools.dir()));
  EXPECT_EQ(r["env"], json({{"KEEP", "1"}, {"DROP", nullptr}, {"PATH", tools.bin_dir().string()}}));
  EXPECT_EQ(r["pgid"], r["pid"]);
  EXPECT_EQ(r["pid"], child->pid());
  EXPECT_EQ(r["openFds"], json({0, 1, 2}));
}

TEST(Spawn, StdinNullAndPipes) {
  auto cat = spawn({.program = "/bin/cat"});  // stdin defaults to /dev/null
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_FALSE(cat->has_stdin());
  EXPECT_EQ(read_to_end(*cat, ChildStream::kStdout), "");
  EXPECT_EQ(wait_exit(*cat).exit_code, 0);

  auto echo = spawn({.program = "/bin/cat", .stdin_mode = Stdio::kPipe});
  ASSERT_TRUE(echo) << echo.error();
  std::string text = "hello\n";
  auto n = echo->write_stdin(text);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, text.size());
  echo->close_stdin();
  EXPECT_EQ(read_to_end(*echo, ChildStream::kStdout), text);
  EXPECT_EQ(read_to_end(*echo, ChildStream::kStderr), "");
  EXPECT_EQ(wait_exit(*echo).exit_code, 0);
}

TEST(Spawn, WritingToAChildThatStoppedReadingIsNoSignal) {
  auto child = spawn({.program = "/bin/true", .stdin_mode = Stdio::kPipe});
  ASSERT_TRUE(child) << child.error();
  // Exit observed without reaping, so the pipe's reader is surely gone.
  while (true) {
    auto exited = child->peek_exit();
    ASSERT_TRUE(exited) << exited.error();
    if (*exited) break;
    ASSERT_TRUE(child->wait_ready(false, true, 1000ms));
  }
  std::string data(1 << 16, 'x');
  auto n = child->write_stdin(data);
  ASSERT_TRUE(n) << n.error();  // and this process is still alive
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(child->has_stdin());
  EXPECT_EQ(wait_exit(*child).exit_code, 0);
}

TEST(Spawn, PeekExitKeepsTheChildUntilWait) {
  auto child = spawn({.program = "/bin/sleep", .args = {"0.05"}});
  ASSERT_TRUE(child) << child.error();
  std::optional<ExitStatus> exited;
  while (!exited) {
    ASSERT_TRUE(child->wait_ready(false, true, 1000ms));
    exited = child->peek_exit().value();
  }
  EXPECT_EQ(exited->exit_code, 0);
  // Still a zombie of ours: its pid cannot be taken by anyone else yet.
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  EXPECT_FALSE(child->reaped());
  EXPECT_EQ(wait_exit(*child).exit_code, 0);
  EXPECT_TRUE(child->reaped());
  EXPECT_FALSE(child->wait());  // never a second, made-up status
}

TEST(Spawn, ExitStatusAndSignal) {
  auto code = spawn({.program = "/bin/false"});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(wait_exit(*code).exit_code, 1);
  auto killed = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(killed) << killed.error();
  killed->kill();
  auto st = wait_exit(*killed);
  EXPECT_EQ(st.exit_code, std::nullopt);
  EXPECT_EQ(st.signal, SIGKILL);
}

TEST(Spawn, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    auto child = spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  // Reaped by us: no zombie left either.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A fake tool with a sleeping grandchild; returns the grandchild's pid once the
// fake has recorded it.
struct Tree {
  Child child;
  pid_t grandchild = 0;
};

Tree start_tree(test::FakeTools& tools, bool grandchild_new_group) {
  test::adopt_orphans();
  tools.install("tree", {{"grandchild", {{"sleepMs", 30000}, {"newGroup", grandchild_new_group}}}, {"sleepMs", 30000}});
  Tree t;
  auto child = spawn({.program = (tools.bin_dir() / "tree").string()});
  EXPECT_TRUE(child) << child.error();
  if (!child) return t;
  t.child = std::move(*child);
  for (int i = 0; i < 2000 && tools.records("tree").empty(); ++i) std::this_thread::sleep_for(5ms);
  auto records = tools.records("tree");
  EXPECT_EQ(records.size(), 1u);
  if (!records.empty()) t.grandchild = records[0]["grandchildPid"].get<pid_t>();
  return t;
}

class KillProcessTree : public testing::TestWithParam<bool> {};

TEST_P(KillProcessTree, KillsChildGroupAndDescendants) {
  test::FakeTools tools;
  Tree t = start_tree(tools, GetParam());
  ASSERT_GT(t.grandchild, 0);
  EXPECT_THAT(process_descendants(t.child.pid()), testing::Contains(t.grandchild));

  kill_process_tree(t.child.pid());
  auto st = wait_exit(t.child);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_TRUE(test::wait_process_gone(t.grandchild)) << "grandchild " << t.grandchild;
  EXPECT_TRUE(test::wait_group_empty(t.child.pid()));
  if (::kill(t.grandchild, 0) == 0) ::kill(t.grandchild, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(GrandchildInOwnGroup, KillProcessTree, testing::Bool());

TEST(KillProcessTree, NotReachingUnrelatedProcesses) {
  auto bystander = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(bystander) << bystander.error();
  test::FakeTools tools;
  Tree t = start_tree(tools, true);
  ASSERT_GT(t.grandchild, 0);
  t.child.kill_tree();
  wait_exit(t.child);
  EXPECT_TRUE(test::wait_process_gone(t.grandchild));
  auto peek = bystander->peek_exit();
  ASSERT_TRUE(peek) << peek.error();
  EXPECT_FALSE(peek->has_value());
}

// A job's tree does not outlive it, whether the child exits on its own or is
// stopped: a leftover that handles SIGTERM gets it and ends cleanly, one that
// ignores it is killed after the grace.
TEST(Spawn, JobLeavesNothingBehind) {
  test::adopt_orphans();
  test::TempDir dir;
  const fs::path script = dir / "job.sh";
  test::write_file(script, R"(d=$1
sh -c 'trap "echo term > \"$0/polite.term\"; exit 0" TERM; echo $$ > "$0/p.tmp"; mv "$0/p.tmp" "$0/polite.pid"
       while :; do sleep 0.05; done' "$d" &
sh -c 'trap "" TERM; echo $$ > "$0/s.tmp"; mv "$0/s.tmp" "$0/stubborn.pid"; exec sleep 300' "$d" &
while [ ! -f "$d/polite.pid" ] || [ ! -f "$d/stubborn.pid" ]; do sleep 0.01; done
echo started > "$d/started"
if [ "$2" = stay ]; then exec sleep 300; fi
exit 0
)");
  const auto pid_in = [&](const char* name) { return static_cast<pid_t>(std::stoi(test::read_file(dir / name))); };
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "exited");
    for (const char* name : {"polite.pid", "stubborn.pid", "polite.term", "started"}) fs::remove(dir / name);
    auto child = spawn({.program = "/bin/sh",
                        .args = {script.string(), dir.path().string(), stopped ? "stay" : "exit"},
                        .stdout_mode = Stdio::kNull,
                        .stderr_mode = Stdio::kNull,
                        .job_grace = 1000ms});
    ASSERT_TRUE(child) << child.error();
    for (int i = 0; i < 2000 && !fs::exists(dir / "started"); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(dir / "started"));
    if (stopped) child->kill_tree();
    const auto st = wait_exit(*child);
    if (stopped) {
      EXPECT_EQ(st.signal, SIGTERM);
    } else {
      EXPECT_EQ(st.exit_code, 0);
    }
    EXPECT_TRUE(test::wait_process_gone(pid_in("polite.pid")));
    EXPECT_TRUE(test::wait_process_gone(pid_in("stubborn.pid")));
    EXPECT_EQ(test::read_file(dir / "polite.term"), "term\n");
    EXPECT_TRUE(test::wait_group_empty(child->pid()));
  }
}

}  // namespace
}  // namespace kovra::platform

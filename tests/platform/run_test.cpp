/*
 * Runs real child processes through run and run_detailed and checks what comes back: exit code or
 * signal, captured output, and how a start or read failure is reported. The children are system
 * programs such as /bin/cat, or scripted tools that test::FakeTools installs and that leave a
 * record of each launch. The process tree tests learn the tool's and the grandchild's pids from
 * those records, then check which of the two are gone. The last test checks the scripted tool
 * itself, since the others lean on it.
 */
#include "platform/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/sys_error.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// A failed run is recorded as a test failure here, but the caller goes on with an empty RunOutput.
// Tests that must stop at that point call run and assert on the result instead.
RunOutput run_ok(const RunOptions& options) {
  auto out = run(options);
  EXPECT_TRUE(out) << options.program << ": " << out.error();
  return out.value_or(RunOutput{});
}

// The fixed seed gives the same bytes in each run. The cast keeps the low 8 bits of each number,
// so large inputs also hold NUL and newline bytes and are not plain text.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Run, ExitCodeSignalAndOutput) {
  struct Case {
    json script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  // Exactly one of exit_code and signal is set: a tool that exits with 255 gives {255, none}, one
  // ended by SIGTERM gives {none, SIGTERM}. Both streams are checked in each case, so output
  // written before a fatal signal has to be kept too.
  const Case cases[] = {
      {{{"stdout", "out\n"}, {"stderr", "err\n"}}, 0, std::nullopt},
      {{{"stdout", "out\n"}, {"stderr", "err\n"}, {"exitCode", 3}}, 3, std::nullopt},
      {{{"stdout", "out\n"}, {"stderr", "err\n"}, {"exitCode", 255}}, 255, std::nullopt},
      {{{"stdout", "out\n"}, {"stderr", "err\n"}, {"signal", SIGTERM}}, std::nullopt, SIGTERM},
      {{{"stdout", "out\n"}, {"stderr", "err\n"}, {"signal", SIGKILL}}, std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    test::FakeTools tools;
    auto program = tools.install("tool", c.script);
    auto out = run_ok({.program = program.string()});
    EXPECT_EQ(out.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(out.signal, c.signal) << c.script;
    EXPECT_EQ(out.stdout, "out\n");
    EXPECT_EQ(out.stderr, "err\n");
    EXPECT_FALSE(out.timed_out || out.cancelled || out.stdout_truncated || out.stderr_truncated);
  }
  // A nonzero exit is still a successful run, so run_ok does not complain.
  EXPECT_EQ(run_ok({.program = "/bin/false"}).exit_code, 1);
  // The arguments reach the program with no shell between: a shell would have collapsed the two
  // spaces and expanded the star.
  EXPECT_EQ(run_ok({.program = "/bin/echo", .args = {"a  b", "*"}}).stdout, "a  b *\n");
}

TEST(Run, StdinRoundTripThroughCat) {
  // More than any pipe holds, both ways: writing it all before reading would
  // deadlock against cat's full output pipe.
  std::string input = random_bytes(8 << 20);
  auto out = run_ok({.program = "/bin/cat", .stdin_data = input, .time_limit = 120s});
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout.size(), input.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(out.stdout == input);

  // Given empty input or none at all, cat must see the end of its input at once. A stdin left open
  // would keep it waiting.
  EXPECT_EQ(run_ok({.program = "/bin/cat", .stdin_data = ""}).stdout, "");
  EXPECT_EQ(run_ok({.program = "/bin/cat"}).stdout, "");  // /dev/null
}

TEST(Run, StdinNobodyReads) {
  std::string input = random_bytes(8 << 20);
  // /bin/true can exit while the input is still being written, which breaks the pipe. /bin/sleep
  // holds the pipe open and full for 0.1 s before it does the same. Neither may turn into an error
  // or a signal: the child's own exit code 0 is what counts.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"0.1"}}) {
    auto out = run(
        {.program = args.empty() ? "/bin/true" : "/bin/sleep", .args = args, .stdin_data = input, .time_limit = 60s});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_FALSE(out->timed_out);
  }
}

TEST(Run, CapsTruncateAndKeepDraining) {
  // The wanted size is the smaller of the cap and 100 000. Output that exactly fills the cap is
  // not truncated: 100 000 of 100 000 gives false, while a cap of 99 999 loses one byte and gives
  // true.
  struct Case {
    std::size_t cap;
    std::size_t want;
    bool truncated;
  };
  // The tool writes 100 000 bytes to each stream.
  const Case cases[] = {
      {0, 0, true}, {10000, 10000, true}, {99999, 99999, true}, {100000, 100000, false}, {1 << 20, 100000, false},
  };
  test::FakeTools tools;
  auto program = tools.install("tool", {{"stdout", std::string(1000, 'o')},
                                        {"stdoutRepeat", 100},
                                        {"stderr", std::string(1000, 'e')},
                                        {"stderrRepeat", 100}});
  for (const auto& c : cases) {
    // Only one stream is capped at a time. The other must arrive whole, which shows that the caps
    // are counted separately and that the default cap leaves room for 100 000 bytes.
    auto out = run_ok({.program = program.string(), .stdout_cap = c.cap, .time_limit = 60s});
    EXPECT_EQ(out.exit_code, 0) << "the tool was not left blocked on a full pipe";
    EXPECT_EQ(out.stdout, std::string(c.want, 'o')) << c.cap;
    EXPECT_EQ(out.stdout_truncated, c.truncated) << c.cap;
    EXPECT_EQ(out.stderr, std::string(100000, 'e'));
    EXPECT_FALSE(out.stderr_truncated);

    out = run_ok({.program = program.string(), .stderr_cap = c.cap, .time_limit = 60s});
    EXPECT_EQ(out.stderr, std::string(c.want, 'e')) << c.cap;
    EXPECT_EQ(out.stderr_truncated, c.truncated) << c.cap;
    EXPECT_EQ(out.stdout.size(), 100000u);
  }
}

TEST(Run, ChattyBothStreamsDoNotHang) {
  test::FakeTools tools;
  // 64 KiB repeated 128 times makes 8 MiB on each stream. Reading one stream to its end before the
  // other could block the tool on the unread pipe, so both have to be drained side by side.
  auto program = tools.install("tool", {{"stdout", std::string(64 << 10, 'o')},
                                        {"stdoutRepeat", 128},
                                        {"stderr", std::string(64 << 10, 'e')},
                                        {"stderrRepeat", 128}});
  // The limit is only a safety net against a hang.
  auto out = run_ok({.program = program.string(), .time_limit = 120s});
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout.size(), std::size_t{8} << 20);
  EXPECT_EQ(out.stderr.size(), std::size_t{8} << 20);
  // The sizes alone would not show bytes of one stream ending up in the other.
  EXPECT_EQ(out.stdout.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(out.stderr.find_first_not_of('e'), std::string::npos);
}

// A tool that prints, starts a sleeping grandchild and sleeps itself.
json tree_script(bool grandchild_new_group) {
  // Both sleeps last 30 s, well past the longest limit of 8 s used below, so an early end can only
  // come from a kill. With newGroup set, a signal sent to the tool's process group does not reach
  // the grandchild.
  return {{"stdout", "started\n"},
          {"grandchild", {{"sleepMs", 30000}, {"newGroup", grandchild_new_group}}},
          {"sleepMs", 30000}};
}

// Both pids stay 0 when no attempt left a record.
struct Stopped {
  RunOutput out;
  pid_t pid = 0;
  pid_t grandchild = 0;
};

// Runs the tree tool under a time limit; on a machine so loaded that the tool
// had not even started its grandchild, tries again with a longer limit.
Stopped run_tree_with_limit(test::FakeTools& tools, bool new_group, bool kill_tree) {
  test::adopt_orphans();
  auto program = tools.install("tree", tree_script(new_group));
  Stopped s;
  for (auto limit : {300ms, 2000ms, 8000ms}) {
    // Clears what an earlier attempt wrote, so that record 0 belongs to this one. Removing a file
    // that does not exist is no error, which covers the first pass.
    fs::remove(tools.records_path("tree"));
    s.out = run_ok({.program = program.string(), .time_limit = limit, .kill_tree_on_timeout = kill_tree});
    auto records = tools.records("tree");
    if (records.empty()) continue;
    s.pid = records[0]["pid"].get<pid_t>();
    s.grandchild = records[0]["grandchildPid"].get<pid_t>();
    break;
  }
  // This does not stop the calling test, so callers assert the pid again: passing 0 to kill would
  // signal the test's own process group.
  EXPECT_GT(s.grandchild, 0);
  return s;
}

// The parameter says whether the grandchild sits in a process group of its own. Both values must
// end the same way, so killing just the tool's group is not enough.
class RunTimeLimit : public testing::TestWithParam<bool> {};

TEST_P(RunTimeLimit, KillsTheWholeTree) {
  test::FakeTools tools;
  auto s = run_tree_with_limit(tools, GetParam(), true);
  ASSERT_GT(s.grandchild, 0);
  EXPECT_TRUE(s.out.timed_out);
  EXPECT_FALSE(s.out.cancelled);
  EXPECT_EQ(s.out.signal, SIGKILL);
  EXPECT_EQ(s.out.exit_code, std::nullopt);
  EXPECT_EQ(s.out.stdout, "started\n");
  EXPECT_TRUE(test::wait_process_gone(s.grandchild)) << "grandchild " << s.grandchild;
  EXPECT_TRUE(test::wait_group_empty(s.pid));
  // Signal 0 only probes whether the process exists. A grandchild that outlived the checks above
  // is ended here rather than left to sleep on.
  if (::kill(s.grandchild, 0) == 0) ::kill(s.grandchild, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(GrandchildInOwnGroup, RunTimeLimit, testing::Bool());

TEST(Run, TimeLimitWithoutTreeKillLeavesDescendants) {
  test::FakeTools tools;
  // The grandchild shares the tool's group here, so a kill sent to the whole group instead of the
  // tool alone would end it and fail the check below.
  auto s = run_tree_with_limit(tools, false, false);
  ASSERT_GT(s.grandchild, 0);
  EXPECT_TRUE(s.out.timed_out);
  EXPECT_EQ(s.out.signal, SIGKILL);
  EXPECT_FALSE(test::wait_process_gone(s.grandchild, 200ms));
  ::kill(s.grandchild, SIGKILL);
  EXPECT_TRUE(test::wait_process_gone(s.grandchild));
}

TEST(Run, CancelKillsTheTree) {
  test::FakeTools tools;
  test::adopt_orphans();
  auto program = tools.install("tree", tree_script(true));
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Cancel once the grandchild exists.
    for (int i = 0; i < 6000 && tools.records("tree").empty(); ++i) std::this_thread::sleep_for(5ms);
    cancel = true;
  });
  auto out = run({.program = program.string(), .time_limit = 120s, .cancel = &cancel});
  // Must come before the assertion: leaving the test with the thread still joinable would
  // terminate the whole program.
  canceller.join();
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->signal, SIGKILL);
  auto records = tools.records("tree");
  ASSERT_EQ(records.size(), 1u);
  pid_t grandchild = records[0]["grandchildPid"].get<pid_t>();
  EXPECT_TRUE(test::wait_process_gone(grandchild));
  EXPECT_TRUE(test::wait_group_empty(records[0]["pid"].get<pid_t>()));

  // A flag that is set before the start still yields a normal result marked as cancelled, not an
  // error. No time limit is given, so only the flag can cut the 30 s sleep short.
  std::atomic<bool> already{true};
  auto early = run({.program = "/bin/sleep", .args = {"30"}, .cancel = &already});
  ASSERT_TRUE(early) << early.error();
  EXPECT_TRUE(early->cancelled);
  EXPECT_EQ(early->signal, SIGKILL);
}

TEST(Run, EnvironmentEdits) {
  test::ScopedEnv inherited("KOVRA_RUN_INHERITED", "yes");
  test::ScopedEnv dropped("KOVRA_RUN_DROPPED", "yes");
  // KOVRA_RUN_BOTH is both set and unset, and the set value has to win.
  auto out = run_ok({.program = "/usr/bin/env",
                     .env_set = {{"KOVRA_RUN_SET", "a b=c"}, {"KOVRA_RUN_BOTH", "set"}},
                     .env_unset = {"KOVRA_RUN_DROPPED", "KOVRA_RUN_BOTH"}});
  EXPECT_THAT(out.stdout, HasSubstr("\nKOVRA_RUN_INHERITED=yes\n"));
  EXPECT_THAT(out.stdout, HasSubstr("\nKOVRA_RUN_SET=a b=c\n"));
  EXPECT_THAT(out.stdout, HasSubstr("\nKOVRA_RUN_BOTH=set\n"));
  EXPECT_THAT(out.stdout, Not(HasSubstr("KOVRA_RUN_DROPPED")));

  // With the inherited environment cleared, the output holds these two variables and nothing else.
  // They come out as A then B although B is given first.
  out = run_ok({.program = "/usr/bin/env", .env_clear = true, .env_set = {{"B", "2"}, {"A", "1"}}});
  EXPECT_EQ(out.stdout, "A=1\nB=2\n");
}

TEST(Run, WorkingFolder) {
  test::TempDir tmp;
  fs::create_directories(tmp / "sub dir");
  // With -P, pwd prints the path with symbolic links resolved, hence the comparison with the
  // canonical path.
  auto out = run_ok({.program = "/bin/pwd", .args = {"-P"}, .cwd = tmp / "sub dir"});
  EXPECT_EQ(out.stdout, fs::canonical(tmp / "sub dir").string() + "\n");

  // The message names the folder because a missing program ends in the same ENOENT, and the bare
  // text could not tell the two apart.
  auto missing = run_detailed({.program = "/bin/pwd", .cwd = tmp / "missing"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, RunError::Stage::kStart);
  EXPECT_EQ(missing.error().message, "工作目录不可用 " + (tmp / "missing").string() + ": " + system_error_text(ENOENT));
}

TEST(Run, ProgramFoundOnTheChildsPath) {
  test::FakeTools tools;
  // Two entries named "tool" that cannot be run, a file without execute permission and a
  // directory, come first on the PATH. The search has to pass over both and go on to the installed
  // tool.
  fs::path noexec = tools.dir() / "noexec", dir = tools.dir() / "dir";
  fs::create_directories(noexec);
  fs::create_directories(dir / "tool");
  test::write_file(noexec / "tool", "not a program\n");
  fs::permissions(noexec / "tool", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  tools.install("tool", {{"stdout", "fake\n"}});
  std::string skipped = noexec.string() + ":" + dir.string();

  auto out = run_ok({.program = "tool", .env_set = {{"PATH", skipped + ":" + tools.bin_dir().string()}}});
  EXPECT_EQ(out.stdout, "fake\n");
  // The tool sees the name it was asked for, not the full path where it was found.
  EXPECT_EQ(tools.records("tool").at(0)["argv0"], "tool");

  // With nothing usable on the PATH the result is ENOENT. The EACCES for a file that cannot be
  // executed is kept for programs given by path, as StartFailureText shows.
  auto none = run_detailed({.program = "tool", .env_set = {{"PATH", skipped}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().stage, RunError::Stage::kStart);
  EXPECT_EQ(none.error().message, system_error_text(ENOENT));
}

// A read of the output that fails ends the run as such, also when earlier
// reads went well.
TEST(Run, AFailedReadOfTheOutputIsToldApart) {
  const std::string fault = system_error_text(EIO);
  for (int good_reads : {0, 1}) {
    SCOPED_TRACE(good_reads);
    std::atomic<int> reads{0};
    // Returning nothing lets the read proceed, returning a text makes it fail. With good_reads at
    // 0 the first read fails; at 1 the first passes and the second fails.
    g_output_read_fault = [&]() -> std::optional<std::string> {
      if (reads++ < good_reads) return std::nullopt;
      return fault;
    };
    auto out = run_detailed({.program = "/bin/sh", .args = {"-c", "echo one; sleep 30"}, .time_limit = 20s});
    // The hook is global and refers to locals of this loop, so it is cleared before the assertion
    // can leave the test.
    g_output_read_fault = nullptr;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stage, RunError::Stage::kOutput);
    EXPECT_EQ(out.error().message, fault);
  }
}

TEST(Run, StartFailureText) {
  test::TempDir tmp;
  test::write_file(tmp / "plain", "x\n");
  struct Case {
    std::string program;
    int err;
  };
  const Case cases[] = {
      {(tmp / "missing").string(), ENOENT},
      {(tmp / "plain").string(), EACCES},
      {tmp.path().string(), EACCES},
      {"kovra-surely-not-on-path", ENOENT},
  };
  for (const auto& c : cases) {
    auto out = run({.program = c.program});
    ASSERT_FALSE(out) << c.program;
    // The text is compared whole, so it carries neither the program's name nor the stage.
    EXPECT_EQ(out.error(), system_error_text(c.err)) << c.program;
  }
}

TEST(FakeTool, RulesRecordsAndScriptOverride) {
  test::FakeTools tools;
  // A matching rule replaces the top-level defaults instead of adding to them: "--version" gives
  // an empty stderr and exit code 0, not "default" and 9. The defaults apply only when no rule
  // matches.
  auto agy =
      tools.install("agy", {{"recordEnv", {"KOVRA_FAKE_X"}},
                            {"rules",
                             {{{"args", {"--version"}}, {"stdout", "agy 1.2.3\n"}},
                              {{"args", {"plugin"}}, {"match", "prefix"}, {"stdout", "plugins\n"}, {"exitCode", 4}},
                              {{"args", json::array()}, {"name", "other"}, {"stdout", "other\n"}},
                              {{"args", {"cat"}}, {"echoStdin", true}}}},
                            {"stderr", "default\n"},
                            {"exitCode", 9}});
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {{"--version"}, "agy 1.2.3\n", "", 0},
      {{"--version", "x"}, "", "default\n", 9},  // exact by default
      {{"plugin", "list"}, "plugins\n", "", 4},
      {{"plugin"}, "plugins\n", "", 4},
      {{}, "", "default\n", 9},  // the name-bound rule is for another name
      {{"cat"}, "in", "", 0},
  };
  for (const auto& c : cases) {
    auto out = run_ok({.program = agy.string(), .args = c.args, .stdin_data = "in"});
    EXPECT_EQ(out.stdout, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(out.stderr, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(out.exit_code, c.code) << testing::PrintToString(c.args);
  }
  auto records = tools.records("agy");
  ASSERT_EQ(records.size(), std::size(cases));
  EXPECT_EQ(records[2]["args"], json({"plugin", "list"}));
  // The recorded rule is its zero-based position in the list, so the "plugin" rule is 1. A launch
  // that fell through to the defaults records null, as does a requested environment variable that
  // is not set.
  EXPECT_EQ(records[2]["rule"], 1);
  EXPECT_EQ(records[1]["rule"], nullptr);
  EXPECT_EQ(records[0]["stdin"], "in");
  EXPECT_EQ(records[0]["env"], json({{"KOVRA_FAKE_X", nullptr}}));

  // KOVRA_FAKE_SCRIPT wins over the script beside the program.
  fs::path other = tools.dir() / "other.json";
  test::write_fake_script(other, {{"stdout", "override\n"}});
  auto out = run_ok({.program = agy.string(), .env_set = {{"KOVRA_FAKE_SCRIPT", other.string()}}});
  EXPECT_EQ(out.stdout, "override\n");
}

}  // namespace
}  // namespace kovra::platform

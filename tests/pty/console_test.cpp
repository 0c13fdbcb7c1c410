// The pseudo-terminal layer on its own: a child started in a real terminal,
// its size, its end, signals to its group, timed reads, the input mark, and
// reads that end when the console is closed although a grandchild still
// holds the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/pty.hpp"
#include "pty/workers.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

struct Started {
  std::shared_ptr<platform::PtyConsole> console;
  platform::PtyChild child;
};

Started start_sh(const std::string& script, std::uint16_t cols = 0, std::uint16_t rows = 0) {
  auto pair = platform::PtyPair::open(cols, rows);
  EXPECT_TRUE(pair) << pair.error();
  auto console = pair->console();
  auto child = pair->spawn({"sh", {"-c", script}, std::nullopt, platform::current_environment()});
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return {console, std::move(*child)};
}

// Everything until the terminal ends (or `limit` bytes).
std::string read_all(platform::PtyConsole& console) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = console.read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Reads until `marker` has come; false when the terminal ends or fails first.
bool read_until(platform::PtyConsole& console, std::string_view marker) {
  std::string out;
  char buf[256];
  while (out.find(marker) == std::string::npos) {
    auto n = console.read(buf);
    if (!n || *n == 0) return false;
    out.append(buf, *n);
  }
  return true;
}

TEST(PtyConsole, ChildSeesTheTerminalAndItsSize) {
  auto s = start_sh("stty size; tty -s && echo TTY", 100, 40);
  std::string out = read_all(*s.console);
  EXPECT_NE(out.find("40 100\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TTY\r\n"), std::string::npos) << out;
  auto exit = s.child.wait();
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(exit->exit_code, 0);
}

TEST(PtyConsole, ZeroSizeMeansEightyByTwentyFour) {
  auto s = start_sh("stty size");
  EXPECT_NE(read_all(*s.console).find("24 80\r\n"), std::string::npos);
  (void)s.child.wait();
}

TEST(PtyConsole, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
    std::uint32_t reported;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, 0},
      {"exit 7", 7, std::nullopt, 7},
      {"exit 255", 255, std::nullopt, 255},
      {"kill -TERM $$", std::nullopt, SIGTERM, 128 + SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    auto s = start_sh(c.script);
    read_all(*s.console);
    auto exit = s.child.wait();
    ASSERT_TRUE(exit) << c.script;
    EXPECT_EQ(exit->exit_code, c.code) << c.script;
    EXPECT_EQ(exit->signal, c.signal) << c.script;
    EXPECT_EQ(pty::exit_code_of(exit), c.reported) << c.script;
  }
}

TEST(PtyConsole, AFailedWaitIsNotACleanExit) {
  auto s = start_sh("exit 0");
  read_all(*s.console);
  ASSERT_TRUE(s.child.wait());
  auto again = s.child.wait();  // already reaped
  ASSERT_FALSE(again);
  EXPECT_NE(pty::exit_code_of(again), 0u);
  EXPECT_EQ(pty::exit_code_of(again), pty::kExitCodeUnknown);
}

TEST(PtyConsole, CtrlCInterruptsTheForegroundProgram) {
  auto s = start_sh("echo READY; exec sleep 30");
  ASSERT_TRUE(read_until(*s.console, "READY"));
  ASSERT_EQ(s.console->write_some(std::string_view("\x03")).value_or(0), 1u);
  auto exit = s.child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGINT);
}

TEST(PtyConsole, ProgramsStartFromAnArgumentVectorNeverAShell) {
  test::TempDir dir;
  auto pair = platform::PtyPair::open(0, 0);
  ASSERT_TRUE(pair);
  auto console = pair->console();
  // Shell syntax reaches the program as one plain argument.
  auto child = pair->spawn({"printf", {"%s|", "a b; echo INJECTED", "$HOME"}, dir.path(), {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(*console), "a b; echo INJECTED|$HOME|");
  (void)child->wait();
}

TEST(PtyConsole, StartFailuresGiveTheSystemErrorText) {
  test::TempDir dir;
  {
    auto pair = platform::PtyPair::open(0, 0);
    ASSERT_TRUE(pair);
    auto child = pair->spawn({"no-such-program-kovra", {}, std::nullopt, {"PATH=/usr/bin:/bin"}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  }
  {
    auto pair = platform::PtyPair::open(0, 0);
    ASSERT_TRUE(pair);
    // A folder moved away names the folder, not a missing program.
    auto child = pair->spawn({"/bin/true", {}, dir.path() / "missing", {}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "工作目录不可用 " + (dir.path() / "missing").string() + ": No such file or directory (os error 2)");
  }
}

TEST(PtyConsole, CloseEndsTheReadWhileAGrandchildHoldsTheTerminal) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "holder.pid";
  // The holder ignores SIGHUP and keeps the terminal open after sh exits.
  auto s = start_sh("(trap '' HUP; exec sleep 30) & echo $! > '" + pid_file.string() + "'; echo STARTED");
  auto exit = s.child.wait();
  ASSERT_TRUE(exit);
  std::jthread closer([&] {
    std::this_thread::sleep_for(200ms);
    s.console->close();
  });
  std::string out = read_all(*s.console);  // returns only because of close()
  EXPECT_NE(out.find("STARTED"), std::string::npos);
  pid_t holder = std::stoi(test::read_file(pid_file));
  EXPECT_EQ(::kill(holder, 0), 0) << "the holder should still be alive";
  ::kill(holder, SIGKILL);
}

// A timed read gives up without a byte; input written marks the console
// once for the reader; a closed console ends a timed read too.
TEST(PtyConsole, TimedReadsAndTheInputMark) {
  auto s = start_sh("stty raw -echo; printf READY; exec cat");
  ASSERT_TRUE(read_until(*s.console, "READY"));
  char buf[64];
  auto nothing = s.console->read_for(buf, 0ms);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(s.console->take_written());

  ASSERT_TRUE(s.console->write_some(std::string_view("x")));
  EXPECT_TRUE(s.console->take_written());
  EXPECT_FALSE(s.console->take_written());
  auto echo = s.console->read_for(buf, 20s);
  ASSERT_TRUE(echo && echo->has_value());
  EXPECT_EQ(std::string_view(buf, **echo), "x");

  s.console->close();
  auto ended = s.console->read_for(buf, 20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value_or(99), 0u);
  s.child.killer().kill(0ms);
  (void)s.child.wait();
}

TEST(PtyConsole, KillerEndsTheWholeGroup) {
  test::adopt_orphans();
  auto s = start_sh("sleep 30 & sleep 30 & echo READY; wait");
  ASSERT_TRUE(read_until(*s.console, "READY"));
  pid_t pgid = s.child.pid();
  ASSERT_FALSE(test::live_group_members(pgid).empty());
  s.child.killer().kill(10ms);
  auto exit = s.child.wait();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->signal.has_value());
  EXPECT_TRUE(test::wait_group_empty(pgid));
}

}  // namespace
}  // namespace kovra

// A project whose .gitignore is a FIFO (a local process or a build step can
// make one): every git read of its files waits on it until git's time limit.
// Those waits take no thread from other projects' commands, and quitting
// ends them instead of waiting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "git/git_repo.hpp"
#include "lib/dispatcher.hpp"
#include "lib/git_commands.hpp"
#include "lib/quit.hpp"
#include "lib/shell_commands.hpp"
#include "shell/command_harness.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Children of this process whose command line holds `word` as one argument.
int children_running(const std::string& word) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...; comm may hold spaces.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != ::getpid() || state == 'Z')
      continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    for (std::string arg; std::getline(cmdline, arg, '\0');)
      if (arg == word) {
        ++n;
        break;
      }
  }
  return n;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  return done();
}

class FifoProject : public test::GitTest {
 protected:
  FifoProject() {
    fifo_repo = repo_with_commit(tmp / "fifo");
    EXPECT_EQ(::mkfifo((fifo_repo / ".gitignore").c_str(), 0600), 0);
    other_repo = repo_with_commit(tmp / "other");

    app.emplace();
    app::register_git_commands(table);
    app::register_shell_commands(table);
    quit = &app->manage(std::make_unique<app::QuitState>());
    app->set_event_sink([](std::string) { return Status{}; });
    app->set_exit([this](int) { exited = true; });
  }
  ~FifoProject() override {
    // Nothing read from the FIFO is left waiting for it.
    if (app) {
      app::after_event_loop(*app);
      app.reset();
    }
  }

  std::optional<app::App> app;
  app::CommandTable table;
  app::QuitState* quit = nullptr;
  std::atomic<bool> exited{false};
  Path fifo_repo, other_repo;
};

TEST_F(FifoProject, ListingsWaitingOnItHoldNoCommandThreadAndEndAtQuit) {
  constexpr int kListings = 16;
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kListings; ++i) {
    app::Invocation call{"git_worktree_list", *json::parse(json::Json{{"projectPath", fifo_repo.string()}}.dump()),
                         "main", [answered](Result<json::Json>) { ++*answered; }};
    ASSERT_TRUE(app::dispatch_command(*app, table, std::move(call)));
  }
  // Every listing is inside its `git status`, blocked on the FIFO.
  ASSERT_TRUE(eventually([] { return children_running("status") == kListings; }, 30s))
      << children_running("status") << " of " << kListings;

  // Another project's commands answer meanwhile.
  for (const char* command : {"git_worktree_list", "git_diff", "fs_list_dir"}) {
    const std::string key = std::string(command) == "fs_list_dir" ? "path" : "projectPath";
    const auto asked = Clock::now();
    const auto answer =
        test::call_command(*app, table, command, json::Json{{key, other_repo.string()}}.dump());
    EXPECT_LT(Clock::now() - asked, 1s) << command;
    EXPECT_TRUE(answer) << command << ": " << test::answer_text(answer);
  }
  const auto listed = test::call_command(*app, table, "git_worktree_list",
                                         json::Json{{"projectPath", other_repo.string()}}.dump());
  ASSERT_TRUE(listed) << test::answer_text(listed);
  EXPECT_EQ((*listed)["worktrees"][0]["dirty"], false);
  EXPECT_EQ(answered->load(), 0);

  // The quit, to the application's end, does not wait for git's time limit.
  const auto quitting = Clock::now();
  app::request_quit(*app);
  EXPECT_EQ(test::answer_text(test::call_command(*app, table, "quit_ready",
                                                 json::Json{{"attemptId", quit->attempt()}}.dump())),
            "ok null");
  EXPECT_TRUE(exited);
  app::after_event_loop(*app);
  app.reset();
  EXPECT_LT(Clock::now() - quitting, 3s);
  EXPECT_EQ(children_running("status"), 0);
  EXPECT_EQ(answered->load(), kListings);
}

}  // namespace
}  // namespace kovra

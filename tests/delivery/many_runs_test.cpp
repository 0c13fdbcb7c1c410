// Many delivery runs waiting on their implementers at once, started through
// the real queue: commands, cancel, delayed tasks and the quit handshake
// still answer at once, and a cancelled run's process tree goes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "codex_project.hpp"
#include "delivery/queue.hpp"
#include "delivery/store.hpp"
#include "git/runner.hpp"
#include "lib/delivery_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/quit.hpp"
#include "lib/scheduler_commands.hpp"
#include "lib/shell_commands.hpp"
#include "shell/command_harness.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::delivery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous for a loaded machine and the sanitizer build, far below a child's life.
constexpr auto kAnswer = 200ms;

using test_support::eventually;

class ManyRuns : public test_support::CodexProject {
 protected:
  void SetUp() override {
    test::adopt_orphans();
    ASSERT_NO_FATAL_FAILURE(CodexProject::SetUp());

    app::Config config;
    config.projects = {{repo.string(), "proj", std::nullopt, false}};
    app.manage(std::make_unique<app::AppState>(std::move(config)));
    deliveries = &app.manage(std::make_unique<Delivery>());
    quit = &app.manage(std::make_unique<app::QuitState>());
    quit->services.mark_deliveries_quitting = [this] {
      marked_at = Clock::now().time_since_epoch().count();
      mark_quitting(*deliveries);
    };
    quit->services.deliveries_running = [this] { return running_count(*deliveries) > 0; };
    app.set_event_sink([](std::string) { return Status{}; });
    app.set_exit([this](int) { exited = true; });
    app::register_delivery_commands(table);
    app::register_scheduler_commands(table);
    app::register_shell_commands(table);

    // An implementer that never finishes by itself, with a grandchild in a
    // group of its own.
    tools.install("codex", {{"rules",
                             {{{"args", {"exec", "--sandbox", "workspace-write"}},
                               {"match", "prefix"},
                               {"grandchild", {{"sleepMs", 120000}, {"newGroup", true}}},
                               {"sleepMs", 120000}}}}});
  }
  void TearDown() override {
    mark_quitting(*deliveries);
    EXPECT_TRUE(eventually([&] { return running_count(*deliveries) == 0; }));
  }

  Record record(int n) {
    Record r = codex_record(fmt::format("{:032x}", n));
    r.task.stage = "paused";
    r.task.detail = "d";
    r.request.commands = {{"sh", "-c", "true"}};
    return r;
  }
  std::vector<json> implementers() const { return tools.records("codex"); }
  // The tasks that are not coding, with their stage and detail.
  static std::string stages(int runs) {
    std::string out;
    for (int n = 1; n <= runs; ++n) {
      auto r = load_task(fmt::format("{:032x}", n));
      if (!r) out += fmt::format("[{}: {}] ", n, r.error());
      else if (r->task.stage != "coding") out += fmt::format("[{}: {} {}] ", n, r->task.stage, r->task.detail);
    }
    return out;
  }

  struct Timed {
    std::string answer;
    Clock::duration took;
  };
  Timed call(const std::string& name, const json& args) {
    const auto start = Clock::now();
    std::string answer = test::answer_text(test::call_command(app, table, name, args.dump()));
    return {std::move(answer), Clock::now() - start};
  }

  std::atomic<Clock::rep> marked_at{0};
  std::atomic<bool> exited{false};
  app::App app;
  app::CommandTable table;
  Delivery* deliveries = nullptr;
  app::QuitState* quit = nullptr;
};

TEST_F(ManyRuns, CommandsCancelTimersAndQuitAnswerWhileEveryRunWaits) {
  const json preview = {{"schedule", {{"kind", "daily"}, {"timezone", "UTC"}, {"value", "02:00"}}}};
  ASSERT_TRUE(call("scheduler_preview", preview).answer.starts_with("ok ")) << "time zones loaded first";

  const int runs = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int n = 1; n <= runs; ++n) insert(record(n));
  // One after another, each once the one before waits on its implementer:
  // dozens of runs opening the store in the same instant can outwait its
  // busy time-out on a loaded machine.
  for (int n = 1; n <= runs; ++n) {
    auto queued = enqueue_task(app, *deliveries, record(n), false);
    ASSERT_TRUE(queued) << queued.error();
    ASSERT_TRUE(eventually([&] { return implementers().size() == static_cast<std::size_t>(n); }))
        << "run " << n << " did not reach its implementer; " << stages(n);
  }
  // Every run is inside its implementer at once.
  ASSERT_TRUE(eventually([&] { return implementers().size() == static_cast<std::size_t>(runs); }))
      << implementers().size() << " of " << runs << " implementers started; " << stages(runs);
  ASSERT_EQ(running_count(*deliveries), static_cast<std::size_t>(runs));

  // A command of the runtime.
  const Timed previewed = call("scheduler_preview", preview);
  EXPECT_TRUE(previewed.answer.starts_with("ok ")) << previewed.answer;
  EXPECT_LT(previewed.took, kAnswer);

  // A delayed task (the kind the quit watchdog and finisher are).
  auto fired = std::make_shared<std::atomic<Clock::rep>>(0);
  const auto armed = Clock::now();
  app.spawn_after(100ms, [fired] { *fired = Clock::now().time_since_epoch().count(); });
  ASSERT_TRUE(eventually([&] { return fired->load() != 0; }, 10s));
  EXPECT_LT(Clock::time_point(Clock::duration(fired->load())) - armed, 100ms + kAnswer);

  // Cancel answers at once; the run's implementer and its grandchild go.
  const json first = implementers().front();
  const fs::path cwd = fs::canonical(first["cwd"].get<std::string>());
  std::string canceled_id;
  for (int n = 1; n <= runs; ++n) {
    const auto stored = load_task(record(n).task.id);
    if (stored && stored->task.worktree && fs::canonical(*stored->task.worktree) == cwd) canceled_id = stored->task.id;
  }
  ASSERT_FALSE(canceled_id.empty()) << cwd;
  const Timed canceled = call("auto_delivery_cancel", {{"id", canceled_id}});
  EXPECT_EQ(canceled.answer, "ok null");
  EXPECT_LT(canceled.took, kAnswer);
  EXPECT_TRUE(test::wait_process_gone(first["pid"].get<pid_t>()));
  EXPECT_TRUE(test::wait_process_gone(first["grandchildPid"].get<pid_t>()));
  ASSERT_TRUE(eventually([&] { return load_task(canceled_id)->task.stage == "canceled"; }, 10s));
  EXPECT_TRUE(eventually([&] { return running_count(*deliveries) == static_cast<std::size_t>(runs - 1); }, 10s));

  // The quit handshake: taken up at once, answered within its own wait for
  // the runs (15 pauses of 100 ms at most), and every run stopped.
  app::request_quit(app);
  const auto asked = Clock::now();
  const Timed ready = call("quit_ready", {{"attemptId", quit->attempt()}});
  EXPECT_EQ(ready.answer, "ok null");
  ASSERT_NE(marked_at.load(), 0);
  EXPECT_LT(Clock::time_point(Clock::duration(marked_at.load())) - asked, kAnswer);
  EXPECT_LT(ready.took, 1500ms + 1s);
  EXPECT_TRUE(exited);
  EXPECT_TRUE(eventually([&] { return running_count(*deliveries) == 0; }));
  for (const auto& run : implementers()) {
    EXPECT_TRUE(test::wait_process_gone(run["pid"].get<pid_t>(), 30s));
    EXPECT_TRUE(test::wait_process_gone(run["grandchildPid"].get<pid_t>(), 30s));
  }
}

}  // namespace
}  // namespace kovra::delivery

#include "lib/quit.hpp"

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shell_commands.hpp"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

// An application whose events and exit are recorded.
class QuitHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    quit = &app.manage(std::make_unique<QuitState>());
    quit->watchdog_delay = 300ms;
    quit->finisher_delay = 300ms;
    quit->services.shutdown_sessions = [this] { ++shutdowns; };
    quit->services.stop_awake = [this] { ++awake_stops; };
    quit->services.mark_deliveries_quitting = [this] { ++marks; };
    app.set_event_sink([this](std::string message) -> Status {
      std::lock_guard lock(mu);
      events.push_back(std::move(message));
      return {};
    });
    app.set_exit([this](int code) {
      std::lock_guard lock(mu);
      exits.push_back(code);
      cv.notify_all();
    });
  }
  // The watchdog and finisher run on the application's runtime: let them
  // fire before the application goes.
  void TearDown() override { std::this_thread::sleep_for(std::max(quit->watchdog_delay, quit->finisher_delay) + 200ms); }
  bool wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return !exits.empty(); });
  }
  size_t exit_count() {
    std::lock_guard lock(mu);
    return exits.size();
  }

  App app;
  QuitState* quit = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<int> exits;
  std::atomic<int> shutdowns{0}, awake_stops{0}, marks{0};
};

TEST_F(QuitHarness, RepeatedRequestKeepsTheAttemptAndOneWatchdog) {
  auto start = std::chrono::steady_clock::now();
  request_quit(app);
  request_quit(app);
  EXPECT_EQ(quit->attempt(), 1u);
  EXPECT_EQ(quit->state(), QuitState::Waiting);
  ASSERT_TRUE(wait_exit(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(exit_count(), 1u);  // only one watchdog took the exit
  EXPECT_EQ(exits[0], 0);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(awake_stops, 1);
  EXPECT_EQ(marks, 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"event":"app-quitting","payload":1})");
  EXPECT_EQ(events[1], events[0]);
}

TEST_F(QuitHarness, ReadyEndsAtOnceWithoutDeliveries) {
  request_quit(app);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(quit_ready(app, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(exit_count(), 1u);
  EXPECT_EQ(quit->state(), QuitState::Exiting);
  // The finisher and the watchdog find the exit taken.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(exit_count(), 1u);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(quit_ready(app, 1).error(), kStaleQuitAttempt);
}

TEST_F(QuitHarness, ReadyWaitsForDeliveriesThenTheFinisherEnds) {
  std::atomic<int> checks{0};
  quit->services.deliveries_running = [&] {
    ++checks;
    return true;  // a run that never stops
  };
  quit->finisher_delay = 2500ms;
  request_quit(app);
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> waited{false};
  ASSERT_TRUE(quit_ready(app, 1, [&] { waited = true; }));
  ASSERT_TRUE(wait_exit(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);  // 15 pauses of 100 ms
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // not the finisher
  EXPECT_EQ(checks, 15);
  EXPECT_EQ(exit_count(), 1u);
  EXPECT_TRUE(waited);
}

// The wait for deliveries pauses on the runtime's timer: while it lasts,
// every worker of the runtime is free, the one that took quit_ready too.
// The command answers once the exit has been asked for.
TEST_F(QuitHarness, TheWaitForDeliveriesHoldsNoRuntimeWorker) {
  CommandTable table;
  register_shell_commands(table);
  quit->finisher_delay = 2500ms;
  std::atomic<bool> running{true};
  quit->services.deliveries_running = [&] { return running.load(); };
  auto answer = std::make_shared<std::promise<std::string>>();
  auto answered = answer->get_future();
  auto dispatch = [&](uint32_t attempt, std::function<void(Result<json::Json>)> resolve) {
    Invocation call{"quit_ready", *json::parse(fmt::format(R"({{"attemptId":{}}})", attempt)), "main",
                    std::move(resolve)};
    ASSERT_TRUE(dispatch_command(app, table, std::move(call)));
  };
  request_quit(app);
  dispatch(1, [answer](Result<json::Json> r) { answer->set_value(r ? json::dump_compact(*r) : "error " + r.error()); });

  // As many tasks as the runtime has workers, each waiting for all others.
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    unsigned arrived = 0;
    bool exit_before = false;
  };
  auto meeting = std::make_shared<Meeting>();
  const unsigned workers = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i)
    app.spawn([this, meeting, workers] {
      std::unique_lock lock(meeting->mu);
      if (++meeting->arrived == workers) meeting->exit_before = exit_count() > 0;
      meeting->cv.notify_all();
      meeting->cv.wait_for(lock, 10s, [&] { return meeting->arrived >= workers; });
    });
  {
    std::unique_lock lock(meeting->mu);
    ASSERT_TRUE(meeting->cv.wait_for(lock, 10s, [&] { return meeting->arrived == workers; }));
    EXPECT_FALSE(meeting->exit_before);
  }
  running = false;
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.get(), "null");
  EXPECT_EQ(exit_count(), 1u);

  // A stale attempt through the command is answered with its failure.
  auto stale = std::make_shared<std::promise<std::string>>();
  auto refused = stale->get_future();
  dispatch(1, [stale](Result<json::Json> r) { stale->set_value(r ? json::dump_compact(*r) : r.error()); });
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(refused.get(), kStaleQuitAttempt);
}

TEST_F(QuitHarness, CancelThenANewAttempt) {
  request_quit(app);
  EXPECT_EQ(quit_cancel(app, 2).error(), kStaleQuitAttempt);
  ASSERT_TRUE(quit_cancel(app, 1));
  EXPECT_EQ(quit->state(), QuitState::Idle);
  EXPECT_EQ(quit_cancel(app, 1).error(), kStaleQuitAttempt);
  request_quit(app);
  EXPECT_EQ(quit->attempt(), 2u);
  EXPECT_EQ(quit_ready(app, 1).error(), kStaleQuitAttempt);  // an earlier attempt
  // The first attempt's watchdog finds a later attempt; the second one's fires.
  ASSERT_TRUE(wait_exit(5s));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(exit_count(), 1u);
  EXPECT_EQ(events.back(), R"({"event":"app-quitting","payload":2})");
}

TEST_F(QuitHarness, RequestWhileExitingSendsNothing) {
  request_quit(app);
  ASSERT_TRUE(quit_ready(app, 1));
  size_t before = events.size();
  request_quit(app);
  EXPECT_EQ(events.size(), before);
  EXPECT_EQ(quit->attempt(), 1u);
}

TEST_F(QuitHarness, UnsentEventStillEndsThroughTheWatchdog) {
  app.set_event_sink([](std::string) -> Status { return fail("no window"); });
  testing::internal::CaptureStderr();
  request_quit(app);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "无法通知界面保存后退出：no window\n");
  ASSERT_TRUE(wait_exit(5s));
}

// Commands that hold every worker of the runtime must not keep a silent
// front end's application alive.
TEST_F(QuitHarness, WatchdogEndsWhileTheRuntimeIsBusy) {
  // Shared: the calls queued behind the busy workers start after this body.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  const unsigned workers = std::max(4u, std::thread::hardware_concurrency()) + 2;
  for (unsigned i = 0; i < workers; ++i)
    app.spawn([gate] {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
    });
  request_quit(app);
  const bool exited = wait_exit(5s);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(exited);
}

TEST_F(QuitHarness, NothingFiresAfterTheEventLoopEnded) {
  request_quit(app);
  after_event_loop(app);
  std::this_thread::sleep_for(quit->watchdog_delay + 300ms);
  EXPECT_EQ(exit_count(), 0u);
  EXPECT_EQ(shutdowns, 0);
  EXPECT_EQ(quit_ready(app, 1).error(), kStaleQuitAttempt);
}

}  // namespace
}  // namespace kovra::app

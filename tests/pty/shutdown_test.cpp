// The quit with live sessions, as the application wires it: the real session
// start, real pseudo terminals and the real quit path. Run under the
// sanitizer builds, a worker that outlives the application is a report.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "lib/quit.hpp"
#include "lib/state_objects.hpp"
#include "pty/start.hpp"
#include "session_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

using test::SessionTest;

constexpr int kRounds = 50;
constexpr int kSessions = 20;

TEST(Shutdown, QuitWithLiveSessionsEndsEveryWorkerFirst) {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "cfg").string()};
  test::ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").string()};
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home / "run").string()};
  // Half of them ignore the hang-up, so only the kill ends them; all keep writing.
  const std::string talkative = "echo ready; while :; do echo tick; sleep 0.01; done";
  const std::string stubborn = "trap '' HUP; " + talkative;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto app = std::make_unique<App>();
    auto log = std::make_shared<test::EventLog>();
    app->set_event_sink([log](std::string message) -> Status {
      log->add(message);
      return {};
    });
    app->set_exit([](int) {});
    app->manage(std::make_unique<AppState>(load_config()));
    auto& quit = app->manage(std::make_unique<QuitState>());
    ASSERT_TRUE(manage_state_objects(*app));
    auto& sessions = *app->try_state<pty::PtyState>();

    std::vector<test::EventLog::Key> started;
    for (int i = 0; i < kSessions; ++i) {
      const std::string tab = "tab-" + std::to_string(i);
      auto gen = pty::start_session(*app, sessions,
                                    SessionTest::sh_launch_in(home.path(), tab, i % 2 ? stubborn : talkative, {}));
      ASSERT_TRUE(gen) << gen.error();
      started.emplace_back(tab, *gen);
    }
    for (const auto& key : started) ASSERT_TRUE(log->wait_output(key, "tick")) << key.first;

    request_quit(*app);
    ASSERT_TRUE(quit_ready(*app, quit.attempt()));
    EXPECT_EQ(quit.state(), QuitState::Exiting);
    after_event_loop(*app);

    // Every waiter has sent its exit before the application goes, and no
    // session starts any more.
    {
      std::lock_guard lock(log->mu);
      EXPECT_EQ(log->exits.size(), started.size());
    }
    auto late = pty::start_session(*app, sessions, SessionTest::sh_launch_in(home.path(), "late", talkative, {}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "程序正在退出。");
    app.reset();
  }
}

}  // namespace
}  // namespace kovra::app

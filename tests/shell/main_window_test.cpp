// Closing the main window with closeToTray: to the tray while a tray icon is
// shown, else minimised; without it, through the quit handshake.
#include "lib/main_window.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "lib/quit.hpp"
#include "shell/fake_desktop.hpp"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

// The members go in reverse order of declaration, so app is destroyed last, after the desktop,
// mutex and event list that its callbacks point into. TearDown therefore has to outwait the
// watchdog while they still exist.
class CloseRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    quit = &app.manage(std::make_unique<QuitState>());
    // A short delay keeps the wait in TearDown at 50 + 200 = 250 ms.
    quit->watchdog_delay = 50ms;
    app.set_desktop(&desktop);
    app.set_event_sink([this](std::string message) -> Status {
      std::lock_guard lock(mu);
      events.push_back(std::move(message));
      return {};
    });
    app.set_exit([](int) {});
  }
  // The watchdog of a started attempt ends before the application goes.
  void TearDown() override { std::this_thread::sleep_for(quit->watchdog_delay + 200ms); }

  void with_close_to_tray(bool on) {
    Config config;
    config.settings.closeToTray = on;
    app.manage(std::make_unique<AppState>(std::move(config)));
  }
  std::vector<std::string> taken_events() {
    std::lock_guard lock(mu);
    // Hands over the list and leaves it empty, so a call returns just what arrived since the call
    // before.
    return std::exchange(events, {});
  }

  App app;
  QuitState* quit = nullptr;
  test::FakeDesktop desktop;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(CloseRequest, HidesToTheTrayMinimisesWithoutOneOrQuits) {
  struct Case {
    bool close_to_tray;
    bool tray_shown;
    const char* call;  // what the window layer is asked; none: the quit handshake starts
  };
  for (const Case c : {Case{true, true, "hide main"}, Case{true, false, "minimize main"}, Case{false, true, nullptr},
                       Case{false, false, nullptr}}) {
    SCOPED_TRACE(testing::Message() << "closeToTray " << c.close_to_tray << ", tray shown " << c.tray_shown);
    with_close_to_tray(c.close_to_tray);
    desktop.tray_visible = c.tray_shown;
    // Both recorders outlive a case; leftovers of the previous one would be counted as this one's.
    desktop.take_calls();
    taken_events();
    on_window_event(app, "main", platform::WindowEvent::CloseRequested);
    const auto calls = desktop.take_calls();
    const auto sent = taken_events();
    if (c.call != nullptr) {
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_TRUE(calls.empty());
      ASSERT_EQ(sent.size(), 1u);
      // The attempt number is read back because it grows: the third case sends payload 1, the
      // fourth payload 2. Doubled braces are fmt's way to write a literal one.
      EXPECT_EQ(sent[0], fmt::format(R"({{"event":"app-quitting","payload":{}}})", quit->attempt()));
      // Back to idle, so that the next case starts an attempt of its own instead of repeating this
      // one.
      ASSERT_TRUE(quit_cancel(app, quit->attempt()));
    }
  }
}

TEST_F(CloseRequest, FocusEventsNeitherHideNorQuit) {
  // With closeToTray off a close would send app-quitting, so a focus event mistaken for one shows
  // up in the events.
  with_close_to_tray(false);
  on_window_event(app, "main", platform::WindowEvent::Focused);
  on_window_event(app, "main", platform::WindowEvent::Unfocused);
  EXPECT_TRUE(desktop.take_calls().empty());
  EXPECT_TRUE(taken_events().empty());
}

}  // namespace
}  // namespace kovra::app

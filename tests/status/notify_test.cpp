/*
 * Checks when a hook event becomes a desktop notification and what it says. The fixture replaces
 * the desktop with a recorder and the clock and window focus with plain members, so a test sets
 * now or focused, raises an event and reads the recorded calls. Events pass the focus and settings
 * checks before they reach the cool-down map, which is why a suppressed one leaves no entry there.
 * The map and the text helpers are also tested on their own.
 */
#include "hooks/notify.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "hooks/services.hpp"
#include "shell/fake_desktop.hpp"

namespace kovra::hooks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Notify : public ::testing::Test {
 protected:
  Notify() {
    app.set_desktop(&desktop);
    state = &app.manage(std::make_unique<app::AppState>(app::Config{}));
    // The lambda reads the member on each call, so time moves only when a test changes now and the
    // limits can be hit to the millisecond.
    cooldowns = &app.manage(std::make_unique<NotifyCooldowns>([this] { return now; }));
    auto s = std::make_unique<StatusServices>();
    s->main_window_focused = [this] { return focused; };
    app.manage(std::move(s));
  }
  // Reading also empties the record, so each check sees just the calls made since the one before.
  std::vector<std::string> shown() { return desktop.take_calls(); }
  void raise(NotifyKind kind, std::string key = "k") { notify_hook_event(app, key, "/w/shop", kind, "", ""); }

  // Declared before app so that it is destroyed after it; app keeps a pointer to it.
  test::FakeDesktop desktop;
  app::App app;
  app::AppState* state = nullptr;
  NotifyCooldowns* cooldowns = nullptr;
  Clock::time_point now = Clock::now();
  std::optional<bool> focused = false;
};

// Done repeats after 3 s: refused at 2999 ms, let through at 3000. The refused attempt does not
// restart the wait. Attention needs 30 s, and other kinds or keys are counted separately.
TEST_F(Notify, CoolDownsPerKeyAndKind) {
  raise(NotifyKind::Done);
  now += 2999ms;
  raise(NotifyKind::Done);
  EXPECT_EQ(shown().size(), 1u);
  now += 1ms;
  raise(NotifyKind::Done);
  EXPECT_EQ(shown(), (std::vector<std::string>{"notify shop - 回合结束: Antigravity 已完成本轮任务"}));

  raise(NotifyKind::Attention);
  now += 10s;
  raise(NotifyKind::Error);
  raise(NotifyKind::Attention, "other");
  now += 19s;
  raise(NotifyKind::Attention);  // 29 s after the first
  EXPECT_EQ(shown(), (std::vector<std::string>{"notify shop - 等待处理: Antigravity 正在等待你的确认或输入",
                                               "notify shop - 回合异常: Antigravity 本轮执行出错",
                                               "notify shop - 等待处理: Antigravity 正在等待你的确认或输入"}));
  now += 1s;
  raise(NotifyKind::Attention);
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(Notify, FocusAndSettingsLeaveTheMapAlone) {
  // A focused window suppresses the event before the cool-down is recorded, so the same key can
  // notify as soon as focus is lost.
  focused = true;
  raise(NotifyKind::Done);
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(cooldowns->size(), 0u);
  focused = std::nullopt;  // the window cannot be asked: counts as unfocused
  raise(NotifyKind::Done);
  EXPECT_EQ(shown().size(), 1u);

  state->with_config([](app::Config& c) { c.settings.notifyOnDone = false; });
  now += 1h;
  raise(NotifyKind::Done, "fresh");
  send_notification(app, false, "标题", "正文");
  EXPECT_TRUE(shown().empty());
  // The one entry is "k" from above; the disabled kind added nothing for "fresh".
  EXPECT_EQ(cooldowns->size(), 1u);
  send_notification(app, true, "标题", "正文");
  focused = true;
  send_notification(app, true, "标题", "正文");  // no focus check, no cool-down
  EXPECT_EQ(shown(), (std::vector<std::string>{"notify 标题: 正文", "notify 标题: 正文"}));
}

TEST(NotifyCooldownMap, PrunesOnlyPastItsBound) {
  Clock::time_point now = Clock::now();
  NotifyCooldowns c([&] { return now; });
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(c.pass(std::to_string(i), NotifyKind::Done));
  now += 2h;
  EXPECT_TRUE(c.pass("young", NotifyKind::Done));  // 1025: the old ones go
  EXPECT_EQ(c.size(), 1u);
  // Together with "young" this makes 1025 entries, and "x" brings 1026. The map may outgrow its
  // bound while every entry is less than an hour old.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(c.pass(std::to_string(i), NotifyKind::Error));
  now += 59min;
  EXPECT_TRUE(c.pass("x", NotifyKind::Error));
  EXPECT_EQ(c.size(), 1026u);  // none an hour old
  // An instant in the future counts as no time elapsed.
  NotifyCooldowns back([&] { return now; });
  EXPECT_TRUE(back.pass("k", NotifyKind::Done));
  // Zero time elapsed is still within the 3 s of Done, so the event is refused.
  now -= 10s;
  EXPECT_FALSE(back.pass("k", NotifyKind::Done));
}

// The label is the last part of the path, ignoring a trailing slash or "/.". Paths without such a
// name, like "/" or "/w/..", are shown whole, and an empty one gives KOVRA. For the body,
// Attention uses the second argument and Done the third; Error falls back to its fixed text here
// despite the "x".
TEST(NotifyTexts, LabelsAndBodies) {
  struct Case {
    std::string_view cwd, label;
  } cases[] = {{"/w/shop", "shop"}, {"/w/shop/", "shop"}, {"/w/shop/.", "shop"}, {"shop", "shop"},
               {"", "KOVRA"},       {"/", "/"},           {"/w/..", "/w/.."},   {".", "."},
               {"/w/a b", "a b"}};
  for (const auto& c : cases) EXPECT_EQ(notify_label(c.cwd), c.label) << c.cwd;
  EXPECT_EQ(notify_title(NotifyKind::Done, "shop"), "shop - 回合结束");
  EXPECT_EQ(notify_body(NotifyKind::Attention, "问你", "x"), "问你");
  EXPECT_EQ(notify_body(NotifyKind::Done, "x", "总结"), "总结");
  EXPECT_EQ(notify_body(NotifyKind::Error, "x", ""), "Antigravity 本轮执行出错");
}

}  // namespace
}  // namespace kovra::hooks

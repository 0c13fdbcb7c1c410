// Input injection: key names, point mapping, modifier order, and XTest input
// reaching a real X client only as the focus allows.
#include "remote/input.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/text.hpp"
#include "platform/x11_display.hpp"
#include "remote/sessions.hpp"
#include "remote/test_window.hpp"
#include "remote/view_support.hpp"

namespace kovra::remote {
namespace {

using test::TestWindow;

TEST(KeyNames, ExactNamesOnly) {
  struct Case {
    const char* name;
    std::optional<uint16_t> vk;
  } cases[] = {{"a", 0x41},  {"z", 0x5A},  {"0", 0x30},        {"9", 0x39},     {"f1", 0x70},  {"f12", 0x7B},
               {"f5", 0x74}, {"up", 0x26}, {"pagedown", 0x22}, {"enter", 0x0D}, {"esc", 0x1B}, {"delete", 0x2E},
               {"F5", {}},   {"A", {}},    {"Enter", {}},      {"f13", {}},     {"f0", {}},    {"f05", {}},
               {"f+5", {}},  {"", {}},     {"ab", {}}};
  for (const auto& c : cases) EXPECT_EQ(key_name_to_vk(c.name), c.vk) << c.name;
}

TEST(MapPoint, FramePixelsOntoTheWindowRectangle) {
  const platform::x11::Rect r{100, 50, 500, 350};  // 400 x 300
  struct Case {
    double x, y;
    uint32_t fw, fh;
    int32_t px, py;
  } cases[] = {
      {0, 0, 200, 150, 100, 50},     {200, 150, 200, 150, 500, 350},  // (fw, fh) is (right, bottom)
      {-30, -5, 200, 150, 100, 50},  {999, 999, 200, 150, 500, 350},  // clamped to the frame
      {100, 75, 200, 150, 300, 200}, {0.25, 0, 1, 1, 200, 50},        // rounding half away from zero
  };
  for (const auto& c : cases) {
    auto [px, py] = map_point(r, c.x, c.y, c.fw, c.fh);
    EXPECT_EQ(px, c.px) << c.x << "," << c.y;
    EXPECT_EQ(py, c.py) << c.x << "," << c.y;
  }
  const platform::x11::Rect left{-800, 0, -400, 300};  // a screen left of the first
  EXPECT_EQ(map_point(left, 100, 150, 400, 300), (std::pair<int32_t, int32_t>{-700, 150}));
}

TEST(Modifiers, PressedCtrlShiftAltReleasedInReverse) {
  InputBatch batch;
  push_mods_down(7 | 8, batch);
  push_mods_up(7 | 8, batch);
  std::vector<std::pair<uint32_t, bool>> got;
  for (const auto& e : batch) got.emplace_back(e.keysym, e.down);
  EXPECT_EQ(got,
            (std::vector<std::pair<uint32_t, bool>>{
                {0xffe3, true}, {0xffe1, true}, {0xffe9, true}, {0xffe9, false}, {0xffe1, false}, {0xffe3, false}}));
}

class Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestWindow::display_available()) GTEST_SKIP() << "needs a display (xvfb-run)";
  }
};

bool starts(const std::string& e, const std::string& prefix) {
  return e.rfind(prefix, 0) == 0;
}

TEST_F(Injection, TapClicksWhereTheFrameSays) {
  TestWindow win("click target", 300, 200, 400, 200);
  RemoteSession session;
  session.hwnd = win.id();
  // A 200 x 100 frame: (150, 50) is (600, 300) on the root, in the blue half.
  inject_pointer(session, PointerInput{"tap", 150, 50, 200, 100, 0, 0, {}});
  EXPECT_TRUE(win.wait_for_event([](const std::string& e) { return e == "press 1 600 300"; }));
  EXPECT_TRUE(win.wait_for_event([](const std::string& e) { return e == "release 1 600 300"; }));

  inject_pointer(session, PointerInput{"scroll", 10, 10, 200, 100, -240, 0, {}});
  EXPECT_TRUE(win.wait_for_event([](const std::string& e) { return e == "press 5 320 220"; }));
}

TEST_F(Injection, AHugeWheelAmountTurnsABoundedNumberOfNotches) {
  TestWindow win("scroll target", 100, 100, 200, 200);
  win.focus();
  RemoteSession session;
  session.hwnd = win.id();
  inject_pointer(session, PointerInput{"scroll", 50, 50, 200, 200, 1.2e7, 0, {}});
  inject_pointer(session, PointerInput{"tap", 60, 60, 200, 200, 0, 0, {}});
  ASSERT_TRUE(win.wait_for_event([](const std::string& e) { return e == "press 1 160 160"; }, std::chrono::minutes(2)));
  const auto events = win.events();
  const auto notches =
      std::count_if(events.begin(), events.end(), [](const std::string& e) { return starts(e, "press 4"); });
  EXPECT_GE(notches, 1);
  EXPECT_LE(notches, 100);
}

TEST_F(Injection, HoverAndScrollNeedTheFocus) {
  TestWindow target("unfocused target", 100, 100, 200, 200);
  TestWindow other("focused other", 500, 100, 200, 200);
  other.focus();
  RemoteSession session;
  session.hwnd = target.id();
  inject_pointer(session, PointerInput{"hover", 50, 50, 200, 200, 0, 0, {}});
  inject_pointer(session, PointerInput{"scroll", 50, 50, 200, 200, 120, 0, {}});
  inject_pointer(session, PointerInput{"dragMove", 50, 50, 200, 200, 0, 0, {{10, 10}, {20, 20}}});
  // A tap brings it forward and lands; the earlier gestures never did.
  inject_pointer(session, PointerInput{"tap", 60, 60, 200, 200, 0, 0, {}});
  ASSERT_TRUE(target.wait_for_event([](const std::string& e) { return e == "press 1 160 160"; }));
  for (const auto& e : target.events()) {
    EXPECT_NE(e, "motion 150 150");
    EXPECT_FALSE(starts(e, "press 4")) << e;
    EXPECT_NE(e, "motion 110 110");
  }
  EXPECT_TRUE(platform::x11::Display::open()->focused(target.id()));
}

TEST_F(Injection, StoppedSessionLetsGoOfAHeldButton) {
  TestWindow win("drag target", 100, 100, 200, 200);
  auto session = std::make_unique<RemoteSession>();
  session->hwnd = win.id();
  inject_pointer(*session, PointerInput{"dragStart", 20, 20, 200, 200, 0, 0, {}});
  ASSERT_TRUE(win.wait_for_event([](const std::string& e) { return e == "press 1 120 120"; }));
  inject_pointer(*session, PointerInput{"dragMove", 0, 0, 200, 200, 0, 0, {{40, 40}}});
  ASSERT_TRUE(win.wait_for_event([](const std::string& e) { return e == "motion 140 140"; }));
  session.reset();  // the phone went away mid-drag
  EXPECT_TRUE(win.wait_for_event([](const std::string& e) { return starts(e, "release 1"); }));
}

TEST_F(Injection, KeysAndTextReachTheFocusedWindow) {
  TestWindow win("typing target", 100, 100, 200, 200);
  win.focus();
  ASSERT_TRUE(inject_key(win.id(), "key", "f5", "", 0));
  ASSERT_TRUE(inject_key(win.id(), "key", "F5", "", 0));  // no such key: nothing sent
  ASSERT_TRUE(inject_key(win.id(), "text", "", "é", 0));
  ASSERT_TRUE(inject_key(win.id(), "text", "", "C", 1));  // Ctrl+C as a key
  ASSERT_TRUE(win.wait_for_event([](const std::string& e) { return e == "key c"; }));
  std::vector<std::string> keys;
  for (const auto& e : win.events())
    if (starts(e, "key ")) keys.push_back(e);
  EXPECT_EQ(keys, (std::vector<std::string>{"key F5", "key eacute", "key Control_L", "key c"}));
}

TEST_F(Injection, TextKeepsArrivingPastTheKeyboardsFreeKeys) {
  TestWindow win("typing target", 100, 100, 200, 200);
  win.focus();
  // More distinct characters than a keyboard has free keys, one request each
  // as a phone types them, then a request holding several of them again.
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
    std::string text;
    core::append_utf8(text, c);
    ASSERT_TRUE(inject_key(win.id(), "text", "", text, 0));
    const std::string name = fmt::format("key U{:04X}", static_cast<uint32_t>(c));
    ASSERT_TRUE(win.wait_for_event([&](const std::string& e) { return e == name; })) << name;
  }
  const std::size_t before = win.events().size();
  ASSERT_TRUE(inject_key(win.id(), "text", "", "一丁七é", 0));
  ASSERT_TRUE(win.wait_for_event([](const std::string& e) { return e == "key eacute"; }));
  std::vector<std::string> keys;
  const auto events = win.events();
  for (std::size_t i = before; i < events.size(); ++i)
    if (starts(events[i], "key ")) keys.push_back(events[i]);
  EXPECT_EQ(keys, (std::vector<std::string>{"key U4E00", "key U4E01", "key U4E03", "key eacute"}));
}

TEST_F(Injection, KeyForAWindowThatCannotComeForwardFails) {
  TestWindow gone("gone", 100, 100, 50, 50);
  const uint64_t id = gone.id();
  gone.destroy();
  auto sent = inject_key(id, "key", "a", "", 0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kNotInFront);
}

}  // namespace
}  // namespace kovra::remote

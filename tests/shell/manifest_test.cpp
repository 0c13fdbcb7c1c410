/*
 * Pins the constants of the application context that build_context returns, the window's sizes and
 * a few alpha samples of the icon among them.
 */
#include "lib/manifest.hpp"

#include <gtest/gtest.h>

namespace kovra::app {
namespace {

TEST(Manifest, IdentityAndMainWindow) {
  const AppContext c = build_context();
  EXPECT_EQ(c.product_name, "KOVRA");
  EXPECT_EQ(c.version, "1.3.18");
  EXPECT_EQ(c.identifier, "com.kovra.desktop");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.title, "Velindrox Code");
  EXPECT_EQ(std::pair(c.main_window.width, c.main_window.height), std::pair(1440, 900));
  EXPECT_EQ(std::pair(c.main_window.min_width, c.main_window.min_height), std::pair(960, 600));
}

TEST(Manifest, DefaultIconIsA32PixelRgbaMark) {
  const platform::RgbaImage icon = build_context().default_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.pixels.size(), 4096u);
  // Four bytes a pixel, row by row, alpha last: (31, 31) is byte (31 * 32 + 31) * 4 + 3 = 4095,
  // the last of the 4096 asserted above.
  auto alpha = [&](int x, int y) { return icon.pixels[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // rounded corners are transparent
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 4), 255);
  EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
}  // namespace kovra::app

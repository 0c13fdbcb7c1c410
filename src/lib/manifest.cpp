/*
 * Builds the start-up description of the application: the main window's title and sizes, and an
 * icon computed pixel by pixel. Each pixel centre is mapped into a 128-unit square; the signed
 * distance to a rounded square picks transparent, outline or fill, and a hit on one of the three
 * strokes overrides the colour.
 */
#include "lib/manifest.hpp"

#include <algorithm>
#include <cmath>

namespace kovra::app {

namespace {

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kFill{0x15, 0x1b, 0x25};
constexpr Rgb kOutline{0x42, 0x4e, 0x61};
constexpr Rgb kBlues[3] = {{0x66, 0x9b, 0xfa}, {0x47, 0x6f, 0xc7}, {0xac, 0xcf, 0xff}};

// Distance outside a rounded square centred at 64,64 (view box 128), side 119, radius 28.
double rounded_square_distance(double x, double y) {
  const double half = 119.0 / 2, radius = 28;
  const double qx = std::abs(x - 64) - (half - radius), qy = std::abs(y - 64) - (half - radius);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  // Negative inside, 0 on the edge: at (123.5, 64) qx is 28 and qy -31.5, giving 28 + 0 - 28 = 0;
  // the centre gives -31.5 - 28 = -59.5.
  return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.0) - radius;
}

// The mark: a "V" of three strokes, skewed by -9 degrees.
int mark_stroke(double x, double y) {
  x += (y - 64) * std::tan(9.0 * M_PI / 180);
  auto near_segment = [](double px, double py, double ax, double ay, double bx, double by, double w) {
    const double dx = bx - ax, dy = by - ay;
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy)) <= w;
  };
  // The strokes overlap near the bottom, where the first match wins.
  if (near_segment(x, y, 38, 36, 62, 94, 9)) return 0;
  if (near_segment(x, y, 90, 36, 66, 94, 9)) return 1;
  if (near_segment(x, y, 58, 92, 70, 92, 5)) return 2;
  return -1;
}

}  // namespace

platform::RgbaImage draw_app_icon(uint32_t size) {
  platform::RgbaImage icon{size, size, std::vector<uint8_t>(size_t{size} * size * 4)};
  for (uint32_t py = 0; py < size; ++py)
    for (uint32_t px = 0; px < size; ++px) {
      // At size 32, px 1 gives x = 6; in the middle rows that is d = -1.5, an outline pixel.
      const double x = (px + 0.5) * 128.0 / size, y = (py + 0.5) * 128.0 / size;
      const double d = rounded_square_distance(x, y);
      uint8_t* o = &icon.pixels[(size_t{py} * size + px) * 4];
      // The buffer starts zeroed, so a skipped pixel keeps alpha 0.
      if (d > 0) continue;  // transparent
      Rgb c = d > -2.5 ? kOutline : kFill;
      if (int stroke = mark_stroke(x, y); stroke >= 0) c = kBlues[stroke];
      o[0] = c.r;
      o[1] = c.g;
      o[2] = c.b;
      o[3] = 0xff;
    }
  return icon;
}

AppContext build_context() {
  AppContext context;
  platform::WindowOptions& w = context.main_window;
  w.label = "main";
  w.title = "Velindrox Code";
  w.width = 1440;
  w.height = 900;
  w.min_width = 960;
  w.min_height = 600;
  w.visible = true;
  context.default_icon = draw_app_icon(32);
  return context;
}

}  // namespace kovra::app

#include "remote/popups.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace kovra::remote {

namespace {

constexpr auto kScanEvery = std::chrono::milliseconds(150);
constexpr int32_t kReach = 64;  // popups this far outside the window still count

int32_t scaled(int32_t offset, uint32_t size, int32_t extent) {
  const double v = std::round(double(offset) * size / extent);
  return static_cast<int32_t>(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
}

}  // namespace

PopupTracker new_popup_tracker() {
  return {{}, std::chrono::steady_clock::now() - kScanEvery};
}

const std::vector<PopupWindow>& find_popups(PopupTracker& t, WindowCapture& capture, const Rect& target) {
  const auto now = std::chrono::steady_clock::now();
  if (now - t.lastScan < kScanEvery) return t.list;
  t.lastScan = now;
  const Rect area{target.left - kReach, target.top - kReach, target.right + kReach, target.bottom + kReach};
  t.list = capture.find_popups(area);
  return t.list;
}

std::optional<platform::x11::Picture> compose_popups(const platform::x11::Picture& picture, const Rect& target,
                                                     const std::vector<PopupWindow>& popups, WindowCapture& capture) {
  if (popups.empty()) return std::nullopt;
  const int32_t tw = std::max(1, target.width()), th = std::max(1, target.height());
  const int32_t w = static_cast<int32_t>(picture.width), h = static_cast<int32_t>(picture.height);
  std::optional<platform::x11::Picture> out;
  for (auto it = popups.rbegin(); it != popups.rend(); ++it) {
    if (!capture.viewable(it->id)) continue;
    auto grabbed = capture.grab_screen(it->rect);
    if (!grabbed) continue;
    // The part of the popup that was on screen, in picture pixels.
    const Rect& on_screen = grabbed->rect;
    const int32_t x0 = scaled(on_screen.left - target.left, picture.width, tw);
    const int32_t x1 = scaled(on_screen.right - target.left, picture.width, tw);
    const int32_t y0 = scaled(on_screen.top - target.top, picture.height, th);
    const int32_t y1 = scaled(on_screen.bottom - target.top, picture.height, th);
    const int32_t x0c = std::clamp(x0, 0, w), x1c = std::clamp(x1, 0, w);
    const int32_t y0c = std::clamp(y0, 0, h), y1c = std::clamp(y1, 0, h);
    if (x0c >= x1c || y0c >= y1c) continue;
    const auto& src = grabbed->picture;
    const int32_t skip_rows = std::max(0, y0c - y0), skip_cols = std::max(0, x0c - x0);
    const int32_t rows = std::min({static_cast<int32_t>(src.height) - skip_rows, h - y0c, y1c - y0c});
    const int32_t cols = std::min({w - x0c, x1c - x0c, static_cast<int32_t>(src.width) - skip_cols});
    if (rows <= 0 || cols <= 0) continue;
    if (!out) out = picture;
    for (int32_t r = 0; r < rows; ++r)
      std::memcpy(out->bgra.data() + (static_cast<size_t>(y0c + r) * picture.width + x0c) * 4,
                  src.bgra.data() + (static_cast<size_t>(skip_rows + r) * src.width + skip_cols) * 4,
                  static_cast<size_t>(cols) * 4);
  }
  return out;
}

}  // namespace kovra::remote

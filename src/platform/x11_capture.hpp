// Capture of one X11 window: Composite with Damage and shared memory, or
// plain XGetImage as the fallback engine. Owns its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/x11_display.hpp"

namespace kovra::platform::x11 {

// B, G, R, A bytes, rows top to bottom without padding.
struct Picture {
  std::vector<uint8_t> bgra;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A menu, tool tip or drop-down list of the captured window's process: a
// window of its own, which the window's capture does not contain.
struct PopupWindow {
  uint64_t id = 0;
  Rect rect;
};

class WindowCapture {
 public:
  // The window redirected off screen, captured when Damage reports a change.
  static Result<WindowCapture> start_composite(uint64_t window);
  // The window read as it shows on screen, on every call.
  static Result<WindowCapture> start_getimage(uint64_t window);
  WindowCapture(WindowCapture&&) noexcept;
  WindowCapture& operator=(WindowCapture&&) noexcept;
  ~WindowCapture();

  struct Step {
    enum class Kind : uint8_t { Picture, Idle, Closed, Failed } kind = Kind::Idle;
    Picture picture;
    std::string error;  // Failed: why this engine cannot go on
  };
  // Composite: waits up to `wait` for a change and captures it (Idle when
  // nothing changed). GetImage: captures now and ignores `wait`.
  Step next(std::chrono::milliseconds wait);

  // The captured window's rectangle on the root (all zero when unreadable).
  Rect target_rect();
  // The viewable popups of the window's process, at least 8 by 8 pixels,
  // touching `area`, topmost first.
  std::vector<PopupWindow> find_popups(const Rect& area);
  bool viewable(uint64_t window);
  // The screen's pixels under `rect` as far as it lies on the screen, with
  // the part read; none when nothing can be read.
  struct ScreenArea {
    Picture picture;
    Rect rect;
  };
  std::optional<ScreenArea> grab_screen(Rect rect);

  struct Impl;

 private:
  explicit WindowCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::platform::x11

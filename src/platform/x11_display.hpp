// The X11 desktop for the remote window view: top-level windows, their
// rectangles and focus, and input through XTest. One connection per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform::x11 {

// The answer when there is no X server to talk to (Wayland alone, no display).
inline constexpr const char* kNoX11 = "当前桌面不支持窗口远控（需要 X11）";

struct WindowInfo {
  uint64_t id = 0;
  std::string title;    // trimmed, UTF-8
  std::string process;  // the executable's file name, empty when unknown
  bool minimized = false;
};

// Screen pixels of the root window; right and bottom exclusive.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
};

// One step of an input batch, in root pixels.
struct InputEvent {
  enum class Kind : uint8_t { Move, Button, Key, Text } kind = Kind::Move;
  int32_t x = 0;
  int32_t y = 0;
  unsigned button = 0;  // 1 left, 3 right, 4/5 wheel up/down
  uint32_t keysym = 0;  // Key: the key; Text: a Unicode code point
  bool down = false;
};

class Display {
 public:
  // Opens $DISPLAY; fails with kNoX11 when there is none.
  static Result<Display> open();
  Display(Display&&) noexcept;
  Display& operator=(Display&&) noexcept;
  ~Display();

  // Viewable (or iconic) titled top-level windows in stacking order: the
  // window manager's client list, or the root's children without one.
  std::vector<WindowInfo> list_windows();
  bool exists(uint64_t window);
  // The window's title, empty when it has none or is gone.
  std::string title(uint64_t window);
  // The window's area on the root; the same rectangle is captured and used
  // to map input. None when the window is gone.
  std::optional<Rect> rect(uint64_t window);
  Rect screen();

  // Whether `window` (or a window inside it) holds the focus.
  bool focused(uint64_t window);
  // Raises the window and gives it the focus (through the window manager
  // when there is one).
  void activate(uint64_t window);
  // Sends the whole batch, then flushes once.
  void send_input(const std::vector<InputEvent>& batch);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Display(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::platform::x11

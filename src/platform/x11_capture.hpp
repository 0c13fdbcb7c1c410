// Capture of one X11 window: Composite with Damage and shared memory, or
// plain XGetImage as the fallback engine. Owns its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform::x11 {

// B, G, R, A bytes, rows top to bottom without padding.
struct Picture {
  std::vector<uint8_t> bgra;
  uint32_t width = 0;
  uint32_t height = 0;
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

  struct Impl;

 private:
  explicit WindowCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::platform::x11

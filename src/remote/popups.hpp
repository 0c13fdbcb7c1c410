// Menus, tool tips and drop-down lists of the viewed window's process: found
// at most every 150 ms and pasted into the picture from the screen.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "platform/x11_capture.hpp"

namespace kovra::remote {

using platform::x11::PopupWindow;
using platform::x11::Rect;
using platform::x11::WindowCapture;

struct PopupTracker {
  std::vector<PopupWindow> list;
  std::chrono::steady_clock::time_point lastScan;
};

// A tracker whose first search scans.
PopupTracker new_popup_tracker();

// The tracker's list, scanned again when 150 ms have passed.
const std::vector<PopupWindow>& find_popups(PopupTracker& tracker, WindowCapture& capture, const Rect& target);

// The picture with the popups pasted in (bottom first), or nothing when none was drawn.
std::optional<platform::x11::Picture> compose_popups(const platform::x11::Picture& picture, const Rect& target,
                                                     const std::vector<PopupWindow>& popups, WindowCapture& capture);

}  // namespace kovra::remote

// The phone's touches and keys replayed on the viewed window through XTest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/x11_display.hpp"

namespace kovra::remote {

struct RemoteSession;
using InputBatch = std::vector<platform::x11::InputEvent>;

struct PointerInput {
  std::string kind;
  double x = 0;
  double y = 0;
  uint32_t fw = 0;  // the frame's size as the phone shows it
  uint32_t fh = 0;
  double dy = 0;  // wheel amount, 120 a notch, positive away from the user
  uint8_t mods = 0;
  std::vector<std::pair<double, double>> pts;
};

inline constexpr const char* kNotInFront = "目标窗口不在前台，请先点击画面激活它";

// The virtual-key code of a key name ("a", "f5", "enter"; exact case).
std::optional<uint16_t> key_name_to_vk(std::string_view name);
// The X key symbol of a virtual-key code from key_name_to_vk.
uint32_t vk_to_keysym(uint16_t vk);

// Ctrl (1), Shift (2), Alt (4): pressed in that order, released in reverse.
void push_mods_down(uint8_t mask, InputBatch& batch);
void push_mods_up(uint8_t mask, InputBatch& batch);

// A point in frame pixels on the window's rectangle (the one capture uses).
std::pair<int32_t, int32_t> map_point(const platform::x11::Rect& rect, double x, double y, uint32_t fw, uint32_t fh);

// Never answers the phone. Hover, scroll and drag moves reach the window only
// while it has the focus.
void inject_pointer(RemoteSession& session, const PointerInput& input);
// Fails with kNotInFront when the window cannot be brought to the front.
Status inject_key(uint64_t hwnd, std::string_view kind, std::string_view key, std::string_view text, uint8_t mods);

// Lets go of the left button (a drag the session did not end).
void release_left_button();

}  // namespace kovra::remote

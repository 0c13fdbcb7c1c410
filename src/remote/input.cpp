#include "remote/input.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "core/text.hpp"
#include "remote/session_record.hpp"

namespace kovra::remote {

namespace {

using platform::x11::InputEvent;
using Kind = InputEvent::Kind;

constexpr uint32_t kControl = 0xffe3, kShift = 0xffe1, kAlt = 0xffe9;  // left Control, Shift, Alt
// Wheel notches one scroll request may turn (a wheel amount of 12000).
constexpr int kMaxNotches = 100;

InputEvent key_event(uint32_t keysym, bool down) {
  return {Kind::Key, 0, 0, 0, keysym, down};
}
InputEvent move_to(std::pair<int32_t, int32_t> p) {
  return {Kind::Move, p.first, p.second, 0, 0, false};
}
InputEvent button(unsigned b, bool down) {
  return {Kind::Button, 0, 0, b, 0, down};
}

int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(v), double(INT32_MIN), double(INT32_MAX)));
}

// Activation by the window manager arrives a little later.
bool wait_for_focus(platform::x11::Display& display, uint64_t hwnd) {
  for (int i = 0; i < 15; ++i) {
    if (display.focused(hwnd)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return display.focused(hwnd);
}

void key_batch(uint16_t vk, uint8_t mods, InputBatch& batch) {
  push_mods_down(mods, batch);
  batch.push_back(key_event(vk_to_keysym(vk), true));
  batch.push_back(key_event(vk_to_keysym(vk), false));
  push_mods_up(mods, batch);
}

}  // namespace

std::optional<uint16_t> key_name_to_vk(std::string_view n) {
  if (n.size() == 1 && n[0] >= 'a' && n[0] <= 'z') return static_cast<uint16_t>(0x41 + (n[0] - 'a'));
  if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') return static_cast<uint16_t>(0x30 + (n[0] - '0'));
  if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f' && n[1] != '0' &&
      std::all_of(n.begin() + 1, n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (auto num = core::parse_unsigned<unsigned>(n.substr(1)); num && *num >= 1 && *num <= 12)
      return static_cast<uint16_t>(0x70 + *num - 1);
  }
  static constexpr std::pair<std::string_view, uint16_t> kNamed[] = {
      {"up", 0x26},  {"down", 0x28},   {"left", 0x25},      {"right", 0x27},  {"home", 0x24},
      {"end", 0x23}, {"pageup", 0x21}, {"pagedown", 0x22},  {"enter", 0x0D},  {"space", 0x20},
      {"tab", 0x09}, {"esc", 0x1B},    {"backspace", 0x08}, {"delete", 0x2E},
  };
  for (auto [name, vk] : kNamed)
    if (n == name) return vk;
  return std::nullopt;
}

uint32_t vk_to_keysym(uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return 'a' + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return vk;
  if (vk >= 0x70 && vk <= 0x7B) return 0xffbe + (vk - 0x70);  // F1..F12
  switch (vk) {
    case 0x26:
      return 0xff52;  // Up
    case 0x28:
      return 0xff54;  // Down
    case 0x25:
      return 0xff51;  // Left
    case 0x27:
      return 0xff53;  // Right
    case 0x24:
      return 0xff50;  // Home
    case 0x23:
      return 0xff57;  // End
    case 0x21:
      return 0xff55;  // Prior
    case 0x22:
      return 0xff56;  // Next
    case 0x0D:
      return 0xff0d;  // Return
    case 0x20:
      return 0x20;  // space
    case 0x09:
      return 0xff09;  // Tab
    case 0x1B:
      return 0xff1b;  // Escape
    case 0x08:
      return 0xff08;  // BackSpace
    case 0x2E:
      return 0xffff;  // Delete
    default:
      return 0;
  }
}

void push_mods_down(uint8_t mask, InputBatch& batch) {
  if (mask & 1) batch.push_back(key_event(kControl, true));
  if (mask & 2) batch.push_back(key_event(kShift, true));
  if (mask & 4) batch.push_back(key_event(kAlt, true));
}

void push_mods_up(uint8_t mask, InputBatch& batch) {
  if (mask & 4) batch.push_back(key_event(kAlt, false));
  if (mask & 2) batch.push_back(key_event(kShift, false));
  if (mask & 1) batch.push_back(key_event(kControl, false));
}

std::pair<int32_t, int32_t> map_point(const platform::x11::Rect& r, double x, double y, uint32_t fw, uint32_t fh) {
  x = std::clamp(x, 0.0, double(fw));
  y = std::clamp(y, 0.0, double(fh));
  const double w = std::max(1, r.width()), h = std::max(1, r.height());
  return {saturate(r.left + std::round(w * x / fw)), saturate(r.top + std::round(y * h / fh))};
}

void inject_pointer(RemoteSession& session, const PointerInput& in) {
  auto display = platform::x11::Display::open();
  if (!display) return;
  const uint64_t hwnd = session.hwnd;
  const std::string_view kind = in.kind;
  const bool activating = kind == "tap" || kind == "doubleTap" || kind == "rightTap" || kind == "dragStart";
  if (activating && !display->focused(hwnd)) display->activate(hwnd);
  if (in.fw == 0 || in.fh == 0) return;
  // A drag that holds the button may always let go of it.
  const bool releasing = kind == "dragEnd" && session.buttonHeld.load();
  if (!activating && !releasing && !display->focused(hwnd)) return;
  auto rect = display->rect(hwnd);
  if (!rect) return;
  const auto at = map_point(*rect, in.x, in.y, in.fw, in.fh);
  InputBatch batch;
  auto click = [&](unsigned b, int times) {
    push_mods_down(in.mods, batch);
    batch.push_back(move_to(at));
    for (int i = 0; i < times; ++i) {
      batch.push_back(button(b, true));
      batch.push_back(button(b, false));
    }
    push_mods_up(in.mods, batch);
  };
  if (kind == "tap") {
    click(1, 1);
  } else if (kind == "doubleTap") {
    click(1, 2);
  } else if (kind == "rightTap") {
    click(3, 1);
  } else if (kind == "hover") {
    batch.push_back(move_to(at));
  } else if (kind == "scroll") {
    batch.push_back(move_to(at));
    const int32_t amount = saturate(in.dy);
    const int notches =
        amount == 0 ? 0 : std::clamp(static_cast<int>(std::lround(std::abs(double(amount)) / 120)), 1, kMaxNotches);
    for (int i = 0; i < notches; ++i) {
      batch.push_back(button(amount > 0 ? 4 : 5, true));
      batch.push_back(button(amount > 0 ? 4 : 5, false));
    }
  } else if (kind == "dragStart") {
    batch.push_back(move_to(at));
    batch.push_back(button(1, true));
    session.buttonHeld = true;
  } else if (kind == "dragMove") {
    if (in.pts.empty()) batch.push_back(move_to(at));
    for (auto [px, py] : in.pts)
      if (auto r = display->rect(hwnd)) batch.push_back(move_to(map_point(*r, px, py, in.fw, in.fh)));
  } else if (kind == "dragEnd") {
    batch.push_back(move_to(at));
    batch.push_back(button(1, false));
    session.buttonHeld = false;
  }
  if (!batch.empty()) display->send_input(batch);
}

Status inject_key(uint64_t hwnd, std::string_view kind, std::string_view key, std::string_view text, uint8_t mods) {
  auto display = platform::x11::Display::open();
  if (!display) return fail(display.error());
  if (!display->focused(hwnd)) {
    display->activate(hwnd);
    if (!wait_for_focus(*display, hwnd)) return fail(kNotInFront);
  }
  InputBatch batch;
  if (kind == "key") {
    if (auto vk = key_name_to_vk(key)) key_batch(*vk, mods, batch);
  } else if (kind == "text" && !text.empty()) {
    if (mods != 0 && core::char_count(text) == 1) {
      if (auto vk = key_name_to_vk(core::lower_unicode(text))) {
        key_batch(*vk, mods, batch);
        display->send_input(batch);
        return {};
      }
    }
    push_mods_down(mods, batch);
    for (size_t pos = 0; pos < text.size();) {
      char32_t c = core::next_code_point(text, pos);
      batch.push_back({Kind::Text, 0, 0, 0, static_cast<uint32_t>(c), true});
    }
    push_mods_up(mods, batch);
  }
  if (!batch.empty()) display->send_input(batch);
  return {};
}

void release_left_button() {
  auto display = platform::x11::Display::open();
  if (display) display->send_input({button(1, false)});
}

}  // namespace kovra::remote

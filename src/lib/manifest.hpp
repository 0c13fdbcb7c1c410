// The application's fixed description: its identity, the main window and
// its default window icon.
#pragma once

#include <string_view>

#include "platform/desktop.hpp"

namespace kovra::app {

struct AppContext {
  std::string_view product_name = "KOVRA";
  std::string_view version = "1.3.18";
  std::string_view identifier = "com.kovra.desktop";
  std::string_view description = "Antigravity CLI 多项目会话管理 GUI";
  std::string_view package_name = "kovra";
  platform::WindowOptions main_window;  // label "main", page index.html
  platform::RgbaImage default_icon;     // 32 by 32 pixels
};

// Built once at start-up; nothing is read from disk.
AppContext build_context();

// The application mark drawn at `size` pixels square.
platform::RgbaImage draw_app_icon(uint32_t size);

}  // namespace kovra::app

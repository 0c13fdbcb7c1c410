// The main window, the tray and the second launch.
#pragma once

#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/desktop.hpp"

namespace kovra::app {

class App;

// Close requests hide the window (closeToTray while a tray icon is shown) or
// start the quit handshake.
void on_window_event(App& app, const std::string& label, platform::WindowEvent event);
// A focus of any window: with indexing on, one unforced scan per registered
// project, at most once in 30 s.
void refresh_index_on_focus(App& app, std::uint64_t now_ms);

// The tray icon "KOVRA" with "显示主窗口" and "退出".
Status build_tray(App& app);

// A second launch: show the window and open the folder after "--open", a
// relative one taken from that launch's working folder `cwd`.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd = {});

// Registers a folder and asks the front end to open it (`open-project`); a
// relative folder is taken from `base` when one is given.
void open_project_request(App& app, std::string_view folder, const std::string& base = {});

// The folder after the first "--open", none when there is none.
std::optional<std::string> open_argument(const std::vector<std::string>& args);

}  // namespace kovra::app

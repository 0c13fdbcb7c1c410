// Showing a file or folder in the desktop's file manager.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform {

// Shows `path` selected in the file manager: org.freedesktop.FileManager1
// ShowItems on the session bus; when no file manager answers there, the
// parent folder is opened with `opener` (xdg-open), started without a shell
// and not waited for. The failure is the system error text of that start.
Status show_in_file_manager(const std::filesystem::path& path, std::string_view opener = "xdg-open");

// Asks the file manager over D-Bus only; false when none answered.
bool show_items_over_dbus(const std::filesystem::path& path);

}  // namespace kovra::platform

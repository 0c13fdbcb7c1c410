// Services of the shell that reach outside the application: the clipboard
// image written to a file, and web addresses opened in the user's browser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/desktop.hpp"

namespace kovra::app {

// Writes the clipboard's image as `paste-<ms>.png` into `folder` (created when
// missing) and answers the file's path; no image answers none and touches nothing.
Result<std::optional<std::string>> save_clipboard_image(const std::optional<platform::RgbaImage>& image,
                                                        const std::filesystem::path& folder);

// The folder of pasted images: the private temporary folder.
Result<std::filesystem::path> paste_folder();

// Opens an http(s) address with the desktop's default browser (xdg-open,
// started without a shell and not waited for).
Status open_external(std::string_view url, std::string_view opener = "xdg-open");

}  // namespace kovra::app

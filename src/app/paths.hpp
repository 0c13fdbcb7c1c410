// The data folder and the comparable form of a folder path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kovra::app {

// $XDG_CONFIG_HOME/kovra (default ~/.config/kovra), else ./kovra.
// Computed on every call; never created here.
std::filesystem::path data_dir();

// One comparable key for the ways of writing a folder: white space and
// surrounding quotes trimmed, a long-path prefix dropped, "\" turned into "/",
// trailing separators dropped. Letter case is kept: folders that differ only
// in case are different folders here.
std::string normalize_path_separators(std::string_view path);

}  // namespace kovra::app

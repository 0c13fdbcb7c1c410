// Where the user's folders are.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace kovra::platform {

// $HOME, else the password database's home folder.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is absolute, else ~/.config.
std::optional<std::filesystem::path> config_home();

// $XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::optional<std::filesystem::path> data_home();

// A private temporary folder: $XDG_RUNTIME_DIR/kovra, else /tmp/kovra-<uid>,
// created with mode 0700 and refused when another user owns it or it is a link.
Result<std::filesystem::path> private_temp_dir();

}  // namespace kovra::platform

// Shared libraries of our own, loaded beside the executable.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform {

// The path of the running executable.
Result<std::filesystem::path> executable_path();

// The folder of the running executable.
Result<std::filesystem::path> executable_dir();

// Loads `library` (kept loaded for the life of the process) and finds `symbol` in it.
Result<void*> load_symbol(const std::filesystem::path& library, const char* symbol);

}  // namespace kovra::platform

// Shared libraries of our own, loaded beside the executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::platform {

// The path of the running executable. Once the file was replaced (an upgrade
// while running), the file now at that path; once it was removed, a failure.
Result<std::filesystem::path> executable_path();

// The executable named by the text of a /proc/<pid>/exe link, as above: the
// kernel adds " (deleted)" to a removed file's path.
Result<std::filesystem::path> executable_of_link(const std::filesystem::path& link);

// The folder of the running executable.
Result<std::filesystem::path> executable_dir();

// Loads `library` (kept loaded for the life of the process) and finds `symbol` in it.
Result<void*> load_symbol(const std::filesystem::path& library, const char* symbol);
// The same for the library at `path`, and for the library `name` in the
// folder of the running executable: without the C++ library's paths, whose
// code brings its streams' locale set-up into every helper.
Result<void*> load_symbol_at(const std::string& path, const char* symbol);
// The text of the running executable's /proc/self/exe link.
Result<std::string> executable_link();
Result<void*> load_beside_executable(std::string_view name, const char* symbol);

}  // namespace kovra::platform

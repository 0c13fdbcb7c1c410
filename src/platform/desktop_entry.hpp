// The one entry point of the window layer library, found with dlsym.
#pragma once

#include <string>

namespace kovra::platform {

class DesktopHost;

// Initialises the toolkit with the process arguments and creates the host;
// nullptr with `*error` set when it cannot (no display, for one).
using DesktopFactory = DesktopHost* (*)(int* argc, char*** argv, std::string* error);

inline constexpr const char* kDesktopLibrary = "libkovra_desktop.so";
inline constexpr const char* kDesktopFactory = "kovra_desktop_create";

}  // namespace kovra::platform

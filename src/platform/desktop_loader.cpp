/*
 * Loads the window layer library at run time and returns the host its factory makes. The
 * two-argument overload finds the library beside the running executable and passes its path to the
 * other, which opens it, looks up the factory symbol and calls it.
 */
#include <dlfcn.h>
#include <fmt/format.h>
#include <fmt/std.h>
#include <unistd.h>

#include "core/sys_error.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_entry.hpp"

namespace kovra::platform {

namespace fs = std::filesystem;

// The library stays loaded for the life of the process: the toolkit cannot
// be unloaded.
Result<std::unique_ptr<DesktopHost>> load_desktop_host(const fs::path& library, int& argc, char**& argv) {
  // RTLD_NOW binds the library's symbols here, so an unresolved one fails this call with a
  // dlerror() text.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(fmt::format("无法加载窗口层: {}", ::dlerror()));
  auto create = reinterpret_cast<DesktopFactory>(::dlsym(handle, kDesktopFactory));
  if (create == nullptr) return fail(fmt::format("无法加载窗口层: {} 缺少 {}", library, kDesktopFactory));
  std::string error;
  DesktopHost* host = create(&argc, &argv, &error);
  if (host == nullptr) return fail(error);
  return std::unique_ptr<DesktopHost>(host);
}

Result<std::unique_ptr<DesktopHost>> load_desktop_host(int& argc, char**& argv) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("无法加载窗口层: {}", system_error_text(ec.value())));
  return load_desktop_host(exe.parent_path() / kDesktopLibrary, argc, argv);
}

}  // namespace kovra::platform

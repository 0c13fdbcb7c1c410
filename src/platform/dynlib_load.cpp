// The loading of libraries with the system's calls alone, apart from the
// paths of the C++ library: what the executable's helpers link.
#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys_error.hpp"
#include "platform/dynlib.hpp"

namespace kovra::platform {

Result<void*> load_symbol_at(const std::string& path, const char* symbol) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(::dlerror());
  void* found = ::dlsym(handle, symbol);
  if (found == nullptr) return fail(fmt::format("{} 缺少 {}", path, symbol));
  return found;
}

Result<std::string> executable_link() {
  std::string exe(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n < 0) return fail(system_error_text(errno));
    if (static_cast<std::size_t>(n) < exe.size()) {
      exe.resize(static_cast<std::size_t>(n));
      return exe;
    }
    exe.resize(exe.size() * 2);
  }
}

Result<void*> load_beside_executable(std::string_view name, const char* symbol) {
  // The folder of the link's target holds the executable's libraries even
  // while the file is replaced.
  const std::string exe = KOVRA_TRY(executable_link());
  const std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return fail(fmt::format("{}: {}", exe, system_error_text(ENOENT)));
  return load_symbol_at(exe.substr(0, slash + 1).append(name), symbol);
}

}  // namespace kovra::platform

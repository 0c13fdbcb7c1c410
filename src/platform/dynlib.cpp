#include "platform/dynlib.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "core/sys_error.hpp"

namespace kovra::platform {

namespace fs = std::filesystem;

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_error_text(ec.value()));
  return exe;
}

Result<fs::path> executable_dir() {
  return KOVRA_TRY(executable_path()).parent_path();
}

Result<void*> load_symbol(const fs::path& library, const char* symbol) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(::dlerror());
  void* found = ::dlsym(handle, symbol);
  if (found == nullptr) return fail(fmt::format("{} 缺少 {}", library.string(), symbol));
  return found;
}

}  // namespace kovra::platform

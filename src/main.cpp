// The executable: a helper mode when one of its flags is given, else the
// desktop application from libkovra_app.so beside it.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/relay.hpp"
#include "platform/dynlib.hpp"

namespace {

using AppRun = int (*)(int, char**);

int run_desktop(int argc, char** argv) {
  auto dir = kovra::platform::executable_dir();
  auto entry = dir ? kovra::platform::load_symbol(*dir / "libkovra_app.so", "kovra_app_run")
                   : kovra::Result<void*>(kovra::fail(dir.error()));
  if (!entry) {
    std::fputs(fmt::format("KOVRA 启动失败: {}\n", entry.error()).c_str(), stderr);
    return 101;
  }
  return reinterpret_cast<AppRun>(*entry)(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (const auto mode = kovra::app::helper_mode(args)) return kovra::app::run_helper(*mode, args);
  return run_desktop(argc, argv);
}

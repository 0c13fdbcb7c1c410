// The executable: a helper mode when one of its flags is given, else the
// desktop application from libkovra_app.so beside it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/relay.hpp"
#include "platform/dynlib.hpp"

namespace {

using AppRun = int (*)(int, char**);

constexpr const char* kUsage =
    "用法: kovra [--open <文件夹>]\n"
    "  --open <文件夹>  把文件夹作为项目打开；已有窗口在运行时交给该窗口\n"
    "  --help, -h       显示本说明\n";

bool asks_for_help(const std::vector<std::string>& args) {
  return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

kovra::Result<AppRun> app_entry(const char* name) {
  auto entry = kovra::platform::load_beside_executable("libkovra_app.so", name);
  if (!entry) return kovra::fail(entry.error());
  return reinterpret_cast<AppRun>(*entry);
}

int run_desktop(int argc, char** argv) {
  auto entry = app_entry("kovra_app_run");
  if (!entry) {
    std::fputs(fmt::format("KOVRA 启动失败: {}\n", entry.error()).c_str(), stderr);
    return 101;
  }
  return (*entry)(argc, argv);
}

// `--mcp-index` and `--index-scan`: the index, SQLite and the parsers are
// the application library's, loaded in these modes only.
int run_in_app_library(kovra::app::HelperMode mode, int argc, char** argv) {
  auto entry = app_entry("kovra_app_helper");
  if (!entry) {
    const char* text = mode == kovra::app::HelperMode::kIndexScan ? "索引失败" : "KOVRA 启动失败";
    std::fputs(fmt::format("{}: {}\n", text, entry.error()).c_str(), stderr);
    return 1;
  }
  return (*entry)(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (const auto mode = kovra::app::helper_mode(args)) {
    if (kovra::app::runs_in_app_library(*mode)) return run_in_app_library(*mode, argc, argv);
    return kovra::app::run_helper(*mode, args);
  }
  // Answered here, before the desktop application and its hand-over to a
  // running instance.
  if (asks_for_help(args)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return run_desktop(argc, argv);
}

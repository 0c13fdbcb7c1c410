// libkovra_app.so: the desktop application, loaded by the executable only in
// desktop mode so that the helper modes start without its libraries. The
// executable has a C++ runtime of its own: nothing but this C entry with plain
// arguments crosses between them, and no exception leaves it.
#include <string>
#include <vector>

#include "lib/relay.hpp"
#include "lib/startup.hpp"

extern "C" __attribute__((visibility("default"))) int kovra_app_run(int argc, char** argv) noexcept {
  return kovra::app::run(argc, argv);
}

// `--index-scan`: the scan needs the index's libraries, which the helper modes
// of the executable do not load.
extern "C" __attribute__((visibility("default"))) int kovra_app_index_scan(int argc, char** argv) noexcept {
  try {
    const std::vector<std::string> args(argv, argv + argc);
    return kovra::app::index_scan_mode(kovra::app::stdio_context(args));
  } catch (...) {
    return 1;
  }
}

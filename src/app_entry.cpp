// libkovra_app.so: the desktop application, loaded by the executable only in
// desktop mode so that the helper modes start without its libraries. The
// executable has a C++ runtime of its own: nothing but this C entry with plain
// arguments crosses between them, and no exception leaves it.
#include "lib/startup.hpp"

extern "C" __attribute__((visibility("default"))) int kovra_app_run(int argc, char** argv) noexcept {
  return kovra::app::run(argc, argv);
}

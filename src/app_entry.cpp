// libkovra_app.so: the desktop application, loaded by the executable only in
// desktop mode so that the helper modes start without its libraries.
#include "lib/startup.hpp"

extern "C" __attribute__((visibility("default"))) int kovra_app_run(int argc, char** argv) {
  return kovra::app::run(argc, argv);
}

#include "lib/startup.hpp"

namespace kovra::app {

int run(int, char**) { return 0; }

}  // namespace kovra::app

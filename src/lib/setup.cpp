#include "lib/setup.hpp"

#include "lib/main_window.hpp"

namespace kovra::app {

Status setup(App& app, uint16_t /*hook_port*/, const std::vector<std::string>& args) {
  // The tray: its failure is the only one that fails the start-up.
  KOVRA_TRY(build_tray(app));

  // A folder on the own command line, last.
  if (auto folder = open_argument(args)) open_project_request(app, *folder);
  return {};
}

}  // namespace kovra::app

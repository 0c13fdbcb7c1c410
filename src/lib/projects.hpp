// The project registry: adding folders as projects.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {

class App;

// The result of registering a folder.
struct AddedProject {
  std::string path;
  std::string name;
  bool isNew = false;
};

// A folder as the registry stores and compares it: trimmed of white space and
// surrounding double quotes, resolved to its canonical absolute path when it
// can be, without a leading "\\?\".
std::string canonical_folder_text(std::string_view text);

// Registers a folder (or finds it registered) and saves the configuration.
Result<AddedProject> add_project(App& app, std::string_view folder);

}  // namespace kovra::app

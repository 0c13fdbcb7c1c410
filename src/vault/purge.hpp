// Purging what the session stores keep of a removed project.
#pragma once

#include <string>

#include "core/result.hpp"

namespace kovra::app {
class App;
}

namespace kovra::vault {

// Deletes the stored data of a folder with a pending clean-up entry and then
// the entry itself; the entry stays when anything fails, for a later retry.
Status purge_project(app::App& app, const std::string& folder);

}  // namespace kovra::vault

// Purging what the session stores keep of a removed project.
#pragma once

#include <string>

#include <optional>

#include "core/result.hpp"
#include "vault/db.hpp"

namespace kovra::app {
class App;
}

namespace kovra::vault {

// Deletes the stored data of a folder with a pending clean-up entry and then
// the entry itself; the entry stays when anything fails, for a later retry.
Status purge_project(app::App& app, const std::string& folder);

// The vault's part: the engineering memory of `memory_key` when given (a
// removal later writers notice), then the folder's vault rows. Passes that
// copied their project list before this one skip the folder from now on.
Status purge_vault(VaultCore& core, const std::string& folder, const std::optional<std::string>& memory_key);

}  // namespace kovra::vault

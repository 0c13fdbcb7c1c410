// The project registry: adding and removing folders as projects, and keeping
// `memoryRoots` and `pendingCleanup` in step with the list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"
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
// can be, without a leading "\\?\". A relative folder is taken from `base`
// when one is given, else from the working folder.
std::string canonical_folder_text(std::string_view text, const std::filesystem::path& base = {});

// Registers a folder (or finds it registered) and saves the configuration;
// a new project's index and vault work starts after the lock is released.
// A new project is announced to the phones unless `announce` is false (the
// phone that added it answers first and announces it itself).
Result<AddedProject> add_project(App& app, std::string_view folder, bool announce = true);

// Removes a registered folder (exactly its `path`), clears its scheduled work
// and purges its stored data; answers the configuration at its end.
Result<Config> remove_project(App& app, const std::string& folder);

// The folder whose engineering memory a registered folder shares.
std::optional<std::string> memory_root_of(App& app, const std::string& folder, const Config& snapshot);

// Records the memory roots still missing (once per start, on its own thread).
void start_project_pass(App& app);

// Retries the clean-ups an earlier removal left pending; one line on
// standard error for each folder that stays pending.
void retry_pending_cleanups(App& app);

// Removes the `kovra-index` server from a project's MCP configuration, when
// that file exists.
Status remove_index_mcp_entry(App& app, const std::string& folder);

}  // namespace kovra::app

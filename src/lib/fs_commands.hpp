// The file commands of the front end: create, rename, recycle, preview and
// the checked write; local links in terminal output and the trusted folders;
// the external editors, the file manager and the clipboard.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/result.hpp"
#include "local_links.hpp"

namespace kovra::platform {
class DesktopHost;
}

namespace kovra::app {

class CommandTable;

// Managed at start-up once the session records can answer which
// conversations belong to a project; without it no conversation folder
// counts as trusted for links.
struct LinkSessionLookup {
  local_links::ProjectSessions project_sessions;
};

// Puts `text` on the clipboard: up to 8 attempts, sleeping 20 ms before the
// second and 20 ms longer before each further one (560 ms in all).
Status write_clipboard(platform::DesktopHost* desktop, std::string_view text,
                       const std::function<void(std::chrono::milliseconds)>& sleep = {});

void register_fs_commands(CommandTable& table);

}  // namespace kovra::app

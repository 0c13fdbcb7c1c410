// The process-wide environment of the file tests: a private trash (set
// before GLib first reads XDG_DATA_HOME, which it caches) and a session bus
// address that leads nowhere, so no real file manager is ever asked.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kovra::test {

// The XDG_DATA_HOME of this test process; its trash is <it>/Trash.
const std::filesystem::path& private_data_home();

// `gio list trash://` run against the private trash (on a bus of its own):
// each entry's original path, from trash::orig-path.
std::vector<std::string> gio_trash_orig_paths();

}  // namespace kovra::test

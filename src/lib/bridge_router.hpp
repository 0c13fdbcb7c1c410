// Routes the bridge's messages: `{id, cmd, args}` from a window, checked
// against that window's permissions, to a framework operation (`plugin:...`)
// or the command dispatcher; the answer goes back as `{id, ok, value | error}`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/bridge.hpp"

namespace kovra::app {

class App;

// What a window may call: everything (`main`), the preview commands
// (`preview-bar`), nothing (any other label).
bool window_may_call(std::string_view window, std::string_view command);

struct BridgeLink {
  std::unique_ptr<platform::bridge::Server> server;  // add_window() for later windows
  std::string main_url;                              // the main window's page with its token
};

// Starts the bridge for `app`: commands answered from `table`, App::emit
// sent to every connected window, a token for the main window.
// `preferred_port` (0 for none) is tried first.
Result<BridgeLink> start_bridge(App& app, platform::bridge::AssetLookup assets, uint16_t preferred_port = 0,
                                const CommandTable& table = command_table());

}  // namespace kovra::app

// The tunnel's commands and its state at start-up.
#pragma once

namespace kovra::app {

class App;
class CommandTable;

void register_tunnel_commands(CommandTable& table);

// Makes `TunnelState`, fills its services and the settings' tunnel slots.
void manage_tunnel(App& app);
// The set-up step: the link once, when the tunnel and the relay are both on.
void start_tunnel_at_setup(App& app);

}  // namespace kovra::app

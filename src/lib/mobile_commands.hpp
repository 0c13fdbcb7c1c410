// The phone gateway's commands of the front end (mobile_status,
// mobile_relay_pairing_url, mobile_unbind, mobile_publish_sessions,
// mobile_publish_queues, mobile_snapshot) and its state at start-up.
#pragma once

namespace kovra::app {

class App;
class CommandTable;

void register_mobile_commands(CommandTable& table);

// Creates `MobileState` and wires what it asks of the other subsystems.
void manage_mobile(App& app);

// The set-up step: starts the gateway when the settings have it on.
void start_mobile(App& app);

}  // namespace kovra::app

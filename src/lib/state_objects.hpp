// The long-lived state objects of the running application, created once at
// start-up, and the services each subsystem gives the others.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.hpp"
#include "vault/db.hpp"

namespace kovra::app {

class App;
class AppState;
struct ProjectServices;
}  // namespace kovra::app
namespace kovra::hooks {
struct StatusServices;
}
namespace kovra::app {

// Creates every managed state object after `AppState` and wires the services
// between the subsystems. The desktop host of `app` must be set. Fails when
// the indexer thread cannot be started.
Status manage_state_objects(App& app);

// The preview's shared record, with the debugging port chosen at start-up
// and the status server's port; its page is inspected through the window layer.
void manage_preview(App& app, uint16_t cdp_port, uint16_t hook_port);

// The status server's transcript readers: the current turn and the first request.
void wire_transcript_services(hooks::StatusServices& status);

// What the project registry asks of the session stores: the first sync of
// a new folder and the purge of a removed one.
void wire_record_services(ProjectServices& s, const std::shared_ptr<vault::VaultCore>& core);

// The registered projects and mergeAppSessions, copied under the configuration lock.
vault::ProjectSnapshot registered_projects(AppState& state, const vault::VaultCore& core);

// The vault's background passes: one now over the projects registered now,
// then one every 60 s after the previous ended, on the runtime.
void start_vault_loop(App& app);

}  // namespace kovra::app

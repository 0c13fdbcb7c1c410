// The long-lived state objects of the running application, created once at
// start-up, and the services each subsystem gives the others.
#pragma once

#include "core/result.hpp"

namespace kovra::app {

class App;

// Creates every managed state object after `AppState` and wires the services
// between the subsystems. The desktop host of `app` must be set. Fails when
// the indexer thread cannot be started.
Status manage_state_objects(App& app);

}  // namespace kovra::app

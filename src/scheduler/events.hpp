// The front end's news of a committed change of scheduled tasks or runs.
#pragma once

#include "app/app.hpp"

namespace kovra::scheduler {

// Emits `scheduler-changed` with a null payload; a failure to send is ignored.
void emit_changed(app::App& app);

}  // namespace kovra::scheduler

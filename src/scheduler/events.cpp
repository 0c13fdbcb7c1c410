/*
 * Forwards to the app's emit and drops its status, so callers cannot fail here.
 */
#include "scheduler/events.hpp"

namespace kovra::scheduler {

void emit_changed(app::App& app) { (void)app.emit("scheduler-changed", nullptr); }

}  // namespace kovra::scheduler

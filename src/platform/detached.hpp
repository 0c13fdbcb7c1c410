// Programs started and left to run: the desktop's openers and editors.
#pragma once

#include "core/result.hpp"
#include "platform/process.hpp"

namespace kovra::platform {

// Starts the child described by `options` and returns at once; a thread of
// its own waits for it to end and discards its exit status, so it is reaped.
// When no thread can be started the child is left running unwatched. The
// failure is the system error text of the start.
Status start_detached(SpawnOptions options);

}  // namespace kovra::platform

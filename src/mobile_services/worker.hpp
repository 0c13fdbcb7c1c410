// The worker threads of the phone services: one per request, detached.
#pragma once

#include <cstddef>
#include <functional>

#include "core/result.hpp"
#include "mobile/state.hpp"

namespace kovra::mobile {

// Runs `body` on a detached thread of its own; the system's text when no
// thread can be made (the request is then answered with its failure).
Status start_worker(std::move_only_function<void()> body);

// Waits while the outbox holds more than `limit` bytes, so that what a worker
// queues next does not overflow it; false once the session has gone.
bool wait_for_room(Outbox& outbox, std::size_t limit);

}  // namespace kovra::mobile

// The worker threads of the phone services: one per request, detached.
#pragma once

#include <functional>

#include "core/result.hpp"

namespace kovra::mobile {

// Runs `body` on a detached thread of its own; the system's text when no
// thread can be made (the request is then answered with its failure).
Status start_worker(std::move_only_function<void()> body);

}  // namespace kovra::mobile

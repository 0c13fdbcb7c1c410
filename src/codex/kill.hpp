// Stopping a child together with every process below it.
#pragma once

#include "platform/process.hpp"

namespace kovra::codex {

// Kills the child's whole tree and reaps the child; nothing when it was
// reaped already. Never fails.
void kill_process_tree(platform::Child& child);

}  // namespace kovra::codex

/*
 * Kills a child's process tree, then waits to reap it.
 */
#include "codex/kill.hpp"

namespace kovra::codex {

void kill_process_tree(platform::Child& child) {
  if (child.reaped()) return;
  child.kill_tree();
  (void)child.wait();
}

}  // namespace kovra::codex

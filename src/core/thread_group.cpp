/*
 * Runs functions on detached threads and counts them in a block that threads and group share, so
 * the block outlives whichever goes first.
 */
#include "core/thread_group.hpp"

#include <system_error>
#include <thread>

namespace kovra::core {

bool ThreadGroup::start(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return false;
    // Counted under the lock that checks `closed`, before the thread exists, so a join() after
    // close() cannot miss a thread still starting up.
    ++shared_->running;
  }
  auto finished = [](Shared& s) {
    std::lock_guard lock(s.mu);
    --s.running;
    s.idle.notify_all();
  };
  try {
    std::thread([shared = shared_, fn = std::move(fn), finished]() mutable {
      fn();
      fn = nullptr;  // its captures go before the thread counts as finished
      finished(*shared);
    }).detach();
  } catch (const std::system_error&) {
    finished(*shared_);
    return false;
  }
  return true;
}

bool ThreadGroup::closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

void ThreadGroup::close() {
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
}

void ThreadGroup::join() {
  std::unique_lock lock(shared_->mu);
  shared_->idle.wait(lock, [&] { return shared_->running == 0; });
}

}  // namespace kovra::core

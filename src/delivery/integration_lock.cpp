#include "delivery/integration_lock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "delivery/repair.hpp"

namespace kovra::delivery {

namespace {

// Tickets are served in order; a waiter that gives up leaves the queue, so the
// lock passes to the oldest waiter still in it.
struct Queue {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t next = 0;
  std::set<std::uint64_t> waiting;
  bool held = false;

  bool first(std::uint64_t ticket) const { return !held && !waiting.empty() && *waiting.begin() == ticket; }
};

Queue& queue() {
  static Queue q;
  return q;
}

}  // namespace

IntegrationGuard& IntegrationGuard::operator=(IntegrationGuard&& other) noexcept {
  if (this != &other) {
    release();
    ticket_ = other.ticket_;
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void IntegrationGuard::release() {
  if (!held_) return;
  held_ = false;
  Queue& q = queue();
  {
    std::lock_guard lock(q.mu);
    q.held = false;
  }
  q.changed.notify_all();
}

Result<IntegrationGuard> lock_integration(const CancelFlag& cancel) {
  Queue& q = queue();
  std::unique_lock lock(q.mu);
  const std::uint64_t ticket = q.next++;
  q.waiting.insert(ticket);
  auto leave = [&] {
    q.waiting.erase(ticket);
    lock.unlock();
    q.changed.notify_all();
  };
  for (;;) {
    if (cancel->load()) {
      leave();
      return fail(std::string(kCanceledText));
    }
    if (q.changed.wait_for(lock, std::chrono::milliseconds(150), [&] { return q.first(ticket); })) {
      q.waiting.erase(ticket);
      q.held = true;
      lock.unlock();
      IntegrationGuard guard(ticket);
      if (cancel->load()) return fail(std::string(kCanceledText));  // the guard frees it again
      return guard;
    }
  }
}

std::size_t integration_waiters() {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  return q.waiting.size();
}

}  // namespace kovra::delivery

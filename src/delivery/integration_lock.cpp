#include "delivery/integration_lock.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "delivery/repair.hpp"

namespace kovra::delivery {

namespace {

constexpr auto kCancelPoll = std::chrono::milliseconds(150);

// A waiter without a thread: told through `done` on a thread of `app`.
struct Parked {
  app::App* app = nullptr;
  CancelFlag cancel;
  IntegrationDone done;
};

// Tickets are served in order; a waiter that gives up leaves the queue, so the
// lock passes to the oldest waiter still in it. Waiters on a thread find their
// turn themselves; parked ones are handed the lock.
struct Queue {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::shared_ptr<Parked>> waiting;  // null: a waiter on a thread
  bool held = false;

  bool first(std::uint64_t ticket) const {
    return !held && !waiting.empty() && waiting.begin()->first == ticket;
  }
};

Queue& queue() {
  static Queue q;
  return q;
}

void deliver(const std::shared_ptr<Parked>& parked, Result<IntegrationGuard> outcome) {
  auto shared = std::make_shared<Result<IntegrationGuard>>(std::move(outcome));
  parked->app->spawn_long([parked, shared] { parked->done(std::move(*shared)); });
}

// With the queue's mutex held in `lock`: hands a free lock to a parked first
// waiter, and wakes the waiters on threads. Unlocks.
void pass_on(Queue& q, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<Parked> granted;
  std::uint64_t ticket = 0;
  if (!q.held && !q.waiting.empty() && q.waiting.begin()->second) {
    ticket = q.waiting.begin()->first;
    granted = std::move(q.waiting.begin()->second);
    q.waiting.erase(q.waiting.begin());
    q.held = true;
  }
  lock.unlock();
  q.changed.notify_all();
  if (!granted) return;
  IntegrationGuard guard(ticket);
  if (granted->cancel->load()) {
    guard.release();  // the next waiter gets it at once
    deliver(granted, fail(std::string(kCanceledText)));
    return;
  }
  deliver(granted, std::move(guard));
}

// The 150 ms look at a parked waiter's cancel flag.
void watch(app::App& app, std::uint64_t ticket) {
  app.spawn_after(kCancelPoll, [&app, ticket] {
    Queue& q = queue();
    std::unique_lock lock(q.mu);
    auto it = q.waiting.find(ticket);
    if (it == q.waiting.end()) return;  // granted meanwhile
    if (!it->second->cancel->load()) {
      lock.unlock();
      watch(app, ticket);
      return;
    }
    auto parked = std::move(it->second);
    q.waiting.erase(it);
    pass_on(q, lock);
    deliver(parked, fail(std::string(kCanceledText)));
  });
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
  std::unique_lock lock(q.mu);
  q.held = false;
  pass_on(q, lock);
}

Result<IntegrationGuard> lock_integration(const CancelFlag& cancel) {
  Queue& q = queue();
  std::unique_lock lock(q.mu);
  const std::uint64_t ticket = q.next++;
  q.waiting.emplace(ticket, nullptr);
  for (;;) {
    if (cancel->load()) {
      q.waiting.erase(ticket);
      pass_on(q, lock);
      return fail(std::string(kCanceledText));
    }
    if (q.changed.wait_for(lock, kCancelPoll, [&] { return q.first(ticket); })) {
      q.waiting.erase(ticket);
      q.held = true;
      lock.unlock();
      IntegrationGuard guard(ticket);
      if (cancel->load()) return fail(std::string(kCanceledText));  // the guard frees it again
      return guard;
    }
  }
}

void lock_integration_async(app::App& app, const CancelFlag& cancel, IntegrationDone done) {
  auto parked = std::make_shared<Parked>(Parked{&app, cancel, std::move(done)});
  if (cancel->load()) {
    deliver(parked, fail(std::string(kCanceledText)));
    return;
  }
  Queue& q = queue();
  std::unique_lock lock(q.mu);
  const std::uint64_t ticket = q.next++;
  q.waiting.emplace(ticket, parked);
  pass_on(q, lock);
  watch(app, ticket);
}

std::size_t integration_waiters() {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  return q.waiting.size();
}

}  // namespace kovra::delivery

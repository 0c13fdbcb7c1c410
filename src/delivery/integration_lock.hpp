// The one process-wide lock under which group nodes run their acceptance
// and integration checks, taken in the order the waiters came. A waiter
// holds no thread: it is a place in the queue, looked at every 150 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "app/app.hpp"
#include "core/result.hpp"
#include "delivery/service.hpp"

namespace kovra::delivery {

// Holding it is the permission; dropping it frees the lock for the next waiter.
class IntegrationGuard {
 public:
  IntegrationGuard() = default;
  explicit IntegrationGuard(std::uint64_t ticket) : ticket_(ticket), held_(true) {}
  IntegrationGuard(IntegrationGuard&& other) noexcept : ticket_(other.ticket_), held_(other.held_) {
    other.held_ = false;
  }
  IntegrationGuard& operator=(IntegrationGuard&& other) noexcept;
  IntegrationGuard(const IntegrationGuard&) = delete;
  IntegrationGuard& operator=(const IntegrationGuard&) = delete;
  ~IntegrationGuard() { release(); }

  void release();
  bool held() const { return held_; }

 private:
  std::uint64_t ticket_ = 0;
  bool held_ = false;
};

// Waits for the lock on the calling thread, looking at the cancel flag every
// 150 ms; "用户取消了运行" when it is set before or at the moment the lock is
// granted.
Result<IntegrationGuard> lock_integration(const CancelFlag& cancel);

// The same wait without a thread: `done` runs later on a long-work thread of
// `app` with the guard, or with "用户取消了运行".
using IntegrationDone = std::function<void(Result<IntegrationGuard>)>;
void lock_integration_async(app::App& app, const CancelFlag& cancel, IntegrationDone done);

// The runs waiting for the lock now.
std::size_t integration_waiters();

}  // namespace kovra::delivery

/*
 * Runs a lookup on a detached thread and waits for it in short steps, checking cancellation and
 * the deadline between them. Both sides share ownership of one Pending, so whichever finishes last
 * frees it and a late answer is still stored in valid memory.
 */
#include "platform/name_lookup.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_name.hpp"

namespace kovra::platform {

namespace {

constexpr auto kCancelStep = std::chrono::milliseconds(100);

// What the lookup thread and its waiter share; the thread holds nothing else.
struct Pending {
  std::mutex mu;
  std::condition_variable answered;
  std::optional<Result<std::vector<std::string>>> answer;
};

}  // namespace

std::optional<Result<std::vector<std::string>>> lookup_detached(HostLookup lookup, const std::string& host,
                                                                uint16_t port,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                const std::function<bool()>& cancelled) {
  if (cancelled && cancelled()) return std::nullopt;
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, lookup, host, port]() mutable {
      set_current_thread_name("kovra-lookup");
      auto answer = lookup(host, port);
      lookup = nullptr;  // what it captured goes before the waiter is told
      std::lock_guard lock(pending->mu);
      pending->answer = std::move(answer);
      pending->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // The thread was given a copy of lookup, so the original is still callable here; this call
    // ignores deadline and cancelled.
    return lookup(host, port);
  }
  std::unique_lock lock(pending->mu);
  // The answer is tested first, so one that is already there wins over an expired deadline.
  while (!pending->answer) {
    if (cancelled && cancelled()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // With 250 ms left the waits are at most 100, 100 and 50 ms.
    pending->answered.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kCancelStep));
  }
  return std::move(*pending->answer);
}

}  // namespace kovra::platform

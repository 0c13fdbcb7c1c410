// The integration lock's waiters without threads: served in the order they
// came, mixed with waiters on threads; a cancelled one leaves at its next
// look (or at the moment it would be granted) and never keeps the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "delivery/codex_project.hpp"
#include "delivery/integration_lock.hpp"

namespace kovra::delivery {
namespace {

using test_support::eventually;

CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

class LockWaiters : public ::testing::Test {
 protected:
  // Parks a waiter that logs "{name}" when granted (and lets go at once)
  // or "{name}: {failure}".
  void park(const std::string& name, const CancelFlag& flag) {
    lock_integration_async(app, flag, [this, name](Result<IntegrationGuard> guard) {
      std::lock_guard lock(mu);
      log.push_back(guard ? name : name + ": " + guard.error());
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return log;
  }

  std::mutex mu;
  std::vector<std::string> log;
  app::App app;
};

TEST_F(LockWaiters, ServedInOrderWithThreadWaitersAndCancelledOnesLeave) {
  auto held = lock_integration(new_flag());
  ASSERT_TRUE(held);
  const auto gone = new_flag();
  park("a", new_flag());
  park("b", gone);
  std::thread on_thread([&] {
    auto guard = lock_integration(new_flag());
    ASSERT_TRUE(guard);
    std::lock_guard lock(mu);
    log.push_back("thread");
  });
  ASSERT_TRUE(eventually([] { return integration_waiters() == 3; }));
  park("c", new_flag());
  ASSERT_EQ(integration_waiters(), 4u);

  gone->store(true);
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  EXPECT_EQ(seen(), std::vector<std::string>{"b: 用户取消了运行"});
  EXPECT_EQ(integration_waiters(), 3u);
  EXPECT_TRUE(held->held());  // the holder is not affected

  held->release();
  on_thread.join();
  ASSERT_TRUE(eventually([&] { return seen().size() == 4; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"b: 用户取消了运行", "a", "thread", "c"}));
  EXPECT_TRUE(lock_integration(new_flag()));
}

TEST_F(LockWaiters, ACancelAtTheMomentOfTheGrantPassesTheLockOn) {
  auto held = lock_integration(new_flag());
  ASSERT_TRUE(held);
  const auto late = new_flag();
  park("late", late);
  park("next", new_flag());
  // Set and granted before the next look at the flag.
  late->store(true);
  held->release();
  ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
  auto both = seen();  // told on threads of their own, in either order
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"late: 用户取消了运行", "next"}));
  EXPECT_TRUE(lock_integration(new_flag()));

  // A flag set before the wait never queues.
  const auto set = new_flag();
  set->store(true);
  park("set", set);
  ASSERT_TRUE(eventually([&] { return seen().size() == 3; }));
  EXPECT_EQ(seen().back(), "set: 用户取消了运行");
  EXPECT_EQ(integration_waiters(), 0u);
}

}  // namespace
}  // namespace kovra::delivery

/*
 * Drives KeepAwakeControl with a fake inhibitor and checks that a request is held just while both
 * flags given to sync are true. The fake hands out a release function, so the tests can tell when,
 * and on which thread, the request was given back.
 */
#include "lib/awake.hpp"

#include <atomic>
#include <cstring>
#include <pthread.h>

#include <gtest/gtest.h>

namespace kovra::app {
namespace {

// Counts requests held; records the thread that takes and releases them.
struct FakeSystem {
  // Falls again on release, while taken only grows, so taken reveals a second request that held
  // could hide.
  std::atomic<int> held{0};
  std::atomic<int> taken{0};
  bool refuse = false;
  std::string taker_name, releaser_name;

  SleepInhibitor inhibitor() {
    return [this]() -> Result<std::function<void()>> {
      // Linux limits thread names to 16 bytes, terminator included.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      taker_name = name;
      if (refuse) return fail("refused");
      ++taken;
      ++held;
      return std::function<void()>([this] {
        char n[16] = {};
        pthread_getname_np(pthread_self(), n, sizeof n);
        releaser_name = n;
        --held;
      });
    };
  }
};

TEST(KeepAwake, HoldsWhileBothAreTrue) {
  FakeSystem sys;
  KeepAwakeControl control(sys.inhibitor());
  ASSERT_TRUE(control.sync(true, true));
  ASSERT_TRUE(control.sync(true, true));
  EXPECT_EQ(sys.taken, 1);  // idempotent
  EXPECT_EQ(sys.held, 1);
  EXPECT_EQ(sys.taker_name, "idle-sleep");
  ASSERT_TRUE(control.sync(true, false));
  EXPECT_EQ(sys.held, 0);
  EXPECT_EQ(sys.releaser_name, "idle-sleep");  // released by the same thread
  EXPECT_FALSE(control.holding());
  ASSERT_TRUE(control.sync(false, true));
  EXPECT_EQ(sys.taken, 1);
}

TEST(KeepAwake, RefusalLeavesNoWorkerAndTheNextCallTriesAgain) {
  FakeSystem sys;
  sys.refuse = true;
  KeepAwakeControl control(sys.inhibitor());
  // The caller sees the control's own message, not the inhibitor's "refused".
  EXPECT_EQ(control.sync(true, true).error(), "系统未能启用防休眠");
  EXPECT_FALSE(control.holding());
  sys.refuse = false;
  ASSERT_TRUE(control.sync(true, true));
  EXPECT_TRUE(control.holding());
}

TEST(KeepAwake, ExitReleasesForGood) {
  FakeSystem sys;
  KeepAwakeControl control(sys.inhibitor());
  ASSERT_TRUE(control.sync(true, true));
  control.stop_for_exit();
  EXPECT_EQ(sys.held, 0);
  // After the exit stop, sync still reports success but takes nothing.
  ASSERT_TRUE(control.sync(true, true));
  EXPECT_EQ(sys.taken, 1);
  EXPECT_FALSE(control.holding());
}

}  // namespace
}  // namespace kovra::app

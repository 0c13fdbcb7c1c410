/*
 * Checks the table of running keys on a plain Delivery value. A claim yields a flag shared with
 * the table, which cancelling or quitting turns true, and releasing a key lets it be claimed
 * afresh with a new flag; refusals come back as error text.
 */
#include <gtest/gtest.h>

#include "delivery/service.hpp"

namespace kovra::delivery {
namespace {

TEST(RunningTable, ClaimReleaseAndCancel) {
  Delivery state;
  auto first = claim_running(state, "t1");
  ASSERT_TRUE(first);
  auto twice = claim_running(state, "t1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "此任务正在运行");
  EXPECT_FALSE((*first)->load());
  // Draft keys and task ids share the table; only the same text is refused.
  EXPECT_TRUE(claim_running(state, "group-draft:t1"));
  EXPECT_EQ(running_count(state), 2u);

  EXPECT_TRUE(cancel_running(state, "t1"));
  EXPECT_TRUE((*first)->load());
  EXPECT_FALSE(cancel_running(state, "t2"));
  release_running(state, "t1");
  release_running(state, "t1");
  auto again = claim_running(state, "t1");
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->load());
  // The old run keeps its own flag.
  EXPECT_TRUE((*first)->load());
}

TEST(RunningTable, QuittingStopsEveryRunAndEveryClaim) {
  Delivery empty;
  mark_quitting(empty);
  EXPECT_TRUE(empty.quitting());
  mark_quitting(empty);
  EXPECT_EQ(running_count(empty), 0u);

  Delivery state;
  auto a = claim_running(state, "a").value();
  auto b = claim_running(state, "b").value();
  // b leaves the table before quitting starts, so its flag stays false while a's turns true. The
  // claims below then fail alike for a held key, a released one and a new one.
  release_running(state, "b");
  mark_quitting(state);
  EXPECT_TRUE(a->load());
  EXPECT_FALSE(b->load());
  for (const char* key : {"a", "b", "c"}) {
    auto claim = claim_running(state, key);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error(), "客户端正在退出");
  }
}

}  // namespace
}  // namespace kovra::delivery

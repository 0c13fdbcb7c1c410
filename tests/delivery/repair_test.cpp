// The repair decision of a failed pass with its breaker and limit, and the
// short texts of a run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "delivery/repair.hpp"
#include "delivery/task_repo.hpp"

namespace kovra::delivery {
namespace {

using Repairs = test_support::TaskRepo;

// Both refusals consist of a fixed heading followed by the failure text exactly as it was passed
// in, not its normalized form.
const std::string kLimit = "自动返修已达上限。最后一次结果：\n";
const std::string kBreaker = "检测到重复失败，已触发同错熔断并停止返修：\n";

// Counts pieces, not bytes, so 240 copies of a three-byte character make 240 characters in 720
// bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(Repairs, TwoRepairsThenTheLimit) {
  // Set so that the reset to false by plan_repair can be seen; the loop sets it again for the
  // second round.
  record.implemented = true;
  const std::vector<std::string> failures = {"验收失败：\n  a", "请只修复：b", "交付报告：c"};
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(plan_repair(record, failures[i]));
    EXPECT_EQ(record.repairs, i + 1);
    EXPECT_EQ(record.task.repairs, i + 1);
    EXPECT_EQ(record.feedback, failures[i]);
    EXPECT_EQ(record.last_failure_fingerprint, failure_fingerprint(failures[i]));
    EXPECT_FALSE(record.implemented);
    EXPECT_EQ(record.task.stage, "queued");
    EXPECT_EQ(record.task.detail, "准备自动返修");
    // The plan must already be saved when plan_repair returns, with the same content as the record
    // in memory.
    EXPECT_EQ(stored(), record);
    record.implemented = true;
  }
  // A refused repair leaves the record as it was: count, stage and feedback still describe the
  // second failure.
  const Record before = record;
  auto third = plan_repair(record, failures[2]);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), kLimit + failures[2]);
  EXPECT_EQ(record, before);
}

TEST_F(Repairs, SameFailureTripsTheBreaker) {
  // Fingerprints keep 240 characters. After this head, x and y are the 241st and are cut off, so
  // the failures match. Dropping one character with substr(3) makes them the 240th, and they
  // differ.
  const std::string long_head = repeat("字", 240);
  struct Case {
    std::string first, second;
    bool same;
  };
  // Runs of whitespace, including the ideographic space, count as one blank, but a blank is never
  // dropped: "a b" and "ab" are different failures.
  const std::vector<Case> cases = {
      {"验收失败\n  exit 3\n", "验收失败 exit\t3", true},
      {" a  b ", "a\r\n\u3000b", true},
      {long_head + "x", long_head + "y", true},
      {long_head.substr(3) + "x", long_head.substr(3) + "y", false},
      {"a b", "ab", false},
  };
  for (const auto& c : cases) {
    // Starts each case from zero; otherwise the count would reach the limit or an earlier
    // fingerprint would trip the breaker.
    record.repairs = 0;
    record.task.repairs.reset();
    record.last_failure_fingerprint.reset();
    ASSERT_TRUE(plan_repair(record, c.first));
    const Record after_first = record;
    auto second = plan_repair(record, c.second);
    if (c.same) {
      EXPECT_EQ(second.error(), kBreaker + c.second) << c.second;
      EXPECT_EQ(record, after_first);
    } else {
      EXPECT_TRUE(second) << c.second;
      EXPECT_EQ(record.repairs, 2);
    }
  }
}

TEST_F(Repairs, BreakerBeforeLimit) {
  record.repairs = 2;
  record.last_failure_fingerprint = failure_fingerprint("同一个失败");
  const Record before = record;
  // Both conditions hold here, and the repeated failure is the one reported. A different failure
  // then falls through to the limit.
  EXPECT_EQ(plan_repair(record, "同一个失败").error(), kBreaker + "同一个失败");
  EXPECT_EQ(plan_repair(record, "另一个失败").error(), kLimit + "另一个失败");
  EXPECT_EQ(record, before);
}

TEST_F(Repairs, SaveOfAGoneRowFails) {
  // A well-formed id with no row behind it, so the decision allows the repair but saving it fails.
  record.task.id = std::string(32, 'f');
  EXPECT_FALSE(plan_repair(record, "x"));
}

TEST(RepairTexts, Fingerprint) {
  EXPECT_EQ(failure_fingerprint("  a \n\t b  "), "repair:a b");
  EXPECT_EQ(failure_fingerprint(""), "repair:");
  // The trimmed text is cut at 240 characters, which is 120 pairs. The cut falls after a blank,
  // and that blank stays.
  EXPECT_EQ(failure_fingerprint(repeat("字 ", 200)), "repair:" + repeat("字 ", 120));
}

TEST(RepairTexts, FirstLineClipped) {
  const std::string sixty = repeat("字", 60);
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // Takes the first line that is not blank and trims it before counting, so outer spaces cause no
  // ellipsis. The limit counts characters, and the ellipsis comes on top: 60 kept characters give
  // 61.
  const std::vector<Case> cases = {
      {"\n  \r\n   缩进的行  \n下一行", 60, "缩进的行"},
      {sixty + "尾", 60, sixty + "…"},
      {sixty, 60, sixty},
      {"  " + sixty + "  \n", 60, sixty},
      {"", 60, ""},
      {" \n\t\r\n ", 120, ""},
      {"abc", 2, "ab…"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line_clipped(c.text, c.limit), c.want) << c.text;
}

TEST(RepairTexts, CancelRefusedGoalAndHandoffNote) {
  std::atomic<bool> cancel{false};
  EXPECT_TRUE(ensure_not_canceled(cancel));
  cancel = true;
  EXPECT_EQ(ensure_not_canceled(cancel).error(), "用户取消了运行");

  EXPECT_EQ(goal_refused_text("很长的目标"), "[目标过长，请查看原任务]");

  // A task outside a group has no note at all, while a step with nothing to hand over has an empty
  // one. Callers can tell the two apart.
  EXPECT_EQ(handoff_note(std::nullopt), std::nullopt);
  EXPECT_EQ(handoff_note(Step{}), "");
  Step node;
  node.dependencies = {0, 2};
  node.input = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
  EXPECT_EQ(handoff_note(node),
            "\n【前置任务交接】暂存区包含已审核的前置改动，输入树为 4b825dc642cb6eb9a060e54bf8d69288fbee4904。"
            "请保留暂存区，以该树为基准核对本次增量及未跟踪文件，只在本任务允许范围内工作。");
}

}  // namespace
}  // namespace kovra::delivery

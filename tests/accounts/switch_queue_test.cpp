#include "account_switch/queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "switch_fixture.hpp"

namespace kovra::account_switch {
namespace {

using Stage = SwitchStage;
using Mode = SwitchMode;

class QueueTest : public SwitchTest {
 protected:
  // A running handoff of tab-src with its recovery holding an in-flight text.
  void hold() {
    AccountSwitchRecord r = record_of(Mode::Handoff, Stage::AwaitingLogin);
    r.source->queuedItems = {{"old", 1}};
    r.source->inFlightText = "sending";
    r.source->inFlightItems = {"a"};
    set([&](AccountSwitchState& s) {
      s.record = r;
      s.recoveries["tab-src"] = recovery_of(r, PauseReason::Switching);
    });
  }
  const std::vector<SwitchQueueItem> items{{"one", 5}, {"two", std::nullopt}};
};

TEST_F(QueueTest, ReplacesTheQueueOfRecoveryAndRecord) {
  hold();
  auto out = update_queue(store, "tab-src", "rec-1", items, {"b", "c"}, emit);
  ASSERT_TRUE(out.has_value()) << out.error();
  const AccountSwitchState s = copy();
  const AccountSwitchSource& held = s.recoveries.at("tab-src").source;
  EXPECT_EQ(held.queuedItems, items);
  EXPECT_EQ(held.inFlightItems, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(held.inFlightText.has_value());
  EXPECT_EQ(s.record->source, held);
  expect_saved();
  ASSERT_EQ(sent_count(), 1u);
  EXPECT_EQ(sent()[0], *out);

  // The in-flight text goes also when no in-flight item is given.
  hold();
  ASSERT_TRUE(update_queue(store, "tab-src", "rec-1", {}, {}, emit).has_value());
  EXPECT_FALSE(copy().recoveries.at("tab-src").source.inFlightText.has_value());
  EXPECT_TRUE(copy().recoveries.at("tab-src").source.queuedItems.empty());
}

TEST_F(QueueTest, RecoveryOfAnEarlierSwitchLeavesTheRecordAlone) {
  // The record belongs to a newer switch; the tab's recovery to an earlier one.
  hold();
  set([](AccountSwitchState& s) {
    s.record->id = "rec-2";
    s.record->stage = Stage::Canceled;
  });
  const AccountSwitchRecord record_before = record();
  ASSERT_TRUE(update_queue(store, "tab-src", "rec-1", items, {}, emit).has_value());
  EXPECT_EQ(record(), record_before);
  EXPECT_EQ(copy().recoveries.at("tab-src").source.queuedItems, items);
}

TEST_F(QueueTest, StaleOrMissingRecoveryIsRefused) {
  hold();
  const AccountSwitchState before = copy();
  struct Case {
    const char* tab;
    const char* recovery;
  } cases[] = {{"tab-src", "earlier-switch"}, {"tab-none", "rec-1"}, {"tab-src", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recovery);
    auto out = update_queue(store, c.tab, c.recovery, items, {"x"}, emit);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "原会话恢复记录已经变更，请重新读取。");
    EXPECT_EQ(copy().recoveries, before.recoveries);
    EXPECT_EQ(copy().record, before.record);
  }
  EXPECT_FALSE(on_disk_exists());
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(QueueTest, FailedWritePutsTheQueueBack) {
  hold();
  break_writes();
  const AccountSwitchState before = copy();
  auto out = update_queue(store, "tab-src", "rec-1", items, {"b"}, emit);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("原子写失败(重试 5 次仍失败): ")) << out.error();
  EXPECT_EQ(copy().recoveries, before.recoveries);
  EXPECT_EQ(copy().record, before.record);
  EXPECT_EQ(sent_count(), 0u);
}

class QueueCommand : public SwitchCommandTest {};

TEST_F(QueueCommand, ItemsAsObjectsOrPairs) {
  AccountSwitchRecord r = record_of(Mode::Handoff, Stage::AwaitingExits);
  set([&](AccountSwitchState& s) {
    s.record = r;
    s.recoveries["tab-src"] = recovery_of(r, PauseReason::Switching);
  });
  const std::string answer = call("account_switch_update_queue",
                                  R"({"tabId":"tab-src","recoveryId":"rec-1",
                                      "queuedItems":[{"text":"one","sendAt":5},["two",null]],"inFlightItems":["b"]})");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  EXPECT_EQ(copy().recoveries.at("tab-src").source.queuedItems,
            (std::vector<SwitchQueueItem>{{"one", 5}, {"two", std::nullopt}}));
  EXPECT_EQ(app_events().size(), 1u);

  EXPECT_EQ(call("account_switch_update_queue",
                 R"({"tabId":"tab-src","recoveryId":"rec-1","queuedItems":[{"text":"x","sendAt":-2}],"inFlightItems":[]})"),
            "error invalid args `queuedItems` for command `account_switch_update_queue`: invalid value: integer `-2`, "
            "expected u64");
}

}  // namespace
}  // namespace kovra::account_switch

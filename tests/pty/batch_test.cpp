// The batching rules against a clock of our own: when pieces leave at once,
// when they are held, and the 65,536-byte cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/pty_batch.hpp"

namespace kovra {
namespace {

using runtime::pty_batch::Batcher;
using Clock = runtime::pty_batch::Clock;
using namespace std::chrono_literals;

struct Sent {
  std::vector<std::string> events;
  Batcher::Send sink() {
    return [this](std::string_view b) { events.emplace_back(b); };
  }
};

const Clock::time_point T0 = Clock::time_point{} + 1h;

std::string piece(char c, std::size_t n) { return std::string(n, c); }

TEST(PtyBatch, FirstPieceLeavesAtOnce) {
  Batcher b;
  Sent s;
  b.on_piece(T0, "hello", s.sink());
  ASSERT_EQ(s.events, std::vector<std::string>{"hello"});
  EXPECT_FALSE(b.deadline());
}

TEST(PtyBatch, PiecesWithinTheWindowLeaveTogetherSixteenMsAfterTheSend) {
  Batcher b;
  Sent s;
  b.on_piece(T0, "a", s.sink());
  b.on_piece(T0 + 2ms, "b", s.sink());
  b.on_piece(T0 + 9ms, "c", s.sink());
  ASSERT_EQ(s.events.size(), 1u);
  ASSERT_EQ(b.deadline(), T0 + 16ms);
  b.on_deadline(T0 + 16ms, s.sink());
  EXPECT_EQ(s.events, (std::vector<std::string>{"a", "bc"}));
  EXPECT_FALSE(b.deadline());
  EXPECT_EQ(b.held(), 0u);
}

TEST(PtyBatch, ReachingTheWindowEndCountsAsPassed) {
  Batcher b;
  Sent s;
  b.on_piece(T0, "a", s.sink());
  b.on_piece(T0 + 16ms, "b", s.sink());
  EXPECT_EQ(s.events, (std::vector<std::string>{"a", "b"}));
  b.on_piece(T0 + 16ms + 15ms, "c", s.sink());
  EXPECT_EQ(s.events.size(), 2u);  // held: 15 ms after the last send
}

TEST(PtyBatch, TheCapSendsAtOnceAndTheRestWaitsForTheNewWindow) {
  Batcher b;
  Sent s;
  b.on_piece(T0, "x", s.sink());  // last send at T
  for (int i = 1; i <= 5; ++i) b.on_piece(T0 + i * 1ms, piece(char('0' + i), 16384), s.sink());
  // The fourth piece filled 65,536 bytes at T+4 ms.
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1], piece('1', 16384) + piece('2', 16384) + piece('3', 16384) + piece('4', 16384));
  EXPECT_EQ(b.deadline(), T0 + 4ms + 16ms);
  b.on_deadline(T0 + 20ms, s.sink());
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[2], piece('5', 16384));
}

TEST(PtyBatch, APieceAfterTheDeadlineFirstSendsWhatIsHeld) {
  Batcher b;
  Sent s;
  b.on_piece(T0, "a", s.sink());
  b.on_piece(T0 + 1ms, "b", s.sink());
  // The timer was late: the next piece comes after the deadline.
  b.on_piece(T0 + 20ms, "c", s.sink());
  EXPECT_EQ(s.events, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.deadline(), T0 + 20ms + 16ms);  // "c" is held for the new window
  b.finish(T0 + 21ms, s.sink());
  EXPECT_EQ(s.events, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PtyBatch, ClosingSendsHeldBytesAndNoEmptyEvent) {
  Batcher b;
  Sent s;
  b.finish(T0, s.sink());
  EXPECT_TRUE(s.events.empty());
  b.on_piece(T0, "a", s.sink());
  b.on_piece(T0 + 1ms, "b", s.sink());
  b.finish(T0 + 2ms, s.sink());
  EXPECT_EQ(s.events, (std::vector<std::string>{"a", "b"}));
}

TEST(PtyBatch, APieceLargerThanTheRoomLeftIsSplitAtTheCap) {
  Batcher b;
  Sent s;
  b.on_piece(T0, "x", s.sink());
  b.on_piece(T0 + 1ms, piece('a', 60000), s.sink());
  b.on_piece(T0 + 2ms, piece('b', 10000), s.sink());
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1].size(), 65536u);
  EXPECT_EQ(b.held(), 60000u + 10000u - 65536u);
  for (const auto& e : s.events) EXPECT_LE(e.size(), runtime::pty_batch::kCap);
}

}  // namespace
}  // namespace kovra

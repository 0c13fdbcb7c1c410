// The batching rules against a clock of our own: when pieces leave at once,
// when they are held, output that follows input, and the 65,536-byte cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "pty/input.hpp"
#include "runtime/pty_batch.hpp"
#include "session_fixture.hpp"

namespace kovra {
namespace {

using runtime::pty_batch::Batcher;
using test::SessionTest;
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

// Output that follows input leaves at once whatever the window says, with
// what is held before it; the window then starts again from that send.
TEST(PtyBatch, OutputAfterInputLeavesAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> held;  // pieces at T0 + 1 ms, 2 ms, ... after a send at T0
    std::string echo;               // at T0 + 5 ms, after input
    std::vector<std::string> events;
  } cases[] = {
      {"nothing held: a keystroke's echo", {}, "k", {"x", "k"}},
      {"held bytes go first, in one event", {"ab", "c"}, "k", {"x", "abck"}},
      {"the cap still splits",
       {piece('a', 40000), piece('b', 20000)},
       piece('k', 10000),
       {"x", piece('a', 40000) + piece('b', 20000) + piece('k', 5536), piece('k', 4464)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batcher b;
    Sent s;
    b.on_piece(T0, "x", s.sink());
    int ms = 1;
    for (const std::string& p : c.held) b.on_piece(T0 + ms++ * 1ms, p, s.sink());
    ASSERT_EQ(s.events.size(), 1u);
    b.on_piece(T0 + 5ms, c.echo, s.sink(), true);
    EXPECT_EQ(s.events, c.events);
    EXPECT_EQ(b.held(), 0u);
    EXPECT_FALSE(b.deadline());
    // Output that goes on without input is batched again, from this send.
    b.on_piece(T0 + 6ms, "more", s.sink());
    EXPECT_EQ(s.events.size(), c.events.size());
    EXPECT_EQ(b.deadline(), T0 + 5ms + 16ms);
  }
}

// The whole event as one JSON text: keys in order, the tab id escaped, the
// bytes in Base64, the generation in full; the buffer's earlier text replaced.
TEST(PtyData, Message) {
  using runtime::pty_batch::write_pty_data_message;
  std::string out = "left over";
  write_pty_data_message(out, R"("t1")", 7, "hi");
  EXPECT_EQ(out, R"({"event":"pty-data","payload":{"tabId":"t1","data":"aGk=","ptyGen":7}})");

  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  const std::string tab = "tab \"1\" \\ é\n";
  write_pty_data_message(out, json::dump_compact(json::Json(tab)), UINT64_MAX, bytes);
  auto m = json::Json::parse(out);
  EXPECT_EQ(m["event"], "pty-data");
  EXPECT_EQ(m["payload"]["tabId"], tab);
  EXPECT_EQ(m["payload"]["ptyGen"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(base64::decode(m["payload"]["data"].get<std::string>()), bytes);
}

// The same on a real terminal with a clock that stands still: the window
// never ends, so only the input lets the echo leave before the session does.
TEST_F(SessionTest, AKeystrokesEchoLeavesBeforeTheWindowEnds) {
  const Clock::time_point frozen = Clock::now();
  state.clock = [frozen] { return frozen; };
  const auto gen = start("t", "stty raw -echo; printf READY; exec cat");
  ASSERT_TRUE(log->wait_output({"t", gen}, "READY"));
  ASSERT_TRUE(pty::write_input(state, "t", "k", gen, false));
  EXPECT_TRUE(log->wait_output({"t", gen}, "READYk"));
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ((log->data_events[{"t", gen}]), 2u);
    EXPECT_FALSE(log->exits.contains({"t", gen})) << "the echo came only with the end";
  }
}

}  // namespace
}  // namespace kovra

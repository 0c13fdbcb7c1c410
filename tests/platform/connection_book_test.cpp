// The bound on a server's connections: who makes room for a newcomer, in all
// and per peer, who is refused, and who is dropped for being too old.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/listener.hpp"

namespace kovra::platform::listener {
namespace {

using Clock = ConnectionBook::Clock;
using namespace std::chrono_literals;

// A book whose connections are named; `dropped` lists the names it closed.
struct NamedBook {
  NamedBook(std::size_t capacity, std::size_t per_peer, KeyShares shares = {}) : book(capacity, per_peer, shares) {}

  // The newcomer's id, 0 when refused.
  ConnectionBook::Id admit(const std::string& name, const std::string& peer = {},
                           Clock::time_point at = Clock::time_point{}) {
    auto id = book.admit([this, name] { dropped.push_back(name); }, peer, at);
    return id.value_or(0);
  }

  ConnectionBook book;
  std::vector<std::string> dropped;
};

TEST(ConnectionBook, AFullBookDropsItsOldestWaitingConnectionOrRefuses) {
  NamedBook b(3, 0);
  const auto first = b.admit("a");
  b.admit("b");
  b.admit("c");
  b.book.set_waiting(first, false);  // being answered
  EXPECT_NE(b.admit("d"), 0u);
  EXPECT_EQ(b.dropped, std::vector<std::string>{"b"});
  EXPECT_EQ(b.book.size(), 3u);
  for (auto id : {b.admit("e"), b.admit("f")}) EXPECT_NE(id, 0u);
  EXPECT_EQ(b.dropped, (std::vector<std::string>{"b", "c", "d"}));
  // Nobody left waiting: the newcomer goes instead.
  NamedBook busy(1, 0);
  busy.book.set_waiting(busy.admit("x"), false);
  EXPECT_EQ(busy.admit("y"), 0u);
  EXPECT_TRUE(busy.dropped.empty());
}

TEST(ConnectionBook, APeerOverItsShareMakesRoomFromItsOwnConnections) {
  NamedBook b(10, 2);
  b.admit("lone", "10.0.0.9");
  b.admit("a1", "10.0.0.1");
  b.admit("a2", "10.0.0.1");
  EXPECT_NE(b.admit("a3", "10.0.0.1"), 0u);
  EXPECT_EQ(b.dropped, std::vector<std::string>{"a1"});
  // A peer whose connections are all being answered gets no more, though the book has room.
  NamedBook held(10, 2);
  held.book.set_waiting(held.admit("h1", "10.0.0.1"), false);
  held.book.set_waiting(held.admit("h2", "10.0.0.1"), false);
  EXPECT_EQ(held.admit("h3", "10.0.0.1"), 0u);
  EXPECT_NE(held.admit("other", "10.0.0.2"), 0u);
  EXPECT_TRUE(held.dropped.empty());
  // A connection that ended frees its peer's share.
  NamedBook ended(10, 1);
  ended.book.remove(ended.admit("e1", "10.0.0.1"));
  EXPECT_NE(ended.admit("e2", "10.0.0.1"), 0u);
  EXPECT_TRUE(ended.dropped.empty());
}

TEST(ConnectionBook, AFullBookDropsFromThePeerHoldingTheMost) {
  NamedBook b(5, 3);
  b.admit("lone", "10.0.0.9");  // the oldest of all
  b.admit("a1", "10.0.0.1");
  b.admit("b1", "10.0.0.2");
  b.admit("b2", "10.0.0.2");
  b.admit("a2", "10.0.0.1");
  EXPECT_NE(b.admit("c1", "10.0.0.3"), 0u);
  EXPECT_EQ(b.dropped, std::vector<std::string>{"a1"});  // of the two busiest, the oldest
  EXPECT_NE(b.admit("c2", "10.0.0.3"), 0u);
  EXPECT_EQ(b.dropped, (std::vector<std::string>{"a1", "b1"}));
  EXPECT_NE(b.admit("d1", "10.0.0.4"), 0u);
  EXPECT_EQ(b.dropped, (std::vector<std::string>{"a1", "b1", "c1"}));
  // Each peer now holds one: the oldest of all goes.
  EXPECT_NE(b.admit("e1", "10.0.0.5"), 0u);
  EXPECT_EQ(b.dropped.back(), "lone");
}

// Connections proven by a key: two places and 10 bytes a key, 24 bytes in all.
TEST(ConnectionBook, KeysHoldTheirShareAndMakeRoomFromTheKeyHoldingTheMost) {
  NamedBook b(16, 0, {2, 10, 24});
  const auto proven = [&](const std::string& name, const std::string& key, std::size_t bytes) {
    const auto id = b.admit(name);
    return b.book.prove(id, key, bytes) ? id : 0;
  };
  // A key's own share: places, then bytes; the refused newcomer changes nothing.
  const auto a1 = proven("a1", "A", 6);
  EXPECT_NE(a1, 0u);
  EXPECT_EQ(proven("a-over-bytes", "A", 5), 0u);
  const auto a2 = proven("a2", "A", 4);
  EXPECT_NE(a2, 0u);
  EXPECT_EQ(proven("a-over-places", "A", 0), 0u);
  EXPECT_EQ(b.book.key_body_bytes(), 10u);
  // A proven connection makes no room for a stranger.
  NamedBook full(1, 0, {2, 10, 24});
  EXPECT_TRUE(full.book.prove(full.admit("p"), "P", 1));
  EXPECT_EQ(full.admit("stranger"), 0u);

  const auto b1 = proven("b1", "B", 10);
  EXPECT_NE(b1, 0u);
  EXPECT_NE(proven("c1", "C", 4), 0u);  // 24 of 24
  // Full: an even part is 24 / 4 = 6; A and B hold 10, and A's oldest
  // connection still reading is the oldest of theirs.
  EXPECT_NE(proven("d1", "D", 3), 0u);
  EXPECT_EQ(b.dropped, std::vector<std::string>{"a1"});
  EXPECT_EQ(b.book.key_body_bytes(), 21u);
  // B has read its body, and A, C and D hold no more than 24 / 5: the
  // newcomer is refused and nobody dropped.
  b.book.body_read(b1);
  EXPECT_EQ(proven("e1", "E", 4), 0u);
  EXPECT_EQ(b.dropped, std::vector<std::string>{"a1"});
  // An ended connection gives back its place and bytes.
  b.book.remove(b1);
  EXPECT_NE(proven("e2", "E", 4), 0u);
  EXPECT_EQ(b.book.key_body_bytes(), 15u);
  // A newcomer asking more than an even part of a full total is refused.
  EXPECT_EQ(proven("f1", "F", 10), 0u);
  EXPECT_EQ(b.dropped, std::vector<std::string>{"a1"});
  EXPECT_EQ(b.book.key_body_bytes(), 15u);
}

TEST(ConnectionBook, ExpiryDropsWhatWasAdmittedBeforeTheCutoff) {
  NamedBook b(10, 0);
  const Clock::time_point t0{};
  b.admit("early", "", t0);
  const auto answered = b.admit("answered", "", t0 + 1s);
  b.book.set_waiting(answered, false);
  const auto gone = b.admit("gone", "", t0 + 2s);
  b.admit("late", "", t0 + 5s);
  b.book.remove(gone);
  b.book.expire(t0 + 3s);
  EXPECT_EQ(b.dropped, (std::vector<std::string>{"early", "answered"}));
  EXPECT_EQ(b.book.size(), 1u);
  b.book.expire(t0 + 5s);  // admitted at the cutoff: kept
  EXPECT_EQ(b.book.size(), 1u);
}

}  // namespace
}  // namespace kovra::platform::listener

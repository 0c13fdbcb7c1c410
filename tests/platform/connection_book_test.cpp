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

// A book of proven connections at times the test sets; `resumed` lists the
// parked connections let in, in order.
struct ProvenBook : NamedBook {
  ProvenBook(std::size_t capacity, KeyShares shares) : NamedBook(capacity, 0, shares) {}

  // Admits `name` and proves `key` for `bytes` at `at`: its id, and whether it was let in at once.
  std::pair<ConnectionBook::Id, bool> prove(const std::string& name, const std::string& key, std::size_t bytes,
                                            Clock::time_point at) {
    const auto id = admit(name, {}, at);
    const auto proof = book.prove(id, key, bytes, [this, name] { resumed.push_back(name); }, at);
    return {id, proof == ConnectionBook::Proof::Admitted};
  }

  std::vector<std::string> resumed;
};

const Clock::time_point t0{};

TEST(ConnectionBook, AKeyPastItsOwnShareWaitsForAPlaceOfItsOwn) {
  // Two places and 10 bytes a key.
  ProvenBook b(16, {2, 10, 1000, 100});
  const auto [a1, in1] = b.prove("a1", "A", 6, t0);
  EXPECT_TRUE(in1);
  EXPECT_FALSE(b.prove("a2", "A", 5, t0).second);  // past its bytes
  // Behind a parked one of its own key, though it would fit.
  EXPECT_FALSE(b.prove("a3", "A", 1, t0).second);
  EXPECT_TRUE(b.prove("b1", "B", 10, t0).second);  // another key is not held up
  EXPECT_TRUE(b.book.has_parked());
  EXPECT_EQ(b.book.key_body_bytes(), 16u);
  b.book.remove(a1, t0);
  EXPECT_EQ(b.resumed, (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(b.book.key_body_bytes(), 16u);
  // Two places: the third waits, and gives up without taking anything.
  const auto [a4, in4] = b.prove("a4", "A", 0, t0);
  EXPECT_FALSE(in4);
  b.book.unpark(a4, t0);
  EXPECT_FALSE(b.book.has_parked());
  EXPECT_TRUE(b.dropped.empty());
}

TEST(ConnectionBook, AFullTotalTakesOnlyASlowBodyOfAKeyHoldingMore) {
  // 16 bytes a key, 24 in all; a body read for 250 ms is slow.
  ProvenBook b(16, {8, 16, 24, 100, 250ms});
  b.prove("a1", "A", 10, t0);
  const auto [b1, in_b] = b.prove("b1", "B", 10, t0 + 10ms);
  b.prove("c1", "C", 4, t0);
  EXPECT_TRUE(in_b);
  // Full, and the bodies that would make room are young: D waits, nobody goes.
  const auto [d1, in_d] = b.prove("d1", "D", 3, t0 + 100ms);
  EXPECT_FALSE(in_d);
  b.book.retry(t0 + 200ms);
  EXPECT_TRUE(b.dropped.empty());
  // Once they are slow, the oldest body of the keys holding the most goes.
  b.book.retry(t0 + 300ms);
  EXPECT_EQ(b.dropped, std::vector<std::string>{"a1"});
  EXPECT_EQ(b.resumed, std::vector<std::string>{"d1"});
  EXPECT_EQ(b.book.key_body_bytes(), 17u);
  // A body that has been read is never dropped; C's slow body holds no more
  // than F would: F waits until B's connection ends.
  b.book.body_read(b1);
  EXPECT_TRUE(b.prove("e1", "E", 4, t0 + 400ms).second);
  EXPECT_FALSE(b.prove("f1", "F", 5, t0 + 2s).second);
  b.book.retry(t0 + 3s);
  EXPECT_EQ(b.dropped, std::vector<std::string>{"a1"});
  b.book.remove(b1, t0 + 3s);
  EXPECT_EQ(b.resumed, (std::vector<std::string>{"d1", "f1"}));
  // An answered connection gives its bytes back at once.
  b.book.release(d1, t0 + 3s);
  EXPECT_EQ(b.book.key_body_bytes(), 13u);
}

TEST(ConnectionBook, FullPlacesTakeFromTheKeyHoldingTheMostBeyondAnEvenPart) {
  // Six places for proven connections in a book of ten: four stay for heads.
  ProvenBook b(10, {4, 1000, 1000, 6, 250ms});
  for (const char* name : {"a1", "a2", "a3"}) b.prove(name, "A", 1, t0);
  for (const char* name : {"b1", "b2", "b3"}) b.prove(name, "B", 1, t0 + 1ms);
  // Three keys: an even part is 2, and A holds 3.
  EXPECT_TRUE(b.prove("c1", "C", 1, t0 + 300ms).second);
  EXPECT_EQ(b.dropped, std::vector<std::string>{"a1"});
  // Four keys: an even part is 1; B holds the most.
  EXPECT_TRUE(b.prove("d1", "D", 1, t0 + 300ms).second);
  EXPECT_EQ(b.dropped, (std::vector<std::string>{"a1", "b1"}));
  // Nobody of another key holds more than the newcomer's own key would: A waits.
  EXPECT_FALSE(b.prove("a4", "A", 1, t0 + 300ms).second);
  EXPECT_EQ(b.dropped.size(), 2u);
  // The places for heads still take strangers, beside the one that waits; a
  // full book drops the oldest stranger, neither a proven nor a waiting one.
  for (const char* name : {"s1", "s2", "s3", "s4"}) EXPECT_NE(b.admit(name, {}, t0 + 400ms), 0u);
  EXPECT_EQ(b.dropped.size(), 2u);
  EXPECT_NE(b.admit("s5", {}, t0 + 400ms), 0u);
  EXPECT_EQ(b.dropped, (std::vector<std::string>{"a1", "b1", "s1"}));
  EXPECT_TRUE(b.book.has_parked());
}

TEST(ConnectionBook, AsManyWaitAsTheBookHasPlacesTheKeyWaitingMostMakingWay) {
  // Two places in all, one a key; four may wait.
  ProvenBook b(4, {1, 1000, 1000, 2});
  b.prove("a1", "A", 1, t0);
  b.prove("b1", "B", 1, t0);
  for (const char* name : {"a2", "a3", "a4"}) EXPECT_FALSE(b.prove(name, "A", 1, t0).second);
  EXPECT_FALSE(b.prove("b2", "B", 1, t0).second);
  // Full of waiting ones: A, which has the most waiting, makes way for B and then for C.
  const auto [b3, in_b3] = b.prove("b3", "B", 1, t0);
  EXPECT_FALSE(in_b3);
  EXPECT_EQ(b.dropped, std::vector<std::string>{"a2"});
  const auto [c1, in_c1] = b.prove("c1", "C", 1, t0);
  EXPECT_FALSE(in_c1);
  EXPECT_EQ(b.dropped, (std::vector<std::string>{"a2", "a3"}));
  // Now B has the most waiting: a third of its own is refused, changing nothing.
  const auto refused = b.admit("b4", {}, t0);
  EXPECT_EQ(b.book.prove(refused, "B", 1, {}, t0), ConnectionBook::Proof::Refused);
  EXPECT_EQ(b.dropped.size(), 2u);
  b.book.remove(refused, t0);
  EXPECT_EQ(b.book.key_body_bytes(), 2u);
}

TEST(ConnectionBook, WaitingConnectionsComeInTheKeyHoldingTheLeastFirst) {
  // 10 bytes in all.
  ProvenBook b(16, {8, 10, 10, 100, 250ms});
  const auto [a1, in_a] = b.prove("a1", "A", 6, t0);
  const auto [b1, in_b] = b.prove("b1", "B", 3, t0);
  b.book.body_read(a1);
  b.book.body_read(b1);
  EXPECT_FALSE(b.prove("b2", "B", 2, t0).second);
  EXPECT_FALSE(b.prove("c1", "C", 2, t0 + 1ms).second);
  EXPECT_TRUE(b.prove("d1", "D", 1, t0 + 2ms).second);  // fits what is left
  b.book.remove(a1, t0 + 3ms);
  EXPECT_EQ(b.resumed, (std::vector<std::string>{"c1", "b2"}));
  EXPECT_EQ(b.book.key_body_bytes(), 8u);
}

TEST(ConnectionBook, AParkedConnectionWithoutRoomIsPassedOverAndLosesNobodyElse) {
  // 20 bytes in all; a body read for 250 ms is slow.
  ProvenBook b(16, {8, 20, 20, 100, 250ms});
  b.prove("d1", "D", 7, t0);
  b.prove("d2", "D", 7, t0);
  const auto [a1, in_a1] = b.prove("a1", "A", 4, t0);
  const auto [a2, in_a2] = b.prove("a2", "A", 2, t0);
  b.book.body_read(a1);
  b.book.body_read(a2);
  // B holds nothing and comes first, but D's slow bodies cannot make room for
  // its 12: the 2 that A frees go to A's next, and none of D's is dropped.
  EXPECT_FALSE(b.prove("b1", "B", 12, t0 + 1ms).second);
  EXPECT_FALSE(b.prove("a3", "A", 2, t0 + 2ms).second);
  b.book.release(a2, t0 + 300ms);
  EXPECT_EQ(b.resumed, std::vector<std::string>{"a3"});
  EXPECT_TRUE(b.dropped.empty());
  EXPECT_EQ(b.book.key_body_bytes(), 20u);

  // Of keys holding alike, the smaller body first, though it came later.
  ProvenBook alike(16, {8, 10, 10, 100, 250ms});
  const auto [held, in_held] = alike.prove("h1", "H", 10, t0);
  alike.book.body_read(held);
  EXPECT_FALSE(alike.prove("x1", "X", 6, t0).second);
  EXPECT_FALSE(alike.prove("y1", "Y", 5, t0 + 1ms).second);
  alike.book.remove(held, t0 + 2ms);
  EXPECT_EQ(alike.resumed, std::vector<std::string>{"y1"});
}

TEST(ConnectionBook, OneParkedForTheSlowTimeIsPassedOnlyBySmallBodies) {
  // 20 bytes in all; after 250 ms parked, only bodies of 4 bytes or fewer pass.
  ProvenBook b(16, {8, 100, 20, 100, 250ms, 4});
  const auto [a1, in_a1] = b.prove("a1", "A", 10, t0);
  const auto [a2, in_a2] = b.prove("a2", "A", 10, t0);
  b.book.body_read(a1);
  b.book.body_read(a2);
  EXPECT_FALSE(b.prove("b1", "B", 12, t0).second);
  b.book.release(a1, t0 + 300ms);
  EXPECT_TRUE(b.resumed.empty());
  // There is room for C's 6, but not past B; D's 3 pass.
  EXPECT_FALSE(b.prove("c1", "C", 6, t0 + 300ms).second);
  const auto [d1, in_d1] = b.prove("d1", "D", 3, t0 + 300ms);
  EXPECT_TRUE(in_d1);
  b.book.release(d1, t0 + 350ms);
  EXPECT_TRUE(b.resumed.empty());
  // Room gathers for B, which goes first; then C.
  b.book.release(a2, t0 + 400ms);
  EXPECT_EQ(b.resumed, (std::vector<std::string>{"b1", "c1"}));
  EXPECT_TRUE(b.dropped.empty());
}

TEST(ConnectionBook, ASlowBodyOfAKeyWithinAnEvenPartOfThePlacesStays) {
  // Six places; A holds four with bodies read, B two slow ones: with C, an
  // even part is two, so B, holding the most of the keys with a slow body,
  // is within it, and C waits.
  ProvenBook b(10, {6, 1000, 1000, 6, 250ms});
  for (const char* name : {"a1", "a2", "a3", "a4"}) b.book.body_read(b.prove(name, "A", 1, t0).first);
  for (const char* name : {"b1", "b2"}) b.prove(name, "B", 1, t0);
  EXPECT_FALSE(b.prove("c1", "C", 1, t0 + 300ms).second);
  b.book.retry(t0 + 2s);
  EXPECT_TRUE(b.dropped.empty());
  EXPECT_TRUE(b.resumed.empty());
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

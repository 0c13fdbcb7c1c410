// The phone's side of a session: attachment counts and "refit", the output
// tail, live subscriptions, raw input.
#include <gtest/gtest.h>

#include <thread>

#include "pty/input.hpp"
#include "pty/phone.hpp"
#include "session_fixture.hpp"

namespace kovra {
namespace {

using test::SessionTest;
using namespace std::chrono_literals;

TEST_F(SessionTest, AttachCountsAndRefit) {
  auto& counts = *state.tables.phone_attach_counts;
  auto refits = [&] {
    std::lock_guard lock(log->mu);
    return std::count_if(log->other.begin(), log->other.end(), [](const json::Json& m) {
      return m["event"] == "mobile-inbound" && m["payload"] == json::Json{{"kind", "refit"}, {"tabId", "t"}};
    });
  };
  pty::mark_phone_attached(counts, "t");
  pty::mark_phone_attached(counts, "t");
  pty::mark_phone_detached(*app, counts, "t");
  EXPECT_EQ(refits(), 0);
  pty::mark_phone_detached(*app, counts, "t");
  EXPECT_EQ(refits(), 1);
  pty::mark_phone_detached(*app, counts, "t");  // nothing attached any more
  EXPECT_EQ(refits(), 1);
}

TEST_F(SessionTest, DesktopResizesWaitWhileAPhoneIsAttached) {
  auto gen = start("t", "exec sleep 30", opts().size(80, 24));
  ASSERT_NE(gen, 0u);
  auto size = [&] {
    auto locked = state.tables.sessions->lock();
    return locked.find("t")->master.console()->size().value();
  };
  pty::mark_phone_attached(*state.tables.phone_attach_counts, "t");
  pty::resize_from_desktop(state, "t", 100, 30);
  EXPECT_EQ(size(), (std::pair<std::uint16_t, std::uint16_t>{80, 24}));
  pty::resize_session(*state.tables.sessions, "t", 50, 20);  // the phone's own size
  EXPECT_EQ(size(), (std::pair<std::uint16_t, std::uint16_t>{50, 20}));
  pty::mark_phone_detached(*app, *state.tables.phone_attach_counts, "t");
  pty::resize_from_desktop(state, "t", 100, 30);
  EXPECT_EQ(size(), (std::pair<std::uint16_t, std::uint16_t>{100, 30}));
}

TEST_F(SessionTest, NoOutputIsLostBetweenTheSnapshotAndTheSubscription) {
  const int n = 3'000'000;
  std::string expected;
  for (int i = 1; i <= n; ++i) expected += std::to_string(i) + "\n";
  auto gen = start("t", "stty -opost -echo; echo GO; seq 1 " + std::to_string(n) + "; read x");
  ASSERT_TRUE(log->wait_output({"t", gen}, "GO\n1"));
  // Attach while the output flows; several times, each must be seamless.
  // Each subscriber reads as it goes, as a phone's session does (the
  // backlog of a subscription is bounded).
  std::vector<pty::Attachment> attachments;
  attachments.reserve(3);
  std::vector<std::string> seen_by(3);
  std::vector<char> overflowed(3, false);  // not vector<bool>: each reader writes its own byte
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    attachments.push_back(pty::snapshot_and_subscribe(state.tables, "t"));
    readers.emplace_back([&, i, a = &attachments.back()] {
      seen_by[i] = a->snapshot;
      while (auto piece = a->output.recv()) seen_by[i] += *piece;
      overflowed[i] = a->output.take_overflow();
    });
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(log->wait_output({"t", gen}, "\n" + std::to_string(n) + "\n", 60s));
  ASSERT_TRUE(pty::write_input(state, "t", "\n", gen, false));
  ASSERT_TRUE(log->wait_exit({"t", gen}, 60s));
  for (auto& r : readers) r.join();
  for (int i = 0; i < 3; ++i) {
    const std::string& seen = seen_by[i];
    ASSERT_FALSE(overflowed[i]) << "the reader fell behind";
    ASSERT_FALSE(seen.empty());
    // What the phone saw is one unbroken stretch that runs to the end.
    std::string full = "GO\n" + expected;
    EXPECT_TRUE(full.ends_with(seen)) << "a gap between the snapshot and the live output";
  }
}

TEST_F(SessionTest, SubscriptionsFollowTheTabAcrossARespawnButNotTheOldGeneration) {
  auto old_gen = start("t", "echo OLD; exec sleep 30");
  ASSERT_TRUE(log->wait_output({"t", old_gen}, "OLD"));
  auto [id, rx] = pty::subscribe_output(*state.tables.output_subscribers, "t");
  auto [gone_id, gone] = pty::subscribe_output(*state.tables.output_subscribers, "t");
  gone.reset();  // a phone that went away without unsubscribing
  auto new_gen = start("t", "echo NEW; exec sleep 30");
  ASSERT_TRUE(log->wait_output({"t", new_gen}, "NEW"));
  std::string seen;
  while (seen.find("NEW") == std::string::npos) {
    auto [kind, piece] = rx.recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(piece);
    seen += *piece;
  }
  EXPECT_EQ(seen.find("OLD"), std::string::npos);
  std::string tail = pty::session_snapshot(*state.tables.output_tails, "t");
  EXPECT_NE(tail.find("OLD"), std::string::npos);
  EXPECT_NE(tail.find("NEW"), std::string::npos);
  {
    std::lock_guard lock(state.tables.output_subscribers->mu);
    const auto& list = state.tables.output_subscribers->map.at("t");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, id);
  }
  pty::unsubscribe_output(*state.tables.output_subscribers, "t", gone_id);  // unknown id: unchanged
  pty::unsubscribe_output(*state.tables.output_subscribers, "t", id);
  std::lock_guard lock(state.tables.output_subscribers->mu);
  EXPECT_FALSE(state.tables.output_subscribers->map.contains("t"));
}

TEST_F(SessionTest, TheTailKeepsTheLast256KiB) {
  const std::string expected = [] {
    std::string s = "GO\n";
    for (int i = 1; i <= 60000; ++i) s += std::to_string(i) + "\n";
    return s;
  }();
  ASSERT_GT(expected.size(), 300000u);
  auto gen = start("t", "stty -opost; echo GO; seq 1 60000; exec sleep 30");
  ASSERT_TRUE(log->wait_output({"t", gen}, "\n60000\n"));
  std::string tail = pty::session_snapshot(*state.tables.output_tails, "t");
  ASSERT_EQ(tail.size(), 262144u);
  EXPECT_TRUE(expected.ends_with(tail));
}

TEST_F(SessionTest, PhoneInputReachesAnySessionAndIsDroppedWithoutOne) {
  pty::send_phone_text(*state.tables.sessions, "none", "x");
  auto gen = start("t", "echo READY; read x; echo GOT $x", opts().label("Codex"));
  ASSERT_TRUE(log->wait_output({"t", gen}, "READY"));
  pty::send_phone_text(*state.tables.sessions, "t", "phone\n");
  EXPECT_TRUE(log->wait_output({"t", gen}, "GOT phone"));
}

TEST(OutputRing, WrapsAndKeepsTheNewestBytes) {
  pty::OutputRing ring;
  EXPECT_EQ(ring.copy(), "");
  std::string all;
  for (int i = 0; all.size() < 300000; ++i) {
    std::string chunk(static_cast<std::size_t>(1 + (i * 7919) % 16384), static_cast<char>('a' + i % 26));
    ring.append(chunk);
    all += chunk;
    ASSERT_EQ(ring.copy(), all.substr(all.size() - std::min(all.size(), pty::OutputRing::kCapacity)));
  }
  std::string big(300000, 'z');
  big[299999] = 'y';
  ring.append(big);
  EXPECT_EQ(ring.copy(), big.substr(300000 - 262144));
}

}  // namespace
}  // namespace kovra

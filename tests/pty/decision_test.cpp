// Decision answers: the checks, the keys that reach the console, and when the
// pending decision is cleared.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_state.hpp"
#include "pty/decision.hpp"
#include "session_fixture.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

class DecisionTest : public test::SessionTest {
 protected:
  // A local agy session that copies its raw input into a file.
  void SetUp() override {
    // stty raw turns off line editing and the change of CR to LF, so cat gets each key as sent.
    // READY is printed after stty, so waiting for it keeps keys from arriving too early.
    gen = start("tab", "stty raw -echo; echo READY; exec cat > '" + keys_file().string() + "'", opts().agy());
    ASSERT_TRUE(log->wait_output({"tab", gen}, "READY"));
    store.with_session("sid", [&](agent_state::AgentSessionState& s) {
      s.state = agent_state::AgentState::Waiting;
      s.waitingKind = "question";
      s.pending = agent_state::PendingDecision{"d1", "Which?", {"a", "b", "c"}, "tab", std::nullopt, gen};
    });
  }

  std::filesystem::path keys_file() const { return dir.path() / "keys"; }

  // Waits until the file holds `n` bytes and returns them.
  std::string keys(std::size_t n) {
    // On an error, such as a file not yet created, file_size returns the largest value, so ec must
    // be checked too. The loop gives up after 2000 × 5 ms = 10 s, and whatever was written then
    // goes to the caller's comparison.
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (std::filesystem::file_size(keys_file(), ec) >= n && !ec) break;
      std::this_thread::sleep_for(5ms);
    }
    return test::read_file(keys_file());
  }

  bool pending() {
    return store.with_sessions([](auto& m) { return m.at("sid").pending.has_value(); });
  }

  Status answer(std::uint64_t current, std::uint64_t selected, std::string tab = "tab", std::string sid = "sid",
                std::optional<std::uint64_t> g = std::nullopt, std::string id = "d1") {
    // An empty g stands for the running generation; an explicit 0 is passed on as 0.
    return pty::answer_decision(state, store, tab, sid, g.value_or(gen), id, current, selected);
  }

  agent_state::AgentStateStore store;
  std::uint64_t gen = 0;
};

TEST_F(DecisionTest, MoveThenConfirmThenStale) {
  // From option 0 to 2 takes two down keys of 3 bytes each, 6 in all, and the decision stays
  // pending. With current equal to selected, one carriage return follows as the 7th byte, and the
  // decision is cleared.
  ASSERT_TRUE(answer(0, 2));
  EXPECT_EQ(keys(6), "\x1b[B\x1b[B");
  EXPECT_TRUE(pending());
  ASSERT_TRUE(answer(2, 2));
  EXPECT_EQ(keys(7), "\x1b[B\x1b[B\r");
  EXPECT_FALSE(pending());
  EXPECT_EQ(answer(2, 2).error(), "问题已失效或已提交");
}

TEST_F(DecisionTest, UpKeys) {
  ASSERT_TRUE(answer(2, 1));
  ASSERT_TRUE(answer(1, 0));
  EXPECT_EQ(keys(6), "\x1b[A\x1b[A");
  EXPECT_EQ(pty::repeat_keys(pty::kKeyUp, 0), "");
}

TEST_F(DecisionTest, Refusals) {
  struct Case {
    std::function<Status()> call;
    std::string error;
  };
  // Each case departs from a valid answer in one argument. Index 12 is refused with another text
  // than index 3, which is merely past this question's three options.
  const Case cases[] = {
      {[&] { return answer(0, 12); }, "问题或选项无效"},
      {[&] { return answer(12, 0); }, "问题或选项无效"},
      {[&] { return answer(0, 1, "tab", "sid", 0); }, "问题或选项无效"},
      {[&] { return answer(0, 1, "tab", ""); }, "问题或选项无效"},
      {[&] { return answer(0, 1, "other-tab"); }, "终端进程已退出。"},
      {[&] { return answer(0, 1, "tab", "sid", gen + 7); }, "终端进程代次已改变。"},
      {[&] { return answer(0, 1, "tab", "unknown-sid"); }, "会话已结束"},
      {[&] { return answer(0, 3); }, "问题、选项或会话状态已变化，请前往会话核对"},
      {[&] { return answer(0, 1, "tab", "sid", std::nullopt, "d0"); }, "问题、选项或会话状态已变化，请前往会话核对"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.error);
  }
  store.with_session("sid", [](auto& s) { s.bgTasks = 1; });
  EXPECT_EQ(answer(0, 1).error(), "问题、选项或会话状态已变化，请前往会话核对");
  // bgTasks goes back to 0 so that waitingKind alone causes the next refusal.
  store.with_session("sid", [](auto& s) {
    s.bgTasks = 0;
    s.waitingKind = "permission";
  });
  EXPECT_EQ(answer(0, 1).error(), "问题、选项或会话状态已变化，请前往会话核对");
  // waitingKind is still "permission" here, so the different text shows that a missing decision is
  // reported first.
  store.with_session("sid", [](auto& s) { s.pending.reset(); });
  EXPECT_EQ(answer(0, 1).error(), "问题已失效或已提交");
  // No refusal wrote a byte.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(test::read_file(keys_file()), "");
}

TEST_F(DecisionTest, OnlyLocalAgySessionsThatAreNotTheLoginTerminalAreAnswered) {
  auto ext = start("ext", "exec sleep 30", opts().label("Codex"));
  auto login = start("login", "exec sleep 30", opts().agy().login());
  // The decision of "sid" belongs to "tab", yet the refusal is about the kind of terminal, so that
  // check comes before the match with the decision.
  EXPECT_EQ(pty::answer_decision(state, store, "ext", "sid", ext, "d1", 0, 1).error(), "请在原会话中回答");
  EXPECT_EQ(pty::answer_decision(state, store, "login", "sid", login, "d1", 0, 1).error(), "请在原会话中回答");
  state.services.app_input_held = [](const std::string&) -> Status {
    return fail("本机 agy 账号切换期间暂缓应用代发输入。");
  };
  EXPECT_EQ(answer(1, 1).error(), "本机 agy 账号切换期间暂缓应用代发输入。");
  EXPECT_TRUE(pending());
}

TEST_F(DecisionTest, AConfirmationWhoseKeysWereNotWrittenKeepsTheDecision) {
  {
    // The block gives up the table lock before answer() has to find the same terminal.
    auto table = state.tables.sessions->lock();
    table.find("tab")->writer->close();
  }
  auto r = answer(1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Input/output error (os error 5)");
  EXPECT_TRUE(pending()) << "the question must still be answerable";
}

}  // namespace
}  // namespace kovra

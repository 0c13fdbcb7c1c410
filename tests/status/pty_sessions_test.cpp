/*
 * Checks the session directory that is built over a real `pty::SessionTable`. The first test asks
 * `lock_if_current` directly, the second posts hook reports to a running server before and after
 * the session is killed. Both put their sessions into the table inside an inner block, so the
 * table's lock is released before the directory is used.
 */
#include "hooks/pty_sessions.hpp"

#include <gtest/gtest.h>

#include "pty/input.hpp"
#include "pty/session.hpp"
#include "status_fixture.hpp"

namespace kovra::hooks {
namespace {

TEST(PtySessionDirectory, NamesTheLiveSessionByItsToken) {
  auto table = std::make_shared<pty::SessionTable>();
  {
    auto locked = table->lock();
    pty::PtySession s;
    s.ptyGen = 7;
    s.hookToken = "secret";
    locked.map().emplace("T", std::move(s));
    pty::PtySession none;
    none.ptyGen = 8;
    // "U" has no hook token, and the last case shows that presenting an empty token does not match
    // it.
    locked.map().emplace("U", std::move(none));
  }
  auto dir = pty_session_directory(table);
  struct Case {
    std::string tab;
    uint64_t gen;
    std::string token;
    bool live;
  } cases[] = {{"T", 7, "secret", true}, {"T", 7, "secreT", false}, {"T", 7, "", false},     {"T", 6, "secret", false},
               {"T", 0, "secret", false}, {"X", 7, "secret", false}, {"U", 8, "", false}};
  for (const auto& c : cases) {
    // A guard that was granted ends with its iteration, so the next case starts without it.
    auto guard = dir->lock_if_current(c.tab, c.gen, c.token);
    EXPECT_EQ(guard.has_value(), c.live) << c.tab << " " << c.gen << " " << c.token;
  }
  EXPECT_FALSE(dir->tab_of_sanitised("T", 7));  // no launch registered it
}

using PtyStatus = test::StatusServerTest;

// A closing tab drops its state once the kill has answered: from then on no
// report of the killed session may write it again.
TEST_F(PtyStatus, AReportOfAKilledSessionDoesNotBringItsStateBack) {
  pty::PtyTables tables;
  {
    auto locked = tables.sessions->lock();
    pty::PtySession s;
    s.ptyGen = 7;
    s.hookToken = "tok";
    locked.map().emplace("T", std::move(s));
  }
  services->sessions = pty_session_directory(tables.sessions);
  ASSERT_TRUE(hook("T", 7, R"({"hookEventName":"SessionStart","conversationId":"c1"})", "tok"));
  ASSERT_TRUE(session("c1"));

  pty::kill_session(tables, "T");
  agent_state::drop_session(*store, "c1");
  ASSERT_TRUE(hook("T", 7, R"({"hookEventName":"PreToolUse","conversationId":"c1"})", "tok"));
  // This report has no conversation id, hence the look under the tab's own key "T" below.
  ASSERT_TRUE(hook("T", 7, R"({"hookEventName":"SessionStart"})", "tok"));
  EXPECT_FALSE(session("c1"));
  EXPECT_FALSE(session("T"));
}

}  // namespace
}  // namespace kovra::hooks

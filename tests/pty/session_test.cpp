// Live sessions end to end: output through the reader and its batching to
// `pty-data`, input, resize, kill, generations, exit and shutdown.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <fstream>
#include <string>

#include "pty/input.hpp"
#include "pty/phone.hpp"
#include "session_fixture.hpp"
#include "support/fake_tool.hpp"

namespace kovra {
namespace {

using test::SessionTest;
using namespace std::chrono_literals;

// `seq 1 n` with "\n" line ends.
std::string seq_text(int n) {
  std::string out;
  // Lines up to 9999999 take at most seven digits and a line feed, so eight bytes a line cover the
  // text and the appends need no reallocation. For n = 12 this reserves 96 bytes and 27 are used.
  out.reserve(static_cast<std::size_t>(n) * 8);
  for (int i = 1; i <= n; ++i) {
    out += std::to_string(i);
    out += '\n';
  }
  return out;
}

TEST_F(SessionTest, FiftyMebibytesArriveCompleteAndInOrder) {
  // The lines add up to 53,288,896 bytes, against 52,428,800 for 50 MiB. A smaller count has to be
  // checked against the size assertion below.
  const int n = 6'800'000;  // a little over 50 MiB of seq output
  const std::string expected = seq_text(n);
  ASSERT_GT(expected.size(), 50u << 20);
  // With output processing on, the terminal would turn each "\n" into "\r\n" and add one byte a
  // line, so the comparison with the expected text would fail. Hence `stty -opost` before the
  // first number.
  auto gen = start("t", "stty -opost; seq 1 " + std::to_string(n));
  ASSERT_TRUE(log->wait_exit({"t", gen}, 120s));
  // Late pieces of an ended generation may follow its pty-exit.
  EXPECT_TRUE(log->wait([&] { return log->data[{"t", gen}].size() >= expected.size(); }, 20s));
  std::string got = log->output({"t", gen});
  // Lost or doubled output shows here as two numbers and ends the test before the contents are
  // compared.
  ASSERT_EQ(got.size(), expected.size());
  // The comparison is wrapped in EXPECT_TRUE because EXPECT_EQ would print both texts, some 50 MiB
  // each, on a mismatch.
  EXPECT_TRUE(got == expected) << "output differs from the child's";
  EXPECT_FALSE(log->bad_data);
}

TEST_F(SessionTest, AMebibytePasteIntoAProgramBusyWritingEndsWithoutAHang) {
  const auto sink = dir.path() / "pasted";
  // The program writes a lot before it reads any input.
  auto gen = start("t", "stty raw -echo; echo READY; seq 1 300000 >/dev/tty; head -c 1048576 > '" +
                            sink.string() + "'; echo DONE");
  // READY is printed after stty, so raw mode and no echo are in force before the paste is sent. In
  // the terminal's line mode the input would be held by lines and control characters acted on, and
  // the file could differ from the paste.
  ASSERT_TRUE(log->wait_output({"t", gen}, "READY"));
  std::string paste;
  // Each piece is 27 bytes and carries its own number, so a lost, doubled or swapped stretch
  // changes the text. The loop ends after 38,837 pieces with 1,048,599 bytes.
  for (int i = 0; paste.size() < (1u << 20); ++i) paste += fmt::format("line {:08d} of the paste;", i);
  // Cuts the 23 bytes too many. `head -c` waits for exactly 1,048,576 bytes: with fewer it would
  // not finish and DONE would not come.
  paste.resize(1u << 20);
  ASSERT_TRUE(pty::write_input(state, "t", paste, gen, false));
  // The table stays usable while the paste waits for the program.
  EXPECT_EQ(pty::session_count(*state.tables.sessions), 1u);
  // Resizing goes through the same session table as the count above. A write that kept the table
  // locked until the program had read everything would hold up both calls.
  pty::resize_session(*state.tables.sessions, "t", 90, 30);
  ASSERT_TRUE(log->wait_output({"t", gen}, "DONE", 60s));
  auto code = log->wait_exit({"t", gen}, 30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(test::read_file(sink) == paste);
}

TEST_F(SessionTest, SttySizeAfterAResize) {
  // `read x` holds the shell until the test has resized the terminal. Without it `stty size` could
  // run first and print the starting size.
  auto gen = start("t", "echo READY; read x; stty size");
  ASSERT_TRUE(log->wait_output({"t", gen}, "READY"));
  pty::resize_from_desktop(state, "t", 132, 43);
  pty::resize_from_desktop(state, "t", 0, 10);  // a zero size changes nothing
  // Without a generation the input goes to whichever process the tab has now. The line feed ends
  // `read x`.
  ASSERT_TRUE(pty::write_input(state, "t", "\n", std::nullopt, false));
  // `stty size` prints rows before columns, while the resize call takes columns first, so 132 by
  // 43 reads "43 132". Had the zero size been applied, the text would differ. Output processing is
  // on here, hence "\r\n".
  EXPECT_TRUE(log->wait_output({"t", gen}, "43 132\r\n"));
}

TEST_F(SessionTest, CtrlCInterruptsAndTheExitCodeTellsTheSignal) {
  // `exec` puts sleep in the shell's place, so the process that the signal ends is the session's
  // own child and no shell stands between it and the exit code.
  auto gen = start("t", "echo READY; exec sleep 30");
  ASSERT_TRUE(log->wait_output({"t", gen}, "READY"));
  // Byte 3 is the terminal's interrupt character. The terminal itself turns it into SIGINT for the
  // foreground process; the test sends no signal.
  ASSERT_TRUE(pty::write_input(state, "t", "\x03", gen, false));
  auto code = log->wait_exit({"t", gen});
  ASSERT_TRUE(code);
  // A death by signal is reported the way shells do it, as 128 plus the signal number: 128 + 2 =
  // 130 for SIGINT.
  EXPECT_EQ(*code, 128u + SIGINT);
}

TEST_F(SessionTest, ExitCodesReachPtyExitAndTheSessionIsGoneBeforeIt) {
  // `$$` is the shell's own process id, so the last two scripts end the session's child by a
  // signal: 128 + 15 = 143 and 128 + 9 = 137.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& [script, expected] : cases) {
    auto gen = start("t", script);
    auto code = log->wait_exit({"t", gen});
    ASSERT_TRUE(code) << script;
    EXPECT_EQ(*code, expected) << script;
    // Checked straight after the exit event, with no further wait: the session has to leave the
    // table before pty-exit is sent, so that whoever reacts to the event finds the tab free.
    EXPECT_FALSE(pty::lock_if_current_gen(*state.tables.sessions, "t", gen)) << script;
  }
  EXPECT_EQ(pty::session_count(*state.tables.sessions), 0u);
}

TEST_F(SessionTest, AGrandchildHoldingTheTerminalDoesNotKeepTheReaderAlive) {
  const auto pid_file = dir.path() / "holder.pid";
  // The holder ignores SIGHUP and writes to the terminal until it is gone.
  auto gen = start("t", "(trap '' HUP; while printf .; do sleep 0.05; done) & echo $! > '" + pid_file.string() +
                            "'; echo STARTED");
  // The shell ends at once, but the holder still has the terminal open, so the reader sees no end
  // of file. The exit must therefore come from the child's own end and not wait for the output to
  // close.
  auto code = log->wait_exit({"t", gen});
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  // The shell wrote the file before it ended, so the number is complete by now. `stoi` stops at
  // the line feed that echo added.
  pid_t holder = std::stoi(test::read_file(pid_file));
  // The reader let go of the console, so the holder's writes fail and it ends.
  EXPECT_TRUE(test::wait_process_gone(holder, 10s));
  // Signal 0 sends nothing and just tells whether the process exists. If the expectation above
  // failed, this ends the loop so that it does not outlast the test run.
  if (::kill(holder, 0) == 0) ::kill(holder, SIGKILL);
}

TEST_F(SessionTest, ReplacementTakesANewGenerationAndRefusesTheOldOne) {
  auto old_gen = start("t", "echo OLD; exec sleep 30");
  ASSERT_TRUE(log->wait_output({"t", old_gen}, "OLD"));
  // Starting on a tab that is in use replaces its session. The new shell waits in `read x`, so
  // whatever line first reaches it shows up after GOT.
  auto new_gen = start("t", "echo NEW; read x; echo GOT $x");
  EXPECT_GT(new_gen, old_gen);

  // The old session was killed: its exit comes with its own generation, and
  // raises no notification.
  ASSERT_TRUE(log->wait_exit({"t", old_gen}));
  EXPECT_EQ(notes->count(), 0u);
  EXPECT_FALSE(pty::lock_if_current_gen(*state.tables.sessions, "t", old_gen));
  EXPECT_TRUE(pty::lock_if_current_gen(*state.tables.sessions, "t", new_gen));
  // 0 is no valid generation and does not stand for "the current one". The next line shows that
  // tab names are compared with case.
  EXPECT_FALSE(pty::lock_if_current_gen(*state.tables.sessions, "t", 0));
  EXPECT_FALSE(pty::lock_if_current_gen(*state.tables.sessions, "T", new_gen));

  ASSERT_TRUE(log->wait_output({"t", new_gen}, "NEW"));
  // Input bound to the old generation is refused and not passed to the process that now has the
  // tab. Had this "x" or the next one got through, `read` would have taken it and the last line
  // would say "GOT x".
  EXPECT_EQ(pty::write_input(state, "t", "x\n", old_gen, false).error(), "终端进程代次已改变。");
  EXPECT_EQ(pty::write_input(state, "t", "x\n", 0, false).error(), "终端进程代次已改变。");
  ASSERT_TRUE(pty::write_input(state, "t", "abc\n", std::nullopt, false));
  EXPECT_TRUE(log->wait_output({"t", new_gen}, "GOT abc"));
}

TEST_F(SessionTest, GenerationsComeFromOneCounterWithPhoneSubscriptions) {
  auto a = pty::next_generation();
  auto b = pty::next_generation();
  EXPECT_EQ(b, a + 1);
  auto [id, rx] = pty::subscribe_output(*state.tables.output_subscribers, "t");
  // The subscription id is the next number of the same counter. If a is 7, then b is 8, the id 9
  // and the next generation 10. The exact steps hold because nothing else in this test draws a
  // number.
  EXPECT_EQ(id, b + 1);
  EXPECT_EQ(pty::next_generation(), b + 2);
}

TEST_F(SessionTest, WriteRefusals) {
  // Three kinds of session are set up: a normal agy one, an agy login and one with just a label.
  // The table below tells them apart by how they treat application input.
  pty::Launch agy = sh_launch("agy", "exec sleep 30", opts().agy());
  auto agy_gen = pty::start_session(*app, state, std::move(agy));
  ASSERT_TRUE(agy_gen);
  auto login_gen = start("login", "exec sleep 30", opts().agy().login());
  auto ext_gen = start("ext", "exec sleep 30", opts().label("Codex"));

  struct Case {
    std::string tab;
    std::optional<std::uint64_t> gen;
    bool application;
    std::string error;  // empty: written
  };
  // The rows also fix which refusal comes first. A missing session wins over a missing or wrong
  // generation: "none" with no generation says the process has exited, not that a generation is
  // needed. Login and external sessions refuse application input even with the right generation,
  // yet take the same byte as manual input. The offset of 1000 keeps clear of the numbers the
  // other two sessions drew from the shared counter.
  const Case cases[] = {
      {"none", std::nullopt, true, "终端进程已退出。"},
      {"none", 5, false, "终端进程已退出。"},
      {"agy", 0, false, "终端进程代次已改变。"},
      {"agy", *agy_gen + 1000, true, "终端进程代次已改变。"},
      {"login", login_gen, true, "换登终端只接受人工输入。"},
      {"ext", ext_gen, true, "外部终端只接受人工输入。"},
      {"agy", std::nullopt, true, "应用代发必须绑定进程代次。"},
      {"agy", *agy_gen, true, ""},
      {"agy", std::nullopt, false, ""},
      {"ext", std::nullopt, false, ""},
      {"login", login_gen, false, ""},
  };
  for (const auto& c : cases) {
    auto r = pty::write_input(state, c.tab, "x", c.gen, c.application);
    // A successful write counts as an empty text, so one column covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.tab;
  }

  // The account switch's hold-back reaches application input only.
  state.services.app_input_held = [](const std::string&) -> Status {
    return fail("本机 agy 账号切换期间暂缓应用代发输入。");
  };
  EXPECT_EQ(pty::write_input(state, "agy", "x", *agy_gen, true).error(), "本机 agy 账号切换期间暂缓应用代发输入。");
  EXPECT_TRUE(pty::write_input(state, "agy", "x", *agy_gen, false));
}

TEST_F(SessionTest, CtrlCAloneCancelsTheEngineeringContinuation) {
  // The callbacks below hold references to these vectors, so the sessions must be ended before the
  // test body returns.
  std::vector<std::string> cancelled, emitted;
  state.services.engineering_cancel_continuation = [&](const std::string& tab) {
    cancelled.push_back(tab);
    return true;
  };
  state.services.engineering_emit_state = [&](const std::string& tab) { emitted.push_back(tab); };
  // The child ignores the interrupt the terminal raises for Ctrl+C, so it is
  // still there for the second write.
  auto gen = start("t", "trap '' INT; exec sleep 30");
  // Byte 3 together with other text is ordinary input as far as the continuation goes, even though
  // the terminal still raises the interrupt. Just the single byte on its own cancels.
  ASSERT_TRUE(pty::write_input(state, "t", "a\x03", gen, false));
  EXPECT_TRUE(cancelled.empty());
  ASSERT_TRUE(pty::write_input(state, "t", "\x03", gen, false));
  EXPECT_EQ(cancelled, std::vector<std::string>{"t"});
  EXPECT_EQ(emitted, std::vector<std::string>{"t"});
  // Called here and not left to the fixture, because a waiter that ran a callback after this point
  // would reach vectors that are gone.
  end_sessions();
}

TEST_F(SessionTest, KillRemovesTheSessionAndRaisesNoNotification) {
  std::vector<std::pair<std::string, std::optional<std::string>>> forgotten;
  state.services.engineering_forget = [&](const std::string& tab, const std::optional<std::string>& token) {
    forgotten.emplace_back(tab, token);
    return false;
  };
  const auto settings = dir.path() / "settings.json";
  test::write_file(settings, "{}");
  auto gen = start("t", "echo READY; exec sleep 30", opts().settings(settings));
  ASSERT_TRUE(log->wait_output({"t", gen}, "READY"));
  // The attachment is made before the kill so that the check further down can tell "left in place"
  // from "was not there".
  pty::mark_phone_attached(*state.tables.phone_attach_counts, "t");
  pty::kill_from_desktop(state, "t");
  // No wait comes between the kill and these two checks: the table entry and the settings file
  // must be gone when the kill returns, while the exit event may follow later.
  EXPECT_EQ(pty::write_input(state, "t", "x", std::nullopt, false).error(), "终端进程已退出。");
  EXPECT_FALSE(std::filesystem::exists(settings));
  auto code = log->wait_exit({"t", gen});
  ASSERT_TRUE(code);
  // Which signal ended the child is left open; the code just must not look like a normal end.
  EXPECT_NE(*code, 0u);
  EXPECT_EQ(notes->count(), 0u);
  // A kill leaves the tab's phone attachment and output tail in place.
  EXPECT_NE(pty::session_snapshot(*state.tables.output_tails, "t").find("READY"), std::string::npos);
  std::lock_guard lock(state.tables.phone_attach_counts->mu);
  EXPECT_TRUE(state.tables.phone_attach_counts->map.contains("t"));
  // The kill and the waiter together report the session once, not once each. It was started
  // without a hook token, so none is passed on.
  ASSERT_EQ(forgotten.size(), 1u);
  EXPECT_EQ(forgotten[0].second, std::nullopt);
  pty::kill_from_desktop(state, "none");  // no session: nothing happens
  end_sessions();
}

TEST_F(SessionTest, ExitNotificationOnlyForUnexpectedFailuresWhileUnfocused) {
  bool focused = false;
  bool notify_on_error = true;
  // The callbacks read these two variables by reference. Each round sets them before its session
  // starts and waits for that session's exit before the next change.
  state.services.main_window_focused = [&] { return focused; };
  state.services.notify_on_error = [&] { return notify_on_error; };

  struct Case {
    std::string script;
    bool focused, setting;
    std::size_t notifications;
  };
  // A notification needs three things at once: a failing exit code, an unfocused window and the
  // setting turned on. Each of the first three rows takes away one of them, and the last has them
  // all.
  const Case cases[] = {
      {"exit 0", false, true, 0},
      {"exit 1", true, true, 0},
      {"exit 1", false, false, 0},
      {"exit 1", false, true, 1},
  };
  for (const auto& c : cases) {
    focused = c.focused;
    notify_on_error = c.setting;
    std::size_t before = notes->count();
    auto gen = start("t", c.script, opts().label("Claude Code"));
    ASSERT_TRUE(log->wait_exit({"t", gen}));
    // The count is read as soon as pty-exit has arrived, so a notification has to be raised before
    // that event is sent. Comparing with the earlier count keeps the rounds apart.
    EXPECT_EQ(notes->count() - before, c.notifications) << c.script << c.focused << c.setting;
  }
  end_sessions();
  std::lock_guard lock(notes->mu);
  ASSERT_FALSE(notes->shown.empty());
  EXPECT_EQ(notes->shown.back().first, dir.path().filename().string() + " - 会话异常退出");
  EXPECT_EQ(notes->shown.back().second, "Claude Code 进程意外结束（退出码 1）");
}

TEST_F(SessionTest, ClosedTabsWithoutAPhoneLeaveNoOutputTail) {
  std::vector<std::pair<std::string, std::uint64_t>> closed;
  for (int i = 0; i < 8; ++i) {
    const std::string tab = "closed" + std::to_string(i);
    auto gen = start(tab, "echo READY; exec sleep 30");
    ASSERT_TRUE(log->wait_output({tab, gen}, "READY"));
    pty::kill_from_desktop(state, tab);
    closed.emplace_back(tab, gen);
  }
  // The table is looked at after every exit has come, since output still on its way after a kill
  // could put a tail back. No phone was attached here; the kill test above attaches one and keeps
  // its tail.
  for (const auto& key : closed) ASSERT_TRUE(log->wait_exit(key));
  std::lock_guard lock(state.tables.output_tails->mu);
  EXPECT_TRUE(state.tables.output_tails->map.empty()) << state.tables.output_tails->map.size() << " tails kept";
}

TEST(ExitNotification, Texts) {
  // The codes are unsigned 32-bit values. 4294967295 and, further down, 2147483648 lie outside the
  // signed range, and the last line checks that such a code is printed without a minus sign.
  EXPECT_EQ(pty::exit_notification_text("/home/u/proj", "agy", 4294967295u).first, "proj - 会话异常退出");
  // A trailing slash must not leave the title without a folder name, and the root, which has no
  // name, is shown as the path itself.
  EXPECT_EQ(pty::exit_notification_text("/home/u/proj/", "agy", 1).first, "proj - 会话异常退出");
  EXPECT_EQ(pty::exit_notification_text("/", "agy", 1).first, "/ - 会话异常退出");
  EXPECT_EQ(pty::exit_notification_text("/x", "ssh", 2147483648u).second, "ssh 进程意外结束（退出码 2147483648）");
}

TEST_F(SessionTest, ExitClearsTheTabsTablesAndEndsItsSubscriptions) {
  auto gen = start("t", "echo HELLO; read x");
  ASSERT_TRUE(log->wait_output({"t", gen}, "HELLO"));
  pty::mark_phone_attached(*state.tables.phone_attach_counts, "t");
  auto attached = pty::snapshot_and_subscribe(state.tables, "t");
  EXPECT_NE(attached.snapshot.find("HELLO"), std::string::npos);
  // Ends `read x`, so the shell finishes by itself. That matters here: a natural exit clears the
  // phone attachment and the tail, which a kill leaves alone.
  ASSERT_TRUE(pty::write_input(state, "t", "\n", gen, false));
  ASSERT_TRUE(log->wait_exit({"t", gen}));
  // The channel ends once what was queued is taken.
  while (attached.output.recv()) {
  }
  // Getting past the loop already shows that the exit closed the subscription, since the channel
  // ends only when no more output can come.
  EXPECT_TRUE(pty::session_snapshot(*state.tables.output_tails, "t").empty());
  {
    // The block gives this lock back before the next table is locked, so the test holds one table
    // at a time.
    std::lock_guard lock(state.tables.phone_attach_counts->mu);
    EXPECT_FALSE(state.tables.phone_attach_counts->map.contains("t"));
  }
  std::lock_guard lock(state.tables.output_subscribers->mu);
  EXPECT_FALSE(state.tables.output_subscribers->map.contains("t"));
}

TEST_F(SessionTest, ShutdownEndsEverySessionWithoutNotifications) {
  std::vector<std::uint64_t> gens;
  for (int i = 0; i < 5; ++i) gens.push_back(start("tab" + std::to_string(i), "exec sleep 30"));
  EXPECT_EQ(pty::session_count(*state.tables.sessions), 5u);
  pty::shutdown_all(state.tables);
  // The table is empty when the shutdown call returns. The exit events are waited for separately
  // below, each under its own generation.
  EXPECT_EQ(pty::session_count(*state.tables.sessions), 0u);
  for (int i = 0; i < 5; ++i) {
    auto code = log->wait_exit({"tab" + std::to_string(i), gens[i]});
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0u);
  }
  EXPECT_EQ(notes->count(), 0u);
  std::lock_guard lock(state.tables.killed_sessions->mu);
  EXPECT_TRUE(state.tables.killed_sessions->set.empty()) << "each waiter takes its pair out";
}

TEST_F(SessionTest, TableQueries) {
  EXPECT_EQ(pty::session_count(*state.tables.sessions), 0u);
  EXPECT_TRUE(pty::list_sessions(*state.tables.sessions).empty());
  EXPECT_FALSE(pty::find_login_tab(*state.tables.sessions));
  for (std::string tab : {"b", "a10", "a2"}) start(tab, "exec sleep 30", opts().agy());
  start("ext", "exec sleep 30");
  auto login = start("login", "exec sleep 30", opts().agy().login());
  // The list holds the agy sessions without the login one and the external one, though the count
  // below includes all five. The order is by characters, not by number: "a10" comes before "a2"
  // because '1' is less than '2'.
  EXPECT_EQ(pty::list_sessions(*state.tables.sessions), (std::vector<std::string>{"a10", "a2", "b"}));
  EXPECT_EQ(pty::find_login_tab(*state.tables.sessions), (std::pair<std::string, std::uint64_t>{"login", login}));
  EXPECT_EQ(pty::session_count(*state.tables.sessions), 5u);
}

TEST_F(SessionTest, HookTokenMatchesOnlyTheLiveSessionsOwn) {
  auto gen = start("tab with spaces/ünï", "exec sleep 30", opts().agy().hook_token("0123abcd"));
  const std::string tab = "tab with spaces/ünï";
  EXPECT_TRUE(pty::hook_token_matches(*state.tables.sessions, tab, gen, "0123abcd"));
  // Near misses are refused too: a changed last character here and a token one character short on
  // the next line, so comparing just a prefix would not do.
  EXPECT_FALSE(pty::hook_token_matches(*state.tables.sessions, tab, gen, "0123abce"));
  EXPECT_FALSE(pty::hook_token_matches(*state.tables.sessions, tab, gen, "0123abc"));
  EXPECT_FALSE(pty::hook_token_matches(*state.tables.sessions, tab, gen + 1, "0123abcd"));
  EXPECT_FALSE(pty::hook_token_matches(*state.tables.sessions, tab, 0, "0123abcd"));
  auto plain = start("plain", "exec sleep 30");
  // A session started without a hook token gets no match, even with its right generation.
  EXPECT_FALSE(pty::hook_token_matches(*state.tables.sessions, "plain", plain, ""));
}

TEST_F(SessionTest, StartFailuresAndTheirSteps) {
  // The services outlive the test body: the waiters of the sessions started
  // below call them when the fixture ends those sessions.
  struct Steps {
    // The waiters add their steps from other threads while the test body takes them, so the list
    // is touched under this lock.
    std::mutex mu;
    std::vector<std::string> list;
    void add(std::string s) {
      std::lock_guard lock(mu);
      list.push_back(std::move(s));
    }
    std::vector<std::string> take() {
      std::lock_guard lock(mu);
      // Hands over the steps so far and leaves an empty list, so each call shows what happened
      // since the one before.
      return std::exchange(list, {});
    }
  };
  auto steps = std::make_shared<Steps>();
  state.services.account_switch_worker = [steps](const std::string& tab, std::uint64_t, std::uint32_t code) {
    steps->add(fmt::format("worker {} {}", tab, code));
  };
  state.services.engineering_register = [steps](const std::string&, const std::string&, const std::string&) -> Status {
    steps->add("register");
    return {};
  };
  state.services.engineering_forget = [steps](const std::string&, const std::optional<std::string>& token) {
    steps->add("forget " + token.value_or("-"));
    return true;
  };
  state.services.engineering_emit_state = [steps](const std::string&) { steps->add("emit"); };

  const auto settings = dir.path() / "s.json";
  test::write_file(settings, "{}");
  auto launch = sh_launch("t", "", opts().agy().hook_token("tok").settings(settings));
  // The program does not exist, so the failure comes late, after the session's registration. That
  // way the undoing of the earlier steps is tested as well.
  launch.command.program = "/no/such/program";
  auto r = pty::start_session(*app, state, std::move(launch));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // Registration and its state change come before the program is started. When the start fails,
  // the account switch is told exit code 1, the registration is withdrawn by the same token and
  // the state is sent again.
  EXPECT_EQ(steps->take(), (std::vector<std::string>{"register", "emit", "worker t 1", "forget tok", "emit"}));
  EXPECT_FALSE(std::filesystem::exists(settings));
  EXPECT_EQ(pty::session_count(*state.tables.sessions), 0u);

  // Generation 0 and an account-switch refusal leave the running session alone.
  auto live = start("t", "exec sleep 30", opts().agy());
  // The tab already has a running session, and a start normally replaces it. Both refusals must
  // therefore be decided before the old session is ended, which the generation check below
  // confirms.
  auto zero = sh_launch("t", "exec sleep 30", opts().agy());
  zero.pty_gen = 0;
  EXPECT_EQ(pty::start_session(*app, state, std::move(zero)).error(), "终端代次无效。");
  state.services.account_start = [](const std::string&, std::uint64_t, bool, const std::optional<std::string>&)
      -> Status { return fail("该终端未获启动授权，请通过「agy 账号」面板操作。"); };
  EXPECT_EQ(pty::start_session(*app, state, sh_launch("t", "exec sleep 30", opts().agy())).error(),
            "该终端未获启动授权，请通过「agy 账号」面板操作。");
  EXPECT_TRUE(pty::lock_if_current_gen(*state.tables.sessions, "t", live));
  // Other engines do not ask the account switch.
  EXPECT_TRUE(pty::start_session(*app, state, sh_launch("t", "exec sleep 30", opts())));
}

TEST_F(SessionTest, TheChildGetsTheUsersEnvironmentPlusTheLaunchsAdditions) {
  test::ScopedEnv user("KOVRA_TEST_USER_VAR", "from-user");
  auto launch = sh_launch("t", "echo \"[$KOVRA_TEST_USER_VAR][$TERM][$KOVRA_TAB_ID]\"", opts());
  // This copies the environment as it stands, so the test variable has to be set before it. TERM
  // and the tab id are set afterwards so that they win over values the user's environment may
  // already hold.
  launch.command.env = platform::current_environment();
  platform::environment_set(launch.command.env, "TERM", "xterm-256color");
  platform::environment_set(launch.command.env, "KOVRA_TAB_ID", "t");
  auto gen = pty::start_session(*app, state, std::move(launch));
  ASSERT_TRUE(gen);
  EXPECT_TRUE(log->wait_output({"t", *gen}, "[from-user][xterm-256color][t]"));
}

}  // namespace
}  // namespace kovra

/*
 * Runs command calls through dispatch_command and checks the answers, the argument errors and the
 * thread a handler runs on. test_table builds small handlers that note their runs in a shared
 * Seen, so a test can tell an error raised before the handler from one the handler returned. The
 * fixture turns the resolve callback of an Invocation into a future: start hands the call over,
 * call waits for it, and answer_text flattens the result into one comparable string. A MainLoop
 * attached to the App plays the main thread for Sync commands. The last tests cover which names a
 * table accepts.
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "main_loop.hpp"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

// Managed state for get_config and index_status. The fixture leaves it out, so a test that needs
// it must call manage first; without it the dispatcher answers with the "state not managed" error.
struct Counter {
  std::atomic<int> n{0};
};

// A struct argument that is both parsed and written back. Its json_name shows up in the type error
// ("expected struct Probe"), and marking name as required is what gives "missing field `name`".
struct Probe {
  std::string name;
  int32_t n = 0;

  static constexpr std::string_view json_name = "struct Probe";
  static constexpr auto json_fields() {
    return std::tuple{json::required("name", &Probe::name), json::field("n", &Probe::n)};
  }
};

// What the handlers saw, shared with the test.
struct Seen {
  // Atomic because tests read it without taking mu, while handlers raise it on the loop or runtime
  // threads.
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<std::thread::id> threads;
  std::vector<std::string> order;
  std::promise<void> gate;
  // Must stay below gate: members are initialised in declaration order and this one takes its
  // future from gate.
  std::shared_future<void> gate_open = gate.get_future().share();

  // Pushes the thread and the name under one lock, so index i in threads and in order belongs to
  // the same run.
  void saw(std::string what) {
    runs++;
    std::lock_guard lock(mu);
    threads.push_back(std::this_thread::get_id());
    order.push_back(std::move(what));
  }
};

// The handlers keep a reference to seen, so seen has to outlive the returned table and any call
// still running from it.
CommandTable test_table(Seen& seen) {
  CommandTable t;
  // app_handle() fills the App parameter without reading a key from the arguments, so attemptId is
  // the one key this command needs. Echoing the number shows that it arrived unchanged.
  t.add(command("quit_ready", Mode::Async, params(app_handle(), arg<uint32_t>("attemptId")),
                [&seen](App&, uint32_t attempt) -> Result<json::Json> {
                  seen.saw("quit_ready");
                  return json::Json(attempt);
                }));
  t.add(command("pty_resize", Mode::Sync,
                params(arg<std::string>("tabId"), arg<uint16_t>("cols"), arg<uint16_t>("rows")),
                [&seen](const std::string&, uint16_t cols, uint16_t) {
                  seen.saw("pty_resize");
                  return Result<uint16_t>(cols);
                }));
  // Spells out what reached the handler: a missing or null engine becomes "absent", and a suffix
  // is added when forceNative has a value. For example, "codex" with false gives "codex-native".
  t.add(command("pty_spawn", Mode::Sync,
                params(arg<std::string>("tabId"), arg<std::optional<std::string>>("engine"),
                       arg<std::optional<bool>>("forceNative")),
                [&seen](std::string, std::optional<std::string> engine, std::optional<bool> native) {
                  seen.saw("pty_spawn");
                  return engine.value_or("absent") + (native ? (*native ? "+native" : "-native") : "");
                }));
  // Both parameters fail when called with {} and no Counter managed, which shows which of the two
  // errors is reported.
  t.add(command("get_config", Mode::Sync, params(state<Counter>("state"), arg<std::string>("never")),
                [&seen](Counter&, const std::string&) { seen.saw("get_config"); }));
  t.add(command("index_status", Mode::Sync, params(state<Counter>("counter")), [&seen](Counter& c) {
    seen.saw("index_status");
    return ++c.n;
  }));
  // Doubling n proves that the answer comes from the handler's result and not from the arguments:
  // 21 goes in and 42 comes out.
  t.add(command("imagen_submit", Mode::Sync, params(arg<Probe>("req")), [&seen](Probe p) {
    seen.saw("imagen_submit");
    p.n *= 2;
    return p;
  }));
  // Fails from inside the handler, so the error text is expected back without the "invalid args"
  // prefix.
  t.add(command("scrollback_delete", Mode::Sync, params(), [&seen]() -> Status {
    seen.saw("scrollback_delete");
    return fail("磁盘已满");
  }));
  t.add(command("rename_session", Mode::Sync, params(), [&seen] { seen.saw("rename_session"); }));
  // The window comes from the Invocation and not from the arguments; "on" is the one key read.
  t.add(command("preview_set_picker", Mode::Sync, params(calling_window(), arg<bool>("on")),
                [&seen](const std::string& window, bool on) {
                  seen.saw("preview_set_picker");
                  return window + (on ? " on" : " off");
                }));
  // Waits until the test opens the gate, so that a later call finishes first.
  t.add(command("scrollback_load", Mode::Async, params(), [&seen] {
    // Blocks its runtime thread until the gate opens. The run is recorded after the wait, so
    // Seen::order reflects finishing and not starting.
    seen.gate_open.wait();
    seen.saw("scrollback_load");
  }));
  t.add(command("scrollback_save", Mode::Async, params(), [&seen] { seen.saw("scrollback_save"); }));
  return t;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // table_ captures seen_ by reference, which works because seen_ is declared, and so built,
  // before it. Attaching the loop gives app_ the place where Sync handlers are posted.
  DispatcherTest() : table_(test_table(seen_)) { loop_.attach(app_); }

  // Dispatches and waits for the answer; none when the name is not handled.
  std::future<Result<json::Json>> start(std::string name, std::string_view args, std::string window = "main") {
    // Shared with the callback, since the answer can arrive on another thread after start has
    // returned. args must be valid JSON, because the parsed node is used right away.
    auto answer = std::make_shared<std::promise<Result<json::Json>>>();
    auto future = answer->get_future();
    auto node = json::parse(args);
    EXPECT_TRUE(node) << args;
    // The counter catches a command that resolves twice. It is checked before set_value, which
    // would throw on a second answer.
    Invocation inv{std::move(name), std::move(*node), std::move(window),
                   [answer, count = std::make_shared<std::atomic<int>>(0)](Result<json::Json> r) {
                     EXPECT_EQ(++*count, 1) << "answered twice";
                     answer->set_value(std::move(r));
                   }};
    EXPECT_TRUE(dispatch_command(app_, table_, std::move(inv)));
    return future;
  }

  // The time limit turns a lost answer into the error "no answer", so a broken dispatcher fails
  // the comparison instead of hanging the run.
  Result<json::Json> call(std::string name, std::string_view args, std::string window = "main") {
    auto future = start(std::move(name), args, std::move(window));
    if (future.wait_for(20s) != std::future_status::ready) return fail("no answer");
    return future.get();
  }

  // The order of these members matters. loop_ is last and so destroyed first: its destructor runs
  // what is still queued and joins the thread while the table, Seen and App still exist.
  App app_;
  Seen seen_;
  CommandTable table_;
  test::MainLoop loop_;
};

// Puts success and failure into one string, so a table of cases can compare either. A result of
// 65535 reads "ok 65535", and a handler that returns nothing reads "ok null".
std::string answer_text(const Result<json::Json>& r) {
  return r ? "ok " + json::dump_compact(*r) : "error " + r.error();
}

TEST_F(DispatcherTest, SuppliesParametersAndWritesEveryArgumentError) {
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
    // Whether the handler must have run. scrollback_delete expects an error and still has true
    // here, because its error comes from the handler itself.
    bool runs;
  };
  // Shared by three inputs: an empty object, null and an array all count as arguments without the
  // key.
  const std::string missing_attempt =
      "error invalid args `attemptId` for command `quit_ready`: command quit_ready missing required key attemptId";
  // The numeric cases sit on the edges: 4294967295 is the largest u32 and 65535 the largest u16,
  // while 70000 and -1 are out of range. Unknown keys such as "extra" are ignored. The error
  // reported follows the order of the declared parameters, not that of the JSON keys, so a bad
  // tabId wins even when it is written last.
  const Case cases[] = {
      {"quit_ready", R"({})", missing_attempt, false},
      {"quit_ready", R"(null)", missing_attempt, false},
      {"quit_ready", R"([7])", missing_attempt, false},
      {"quit_ready", R"({"attemptId":"7"})",
       "error invalid args `attemptId` for command `quit_ready`: invalid type: string \"7\", expected u32", false},
      {"quit_ready", R"({"attemptId":7.5})",
       "error invalid args `attemptId` for command `quit_ready`: invalid type: floating point `7.5`, expected u32",
       false},
      {"quit_ready", R"({"attemptId":-1})",
       "error invalid args `attemptId` for command `quit_ready`: invalid value: integer `-1`, expected u32", false},
      {"quit_ready", R"({"attemptId":null})",
       "error invalid args `attemptId` for command `quit_ready`: invalid type: null, expected u32", false},
      {"quit_ready", R"({"attemptId":4294967295,"extra":{"x":1}})", "ok 4294967295", true},
      {"pty_resize", R"({"tabId":"t","cols":70000,"rows":1})",
       "error invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16", false},
      {"pty_resize", R"({"tabId":"t","cols":65535,"rows":1})", "ok 65535", true},
      // The first parameter that fails is the one reported.
      {"pty_resize", R"({"cols":70000})",
       "error invalid args `tabId` for command `pty_resize`: command pty_resize missing required key tabId", false},
      {"pty_resize", R"({"rows":1,"cols":70000,"tabId":1})",
       "error invalid args `tabId` for command `pty_resize`: invalid type: integer `1`, expected a string", false},
      {"pty_spawn", R"({"tabId":"t"})", "ok \"absent\"", true},
      {"pty_spawn", R"({"tabId":"t","engine":null,"forceNative":null})", "ok \"absent\"", true},
      {"pty_spawn", R"({"tabId":"t","engine":"codex","forceNative":false})", "ok \"codex-native\"", true},
      {"pty_spawn", R"({"tabId":"t","engine":5})",
       "error invalid args `engine` for command `pty_spawn`: invalid type: integer `5`, expected a string", false},
      {"imagen_submit", R"({"req":{"name":"a","n":21}})", R"(ok {"name":"a","n":42})", true},
      {"imagen_submit", R"({"req":{"n":1}})",
       "error invalid args `req` for command `imagen_submit`: missing field `name`", false},
      {"imagen_submit", R"({"req":{"name":"a","name":"b"}})",
       "error invalid args `req` for command `imagen_submit`: duplicate field `name`", false},
      {"imagen_submit", R"({"req":"a"})",
       "error invalid args `req` for command `imagen_submit`: invalid type: string \"a\", expected struct Probe",
       false},
      // The state comes first in the declaration, so its error wins over the missing key.
      {"get_config", R"({})",
       "error state not managed for field `state` on command `get_config`. You must call `.manage()` before using "
       "this command",
       false},
      {"scrollback_delete", R"({})", "error 磁盘已满", true},
      {"rename_session", R"({})", "ok null", true},
  };
  for (const Case& c : cases) {
    // The cases share one Seen, so the check is on the difference. The handler records its run
    // before it returns, so the count is up to date once the answer is here.
    int before = seen_.runs;
    EXPECT_EQ(answer_text(call(c.command, c.args)), c.answer) << c.command << " " << c.args;
    EXPECT_EQ(seen_.runs - before, c.runs ? 1 : 0) << c.command << " " << c.args;
  }
}

TEST_F(DispatcherTest, TakesManagedStateAndTheCallingWindow) {
  // Must come before the index_status calls, which would otherwise be answered with the state
  // error. The answers 1 and 2 show that both calls reach the same object.
  app_.manage(std::make_unique<Counter>());
  EXPECT_EQ(answer_text(call("index_status", "{}")), "ok 1");
  EXPECT_EQ(answer_text(call("index_status", "{}")), "ok 2");
  EXPECT_EQ(app_.try_state<Counter>()->n, 2);
  EXPECT_EQ(answer_text(call("preview_set_picker", R"({"on":true})", "preview-bar")), "ok \"preview-bar on\"");
  EXPECT_EQ(answer_text(call("preview_set_picker", R"({"on":false})", "main")), "ok \"main off\"");
}

// The calls run one after another, each waited for, so threads[0] belongs to the Sync command and
// threads[1] and threads[2] to the Async ones.
TEST_F(DispatcherTest, SyncRunsOnTheMainThreadAndAsyncOnTheRuntime) {
  ASSERT_TRUE(call("pty_resize", R"({"tabId":"t","cols":1,"rows":1})"));
  ASSERT_TRUE(call("scrollback_save", "{}"));
  ASSERT_TRUE(call("quit_ready", R"({"attemptId":1})"));
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.threads.size(), 3u);
  EXPECT_EQ(seen_.threads[0], loop_.id());
  for (int i : {1, 2}) {
    EXPECT_NE(seen_.threads[i], loop_.id());
    // Rules out that an Async handler simply runs inline on the thread that dispatched it.
    EXPECT_NE(seen_.threads[i], std::this_thread::get_id());
  }
}

// The first call sits at the gate while the second completes, so the runtime must be able to run
// both at once.
TEST_F(DispatcherTest, AsyncCallsAreAnsweredInTheOrderTheyFinish) {
  auto first = start("scrollback_load", "{}");
  auto second = start("scrollback_save", "{}");
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  // A poll without waiting: the first call cannot be finished while the gate is closed.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  seen_.gate.set_value();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.order, (std::vector<std::string>{"scrollback_save", "scrollback_load"}));
}

// Two runs and two equal answers show that a failed call neither blocks nor replaces the next one.
TEST_F(DispatcherTest, FailingCallsAreIndependent) {
  EXPECT_EQ(answer_text(call("scrollback_delete", "{}")), "error 磁盘已满");
  EXPECT_EQ(answer_text(call("scrollback_delete", "{}")), "error 磁盘已满");
  EXPECT_EQ(seen_.runs, 2);
}

TEST_F(DispatcherTest, UnknownNamesAreLeftUnanswered) {
  // Near misses of a real name: wrong case, a dash, stray blanks, a newline, one letter short. The
  // last one has 34 characters, a length that LengthRule's range allows, so it has to be refused
  // by comparing the name and not by its length.
  for (const char* name : {"pty-spawn", "Pty_spawn", "pty_spawn ", " pty_spawn", "pty_spaw", "PTY_SPAWN", "pty_spawn\n",
                           "", "pty_spawn_pty_spawn_pty_spawn_pty_"}) {
    bool answered = false;
    Invocation inv{name, json::Node{}, "main", [&](Result<json::Json>) { answered = true; }};
    EXPECT_FALSE(dispatch_command(app_, table_, std::move(inv))) << '"' << name << '"';
    // Passing with std::move must not empty a declined invocation: command and resolve stay
    // usable, so the caller can still answer it.
    EXPECT_EQ(inv.command, name) << "a declined invocation is left as it was";
    ASSERT_TRUE(inv.resolve);
    EXPECT_FALSE(answered);
  }
  // Confirms that the correct spelling is in the table, so the refusals above are due to the
  // spelling.
  EXPECT_NE(table_.find("pty_spawn"), nullptr);
  EXPECT_EQ(seen_.runs, 0);
}

TEST(CommandNames, LengthRule) {
  struct Case {
    size_t length;
    bool valid;
  };
  // The pairs probe the edges of two accepted ranges: 8 and 30 pass while 7 and 31 do not, and 33
  // and 35 pass while 32 and 36 do not. The names consist of one repeated letter, so length is all
  // that differs.
  for (Case c : {Case{7, false}, Case{8, true}, Case{30, true}, Case{31, false}, Case{32, false}, Case{33, true},
                 Case{35, true}, Case{36, false}}) {
    EXPECT_EQ(valid_command_name(std::string(c.length, 'a')), c.valid) << c.length;
  }
}

TEST(CommandTableDeathTest, RefusesInvalidAndRepeatedNames) {
  // Runs the death test in a freshly started process instead of continuing from a plain fork,
  // which matters when threads already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto entry = [](std::string name) { return command(std::move(name), Mode::Sync, params(), [] {}); };
  EXPECT_DEATH(
      {
        CommandTable t;
        t.add(entry(std::string(31, 'a')));
      },
      "invalid or repeated command");
  // "awake_sync" has ten characters and passes the length rule, so the second add can fail only
  // because the name is repeated.
  EXPECT_DEATH(
      {
        CommandTable t;
        t.add(entry("awake_sync"));
        t.add(entry("awake_sync"));
      },
      "invalid or repeated command `awake_sync`");
}

}  // namespace
}  // namespace kovra::app

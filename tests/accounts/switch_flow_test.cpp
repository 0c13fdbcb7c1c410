// A whole account switch through the command table, as the window runs it:
// the application's own state objects and wiring, real terminal sessions of
// a fake agy started with pty_spawn, the status server on 127.0.0.1 receiving
// the sessions' status lines, and `agy logout` / `agy login --status` run for
// real against the fake.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_switch/records.hpp"
#include "account_switch/store.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/json.hpp"
#include "hooks/server.hpp"
#include "lib/commands.hpp"
#include "lib/state_objects.hpp"
#include "platform/loopback_exchange.hpp"
#include "pty/input.hpp"
#include "pty/session.hpp"
#include "pty/workers.hpp"
#include "shell/command_harness.hpp"
#include "shell/fake_desktop.hpp"
#include "shell/main_loop.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "target@example.com";

// The `account-switch-state` payloads, in arrival order.
class SwitchEvents {
 public:
  void add(const std::string& message) {
    json::Json m = json::Json::parse(message);
    if (m["event"] != "account-switch-state") return;
    std::lock_guard lock(mu_);
    payloads_.push_back(m["payload"]);
    cv_.notify_all();
  }
  // Waits for a snapshot that satisfies `pred`; returns it.
  std::optional<json::Json> wait(const std::function<bool(const json::Json&)>& pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    std::optional<json::Json> found;
    cv_.wait_for(lock, limit, [&] {
      for (const json::Json& p : payloads_)
        if (pred(p)) return found = p, true;
      return false;
    });
    return found;
  }
  std::optional<json::Json> wait_stage(std::string_view stage) {
    return wait([&](const json::Json& p) { return stage_of(p) == stage; });
  }
  std::vector<json::Json> all() {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  static std::string stage_of(const json::Json& p) {
    const json::Json stage = field(p, {"active", "stage"});
    return stage.is_string() ? stage.get<std::string>() : std::string("none");
  }
  // The value at `keys` of a payload, null where a key is missing (reading a
  // missing key of a const value is undefined).
  static json::Json field(const json::Json& p, std::initializer_list<const char*> keys) {
    const json::Json* at = &p;
    for (const char* key : keys) {
      if (!at->is_object() || !at->contains(key)) return nullptr;
      at = &(*at)[key];
    }
    return *at;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Json> payloads_;
};

class SwitchFlowTest : public ::testing::Test {
 protected:
  SwitchFlowTest() {
    fs::create_directories(home / "run");
    fs::create_directories(project);
    app.set_desktop(&desktop);
    app.set_event_sink([this](std::string message) -> Status {
      events.add(message);
      return {};
    });
    loop.attach(app);
    app.manage(std::make_unique<app::AppState>(app::default_config()));
    EXPECT_TRUE(app::manage_state_objects(app));
    pty_state = app.try_state<pty::PtyState>();
    table_holders = pty_state->tables.sessions.use_count();  // the state objects' own
    auto started = hooks::StatusServer::start(app, 0);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) server = std::move(*started);
  }

  ~SwitchFlowTest() override {
    pty::shutdown_all(pty_state->tables);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (pty_state->tables.sessions.use_count() > table_holders && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pty_state->tables.sessions.use_count(), table_holders) << "session workers still running";
    if (server) server->stop();
  }

  // The fake agy: `logout`, `login --status` and the terminal's `login` as
  // given; every other run is an interactive session that waits.
  void install_agy(const nlohmann::json& login_run) {
    nlohmann::json login = login_run;
    login["args"] = {"login"};
    const nlohmann::json script = {
        {"rules",
         {{{"args", {"logout"}}, {"stdout", "Logged out\n"}},
          {{"args", {"login", "--status"}}, {"stdout", fmt::format("Signed in as {} (Google account)\n", kTarget)}},
          login}},
        {"stdout", "agy ready\n"},
        {"sleepMs", 60000}};
    agy = tools.install("agy", script);
    app.try_state<app::AppState>()->with_config([&](app::Config& c) {
      c.settings.agyPath = agy.string();
      c.settings.hookPort = server->port();
    });
  }

  Result<json::Json> call(const std::string& name, const json::Json& args) {
    return test::call_command(app, app::command_table(), name, json::dump_compact(args));
  }
  json::Json ok(const std::string& name, const json::Json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r.value_or(json::Json());
  }
  uint64_t spawn(const std::string& tab, std::vector<std::string> args, bool login = false) {
    json::Json a = {{"tabId", tab}, {"cwd", project.string()}, {"args", args},
                    {"cols", 80},   {"rows", 24},              {"colorScheme", "dark"}};
    if (login) a["accountLogin"] = true;
    auto r = call("pty_spawn", a);
    EXPECT_TRUE(r) << tab << ": " << (r ? "" : r.error());
    return r ? r->get<uint64_t>() : 0;
  }
  std::string token_of(const std::string& tab) {
    auto table = pty_state->tables.sessions->lock();
    auto* s = table.find(tab);
    return s ? s->hookToken : std::string();
  }
  bool running(const std::string& tab) {
    auto table = pty_state->tables.sessions->lock();
    return table.find(tab) != nullptr;
  }
  // A status line as the relay posts it; the reply comes before the work,
  // so `drain` waits until the loop has handled it.
  void status_line(const std::string& tab, uint64_t gen, const std::string& token, const json::Json& line) {
    const std::string body = json::dump_compact(line);
    const std::string raw = fmt::format(
        "POST /kovra-statusline?tab={}&gen={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "X-KOVRA-Hook-Token: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        tab, gen, server->port(), token, body.size(), body);
    post_raw(raw);
    drain();
  }
  void drain() {
    post_raw(fmt::format("POST /kovra-drain HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n",
                         server->port()));
  }
  void post_raw(const std::string& raw) {
    platform::LoopbackLimits limits;
    limits.connect_timeout = 5s;
    limits.io_timeout = 15s;
    auto reply = platform::loopback_exchange(server->port(), raw, limits);
    ASSERT_TRUE(reply) << reply.error();
  }
  json::Json status() { return ok("account_switch_status", json::Json::object()); }
  // The fake agy's runs so far, once there are at least `count`.
  std::vector<std::vector<std::string>> agy_runs(std::size_t count = 0) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         tools.records("agy").size() < count && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    std::vector<std::vector<std::string>> out;
    for (const auto& r : tools.records("agy")) out.push_back(r["args"].get<std::vector<std::string>>());
    return out;
  }
  // The stages of all events in the order their snapshots were built, each
  // repeat folded; the revisions must be distinct.
  std::vector<std::string> stage_path() {
    std::vector<json::Json> all = events.all();
    std::sort(all.begin(), all.end(), [](const json::Json& a, const json::Json& b) {
      return a["revision"].get<uint64_t>() < b["revision"].get<uint64_t>();
    });
    std::vector<std::string> path;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(all[i - 1]["revision"].get<uint64_t>(), all[i]["revision"].get<uint64_t>());
      }
      const std::string stage = SwitchEvents::stage_of(all[i]);
      if (path.empty() || path.back() != stage) path.push_back(stage);
    }
    return path;
  }

  test::TempDir home;
  fs::path project = home / "project";
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home / "run").string()};
  test::FakeTools tools;
  fs::path agy;
  test::FakeDesktop desktop;
  SwitchEvents events;
  test::MainLoop loop;  // outlives the application
  app::App app;
  pty::PtyState* pty_state = nullptr;
  long table_holders = 0;
  std::unique_ptr<hooks::StatusServer> server;
};

TEST_F(SwitchFlowTest, LoginOnlySwitchThroughTheLoginTerminal) {
  // The login terminal ends by itself once the user has logged in.
  install_agy({{"stdout", "Opening browser...\n"}, {"sleepMs", 300}, {"exitCode", 0}});
  const uint64_t other = spawn("a", {});
  ASSERT_NE(other, 0u);

  // 1. Begin: one local session has to end first.
  json::Json begun = ok("account_switch_begin", {{"req", {{"mode", "login_only"}, {"targetAccount", kTarget}}}});
  EXPECT_EQ(begun["active"]["stage"], "awaiting_exits");
  EXPECT_EQ(begun["active"]["detail"], "等待 1 个受共享登录影响的本机 agy 会话退出后，再打开官方换登终端。");
  // Other sessions are held meanwhile.
  EXPECT_FALSE(call("pty_spawn", {{"tabId", "b"}, {"cwd", project.string()}, {"args", json::Json::array()},
                                  {"cols", 80}, {"rows", 24}, {"colorScheme", "dark"}}));

  // 2. The session ends: the login may start. (Once its agy has recorded
  // its run, so the runs below are complete.)
  ASSERT_EQ(agy_runs(1).size(), 1u);
  pty::kill_session(pty_state->tables, "a");
  auto waiting = events.wait_stage("awaiting_login");
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["active"]["detail"], "受影响的本机 agy 会话已全部退出，请打开官方换登终端登录目标账号。");

  // 3. Log out, name the login terminal, start it.
  json::Json prepared = ok("account_switch_prepare_login", {{"candidateTabId", "login"}});
  EXPECT_EQ(prepared["tabId"], "login");
  EXPECT_TRUE(prepared["snapshot"]["active"]["logoutDone"].get<bool>());
  const uint64_t login = spawn("login", {}, true);
  ASSERT_NE(login, 0u);

  // 4. It exits with 0; `agy login --status` confirms the target.
  auto done = events.wait_stage("completed");
  ASSERT_TRUE(done) << json::dump_compact(status());
  const json::Json& active = (*done)["active"];
  EXPECT_EQ(active["loginPtyGen"], login);
  EXPECT_EQ(active["loginExitCode"], 0);
  EXPECT_TRUE(active["loginTerminalOpened"].get<bool>());
  EXPECT_FALSE(active["loginProbing"].get<bool>());
  EXPECT_EQ(active["observedEmail"], kTarget);
  EXPECT_EQ(active["detail"],
            fmt::format("已用官方命令 agy login --status 核验本机登录为 {}，后续新建会话将使用该账号。", kTarget));
  EXPECT_EQ((*done)["hostAccount"]["email"], kTarget);
  EXPECT_EQ((*done)["hostAccount"]["source"], "cli_status");
  EXPECT_EQ((*done)["hostAccount"]["tabId"], "login");

  const std::vector<std::vector<std::string>> runs = agy_runs(4);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"logout"}));
  EXPECT_EQ(runs[2], (std::vector<std::string>{"login"}));
  EXPECT_EQ(runs[3], (std::vector<std::string>{"login", "--status"}));
  // The checking step was sent on the way.
  EXPECT_TRUE(events.wait([](const json::Json& p) {
    return SwitchEvents::field(p, {"active", "loginProbing"}) == true;
  }));
  EXPECT_EQ(stage_path(), (std::vector<std::string>{"awaiting_exits", "awaiting_login", "completed"}));
  // Each step here waited for the one before, so they also arrived in order.
  const std::vector<json::Json> arrived = events.all();
  for (std::size_t i = 1; i < arrived.size(); ++i)
    EXPECT_LT(arrived[i - 1]["revision"].get<uint64_t>(), arrived[i]["revision"].get<uint64_t>());
  // The state file holds the finished switch.
  auto file = account_switch::parse_switch_file(
      test::read_file(app.try_state<account_switch::AccountSwitchStore>()->switch_file()));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->record->stage, account_switch::SwitchStage::Completed);
}

TEST_F(SwitchFlowTest, HandoffResumesTheSourceSessionUnderTheNewLogin) {
  // The login terminal waits until the resume ends it.
  install_agy({{"stdout", "Opening browser...\n"}, {"sleepMs", 60000}});
  const uint64_t source = spawn("src", {});
  ASSERT_NE(source, 0u);
  status_line("src", source, token_of("src"),
              {{"email", "old@example.com"}, {"conversation_id", "sess-1"}, {"agent_state", "idle"}});
  ASSERT_TRUE(events.wait(
      [](const json::Json& p) { return SwitchEvents::field(p, {"hostAccount", "email"}) == "old@example.com"; }));

  // 1. Begin with the source session and its queue.
  const json::Json source_req = {{"tabId", "src"},       {"projectPath", project.string()},
                                 {"sessionId", "sess-1"}, {"title", "修复登录"},
                                 {"args", json::Json::array()},
                                 {"queuedItems", {{{"text", "继续下一步"}}}}};
  json::Json begun = ok("account_switch_begin",
                        {{"req", {{"mode", "handoff"}, {"targetAccount", kTarget}, {"source", source_req}}}});
  EXPECT_EQ(begun["active"]["stage"], "awaiting_exits");
  EXPECT_EQ(begun["active"]["source"]["sourceAccount"], "old@example.com");
  EXPECT_EQ(begun["pausedTabIds"], json::Json({"src"}));

  // 2. The source session ends (the user's /exit), once its agy runs.
  ASSERT_EQ(agy_runs(1).size(), 1u);
  pty::kill_session(pty_state->tables, "src");
  ASSERT_TRUE(events.wait_stage("awaiting_login"));

  // 3. The login terminal.
  json::Json prepared = ok("account_switch_prepare_login", {{"candidateTabId", "login"}});
  EXPECT_EQ(prepared["tabId"], "login");
  const uint64_t login = spawn("login", {}, true);
  ASSERT_NE(login, 0u);
  ASSERT_TRUE(events.wait([&](const json::Json& p) {
    return SwitchEvents::field(p, {"active", "loginPtyGen"}) == login;
  }));
  // The login terminal's own status line: an account-login launch has no
  // status-line relay, so it is not taken.
  status_line("login", login, token_of("login"), {{"email", kTarget}, {"agent_state", "idle"}});
  EXPECT_FALSE(status()["active"].contains("observedEmail"));

  // 4. Resume: the login terminal is stopped, the source tab restarts.
  json::Json resumed = ok("account_switch_prepare_resume", json::Json::object());
  EXPECT_EQ(resumed["active"]["stage"], "resuming");
  EXPECT_EQ(resumed["active"]["resumeTabId"], "src");
  for (auto until = std::chrono::steady_clock::now() + 20s; running("login") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running("login"));
  const uint64_t again = spawn("src", {"--resume", "sess-1"});
  ASSERT_NE(again, 0u);
  EXPECT_EQ(status()["active"]["resumePtyGen"], again);
  const std::vector<std::string> resume_run = agy_runs(4).back();
  ASSERT_GE(resume_run.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(resume_run.end() - 2, resume_run.end()),
            (std::vector<std::string>{"--resume", "sess-1"}));

  // 5. A status line without the session's token is not taken.
  status_line("src", again, "not-the-token",
              {{"email", kTarget}, {"conversation_id", "sess-1"}, {"agent_state", "idle"}});
  EXPECT_EQ(status()["active"]["stage"], "resuming");

  // 6. Working first, then idle on the source conversation with the target's
  // e-mail: the three signals agree.
  status_line("src", again, token_of("src"),
              {{"email", kTarget}, {"conversation_id", "sess-1"}, {"agent_state", "working"}});
  EXPECT_EQ(status()["active"]["stage"], "resuming");
  status_line("src", again, token_of("src"),
              {{"email", kTarget}, {"conversation_id", "sess-1"}, {"agent_state", "idle"}});
  auto done = events.wait_stage("completed");
  ASSERT_TRUE(done) << json::dump_compact(status());
  EXPECT_FALSE((*done)["active"]["queuePaused"].get<bool>());
  EXPECT_EQ((*done)["active"]["detail"],
            fmt::format("已核验目标身份（{}）、原会话 ID 与输入就绪，待发队列恢复按序发送。", kTarget));
  EXPECT_EQ((*done)["pausedTabIds"], json::Json::array());
  ASSERT_EQ((*done)["recoveries"].size(), 1u);
  EXPECT_TRUE((*done)["recoveries"][0]["pauseReason"].is_null());
  EXPECT_EQ((*done)["recoveries"][0]["source"]["queuedItems"][0]["text"], "继续下一步");
  EXPECT_EQ((*done)["hostAccount"]["source"], "statusline");
  EXPECT_EQ((*done)["hostAccount"]["ptyGen"], again);

  const std::vector<std::vector<std::string>> runs = agy_runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), std::vector<std::string>{"logout"}), 1);
  EXPECT_EQ(stage_path(),
            (std::vector<std::string>{"none", "awaiting_exits", "awaiting_login", "resuming", "completed"}));
}

}  // namespace
}  // namespace kovra

// The index commands through the dispatcher: index_status, the pool's
// statistics, rebuild, the context pack, fs_watch, and the focus refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "index/indexer.hpp"
#include "index/mcp_pool.hpp"
#include "lib/index_commands.hpp"
#include "lib/main_window.hpp"
#include "mcp/mcp_config.hpp"
#include "support/temp_dir.hpp"
#include "watch/watch.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"

namespace kovra::app {
namespace {

TEST(IndexCommands, StatusOfAProject) {
  App app;
  CommandTable table;
  register_index_commands(table);
  test::MainLoop loop;
  loop.attach(app);
  auto [sender, receiver] = core::make_channel<index::IndexJob>(0);
  // Shared with IndexState, so the test can fill in entries after the state has been handed to the
  // app.
  auto status = std::make_shared<index::StatusTable>();
  app.manage(std::make_unique<index::IndexState>(std::move(sender), status));
  {
    // The command handler can read the table from another thread, so the write takes the table's
    // own lock.
    std::lock_guard lock(status->mu);
    status->entries["/p"] = {true, 3, 7, "坏了", 1700000000000};
  }
  EXPECT_EQ(test::answer_text(test::call_command(app, table, "index_status", R"({"projectPath":"/p"})")),
            R"(ok {"indexing":true,"files":3,"symbols":7,"lastError":"坏了","updatedAt":1700000000000})");
  // "/P" differs from "/p" in case alone and gets the empty status: paths are compared by case,
  // and an unknown project is not an error.
  EXPECT_EQ(test::answer_text(test::call_command(app, table, "index_status", R"({"projectPath":"/P"})")),
            R"(ok {"indexing":false,"files":0,"symbols":0,"lastError":null,"updatedAt":0})");
  EXPECT_TRUE(test::answer_text(test::call_command(app, table, "index_status", "{}")).starts_with("error "));
}

}  // namespace
}  // namespace kovra::app

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

// The index commands over a registered project in a temporary folder, with
// the indexer's channel held by the test.
struct IndexCommandsFixture {
  // Declared first because both environment settings below are built from it. They in turn come
  // before app, so code that looks up the config or home folder finds the temporary one.
  test::TempDir dir;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "config").string()};
  test::ScopedEnv home{"HOME", (dir / "home").string()};
  App app;
  CommandTable table;
  test::MainLoop loop;
  // The sending half is moved into IndexState by the constructor. The receiving half stays here,
  // so jobs pile up for the test to inspect and no indexer works on them.
  std::pair<core::Sender<index::IndexJob>, core::Receiver<index::IndexJob>> channel =
      core::make_channel<index::IndexJob>(0);
  // state and pool point to objects owned by app and are valid as long as it is.
  AppState* state = nullptr;
  index::mcp_pool::McpPool* pool = nullptr;
  std::string project;
  std::mutex events_mu;
  std::vector<std::string> events;

  explicit IndexCommandsFixture(bool index_enabled) {
    fs::create_directories(dir / "project");
    project = (dir / "project").string();
    register_index_commands(table);
    loop.attach(app);
    // Events can arrive from the watcher's side while the test reads them, hence the separate
    // mutex.
    app.set_event_sink([this](std::string message) -> Status {
      std::lock_guard lock(events_mu);
      events.push_back(std::move(message));
      return {};
    });
    Config config;
    ProjectEntry entry;
    entry.path = project;
    config.projects.push_back(entry);
    // Has to be set before AppState is built from config; a later change goes through with_config,
    // as the catch-up test does.
    config.settings.indexEnabled = index_enabled;
    state = &app.manage(std::make_unique<AppState>(config));
    pool = &app.manage(index::mcp_pool::new_pool());
    app.manage(std::make_unique<index::IndexState>(std::move(channel.first), std::make_shared<index::StatusTable>()));
    app.manage(std::make_unique<watch::WatchState>());
  }

  std::string call(const std::string& name, const json::Json& args) {
    return test::answer_text(test::call_command(app, table, name, json::dump_compact(args)));
  }

  // Takes what is queued without waiting, so a second call returns just the jobs sent since the
  // first.
  std::vector<index::IndexJob> jobs() {
    std::vector<index::IndexJob> out;
    while (auto job = channel.second.try_recv()) out.push_back(std::move(*job));
    return out;
  }
};

TEST(IndexCommands, RebuildChecksTheSettingAndTheRegistry) {
  IndexCommandsFixture off(false);
  // The project is registered here, so the refusal comes from the setting alone, and no job may be
  // queued.
  EXPECT_EQ(off.call("index_rebuild", {{"projectPath", off.project}}), "error 代码索引未开启");
  EXPECT_TRUE(off.jobs().empty());

  IndexCommandsFixture on(true);
  // A request made a slot for the project; the rebuild drops it.
  index::mcp_pool::PoolEnvelope ping{on.project, *json::parse(R"({"id":1,"method":"ping"})")};
  (void)index::mcp_pool::serve(*on.pool, ping, on.project);
  // Refused before the pool is touched: the statistics that follow still count one active project.
  // The ping counts as a request but opened nothing, so totalOpens stays 0.
  EXPECT_EQ(on.call("index_rebuild", {{"projectPath", (on.dir / "elsewhere").string()}}),
            "error 目标项目未登记，拒绝重建代码索引。");
  EXPECT_EQ(on.call("mcp_pool_stats", json::Json::object()),
            R"(ok {"activeProjects":1,"totalOpens":0,"reuseHits":0,"totalRequests":1})");
  EXPECT_EQ(on.call("index_rebuild", {{"projectPath", on.project}}), "ok null");
  // Repeating the rebuild queues a second job instead of merging it with the first, and it
  // succeeds although the pool slot is already gone.
  EXPECT_EQ(on.call("index_rebuild", {{"projectPath", on.project}}), "ok null");
  const auto jobs = on.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) {
    ASSERT_TRUE(std::holds_alternative<index::ScanJob>(job));
    EXPECT_EQ(std::get<index::ScanJob>(job).projectPath, on.project);
    // Sets a rebuild apart from the scans made by fs_watch and by focus, which have force false.
    EXPECT_TRUE(std::get<index::ScanJob>(job).force);
  }
  // Dropping the slot lowers activeProjects from 1 to 0 but keeps the running total of requests.
  EXPECT_EQ(on.call("mcp_pool_stats", json::Json::object()),
            R"(ok {"activeProjects":0,"totalOpens":0,"reuseHits":0,"totalRequests":1})");
  EXPECT_TRUE(fs::exists(mcp::project_config_path(on.project)));
}

TEST(IndexCommands, ContextPackNeedsARegisteredProject) {
  IndexCommandsFixture f(true);
  // The trailing slash is deliberate: "project/" must still match the registered "project".
  const json::Json args = {{"projectPath", f.project + "/"}, {"scope", json::Json::array({"src/"})}, {"goal", "x"}};
  // No index yet: the empty pack.
  EXPECT_EQ(f.call("index_context_pack", args),
            R"(ok {"text":"","estimatedTokens":0,"elapsedMs":0,"filesIncluded":0,"symbolsIncluded":0,"truncated":false})");
  json::Json other = args;
  other["projectPath"] = (f.dir / "other").string();
  EXPECT_EQ(f.call("index_context_pack", other), "error 目标项目未登记，拒绝读取代码上下文。");
  // Shows that scope is required; leaving it out is an error, not an empty scope.
  json::Json no_scope = args;
  no_scope.erase("scope");
  EXPECT_TRUE(f.call("index_context_pack", no_scope).starts_with("error "));
}

TEST(IndexCommands, FsWatchTellsTheFrontEndAndTheIndexer) {
  IndexCommandsFixture f(true);
  // A folder that does not exist cannot be watched, so the command itself must fail.
  EXPECT_TRUE(f.call("fs_watch", {{"projectPath", (f.dir / "nowhere").string()}}).starts_with("error "));
  EXPECT_EQ(f.call("fs_watch", {{"projectPath", f.project}}), "ok null");
  (void)f.jobs();  // the catch-up scan, tested below
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the polling begins.
  std::ofstream(f.dir / "project/a.ts") << "x";
  std::vector<index::IndexJob> jobs;
  // File notifications arrive with a delay, so this polls up to 400 times at 25 ms, about 10
  // seconds, and stops at the first batch.
  for (int i = 0; i < 400 && jobs.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    jobs = f.jobs();
  }
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<index::UpdateJob>(jobs[0]));
  EXPECT_EQ(std::get<index::UpdateJob>(jobs[0]).paths, std::vector<fs::path>{f.dir / "project/a.ts"});
  std::lock_guard lock(f.events_mu);
  // Checked right after the job has arrived, so the event must be sent no later than the job.
  ASSERT_FALSE(f.events.empty());
  EXPECT_EQ(f.events.back(), R"({"event":"fs-changed","payload":null})");
}

// A project that gains the watch is scanned for what changed while it had
// none: only a registered one, with indexing on, once the watch is in place.
TEST(IndexCommands, FsWatchCatchesUpTheProjectThatGainsTheWatch) {
  struct Case {
    const char* name;
    bool index_enabled;
    std::string folder;  // below the fixture's folder
    bool scanned;
  };
  const Case cases[] = {
      {"registered, indexing on", true, "project", true},
      {"registered, indexing off", false, "project", false},
      {"not registered", true, "other", false},
      {"no such folder", true, "nowhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexCommandsFixture f(c.index_enabled);
    // This folder exists but is not registered, while "nowhere" is never created, which keeps the
    // two refusals apart.
    fs::create_directories(f.dir / "other");
    const std::string folder = (f.dir / c.folder).string();
    (void)f.call("fs_watch", {{"projectPath", folder}});
    // Read without polling, so the scan has to be queued by the time fs_watch answers.
    const auto jobs = f.jobs();
    if (!c.scanned) {
      EXPECT_TRUE(jobs.empty());
      continue;
    }
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<index::ScanJob>(jobs[0]));
    EXPECT_EQ(std::get<index::ScanJob>(jobs[0]).projectPath, f.project);
    EXPECT_FALSE(std::get<index::ScanJob>(jobs[0]).force);
  }

  // The watch going back and forth: each project that gains it is scanned.
  IndexCommandsFixture f(true);
  const std::string second = (f.dir / "second").string();
  fs::create_directories(second);
  // Registers the second project in the running state, since the fixture's own config knows just
  // one.
  f.state->with_config([&](Config& c) {
    ProjectEntry entry;
    entry.path = second;
    c.projects.push_back(entry);
  });
  std::vector<std::string> scanned;
  // Returning to the first project must scan it again, because it had no watch while the second
  // one held it.
  for (const std::string& folder : {f.project, second, f.project}) {
    ASSERT_EQ(f.call("fs_watch", {{"projectPath", folder}}), "ok null");
    // Update jobs from the watcher may be mixed in; they are skipped, as the order of the scans is
    // what counts.
    for (const auto& job : f.jobs())
      if (const auto* scan = std::get_if<index::ScanJob>(&job)) scanned.push_back(scan->projectPath);
  }
  EXPECT_EQ(scanned, (std::vector<std::string>{f.project, second, f.project}));
}

TEST(IndexCommands, FocusRefreshesTheIndexAtMostEvery30Seconds) {
  IndexCommandsFixture f(true);
  // The time is passed in as milliseconds, so the test moves the clock by arithmetic instead of
  // sleeping.
  const std::uint64_t t = 1'700'000'000'000;
  refresh_index_on_focus(f.app, t);
  ASSERT_EQ(f.jobs().size(), 1u);
  refresh_index_on_focus(f.app, t + 10'000);
  EXPECT_TRUE(f.jobs().empty());
  // Exactly 30 seconds after the first refresh is already enough, so the limit is inclusive. The
  // call at 10 seconds queued nothing and did not restart the interval.
  refresh_index_on_focus(f.app, t + 30'000);
  const auto again = f.jobs();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(std::get<index::ScanJob>(again[0]).force);
  IndexCommandsFixture off(false);
  // With indexing off, even a first refresh with no earlier one to hold it back queues nothing.
  refresh_index_on_focus(off.app, t);
  EXPECT_TRUE(off.jobs().empty());
}

}  // namespace
}  // namespace kovra::app

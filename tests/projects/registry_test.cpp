/*
 * Drives adding, removing and reconfiguring projects against a real config file and scheduler
 * store, with lambdas that log a line in place of the outside services. Tests call the registry
 * functions directly or go through the command table with call(), then compare the logged lines,
 * including their order. What was written to disk is read back with saved() and count(). Because
 * the log builds up across calls, tests empty it with take_log() after set-up, so that a
 * comparison sees only the step being tested.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "../shell/command_harness.hpp"
#include "../shell/main_loop.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/project_services.hpp"
#include "core/sqlite.hpp"
#include "lib/config_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/projects.hpp"
#include "scheduler/store.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

// An application with the registry's state and recording services.
class Registry : public ::testing::Test {
 protected:
  Registry() {
    register_config_commands(table);
    loop.attach(app);
    state = &app.manage(std::make_unique<AppState>(load_config()));
    services = &app.manage(std::make_unique<ProjectServices>());
    services->main_project_of = [this](const std::string& folder) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      auto it = main_projects.find(folder);
      return it == main_projects.end() ? std::nullopt : std::optional(it->second);
    };
    // The line is logged before the failure switch is looked at, so a failing purge leaves its
    // trace too. A "-" stands for a missing key, meaning that the memory root is to be kept.
    services->purge_stores = [this](const std::string& folder, const std::optional<std::string>& key) -> Status {
      record("purge " + folder + " " + key.value_or("-"));
      if (purge_fails) return fail("artifacts.db: disk I/O error");
      return {};
    };
    services->evict_mcp_pool = [this](const std::string& f) { record("evict " + f); };
    services->submit_remove = [this](const std::string& f) { record("remove-job " + f); };
    services->submit_scan = [this](const std::string& f, bool force) { record("scan " + f + (force ? " force" : "")); };
    services->register_index_mcp = [this](const std::string& f) -> Status {
      record("register-mcp " + f);
      return {};
    };
  }

  void record(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  // Hands over the lines and leaves the log empty in one step under the lock, so two calls in a
  // row never return the same line.
  std::vector<std::string> take_log() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
  // The base is made canonical so that the returned path is spelled as the registry stores it, and
  // string comparisons with saved paths hold.
  fs::path folder(const std::string& name) {
    fs::path p = fs::canonical(home.path()) / name;
    fs::create_directories(p);
    return p;
  }
  Result<json::Json> call(std::string name, std::string_view args) {
    return test::call_command(app, table, std::move(name), args);
  }
  std::string path_arg(const fs::path& p) { return json::dump_compact(json::Json{{"path", p.string()}}); }
  // Reads the config from disk and not from AppState, so expectations built on it fail if a change
  // was made in memory but not saved.
  Config saved() { return load_config(); }

  // Stores a run together with its task. The folder can be reached in two ways: through
  // projectPath in the run's JSON, and through the run's task id, which leads to the project
  // column of the task row. The ids follow from the argument: "r1" gives "task-r1" and "claim-r1".
  void add_run(const std::string& id, const std::string& project, const std::string& status) {
    auto db = scheduler::scheduler_store_open();
    ASSERT_TRUE(db) << db.error();
    auto st = db->prepare("INSERT INTO runs(id, task, claim, status, data) VALUES(?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st);
    (void)st->bind(1, id);
    (void)st->bind(2, "task-" + id);
    (void)st->bind(3, "claim-" + id);
    (void)st->bind(4, status);
    (void)st->bind(5, json::dump_compact(json::Json{{"projectPath", project}, {"status", status}}));
    ASSERT_TRUE(st->step());
    auto task = db->prepare("INSERT INTO tasks(id, project, due, data) VALUES(?1, ?2, NULL, '{}')");
    (void)task->bind(1, "task-" + id);
    (void)task->bind(2, project);
    ASSERT_TRUE(task->step());
  }
  // The query must give a row whose first column is an integer, as COUNT(*) does even over an
  // empty table.
  int64_t count(const std::string& sql) {
    auto db = scheduler::scheduler_store_open();
    auto st = db->prepare(sql);
    (void)st->step();
    return *st->column_int64(0);
  }

  // The order of these members matters: xdg builds its path from home, and both must exist before
  // the constructor body calls load_config(), which would otherwise read the config of whoever
  // runs the tests.
  test::TempDir home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  App app;
  CommandTable table;
  test::MainLoop loop;
  AppState* state = nullptr;
  ProjectServices* services = nullptr;
  // Taken by record() and take_log(), so a service called on another thread can log while the test
  // thread collects.
  std::mutex mu;
  std::map<std::string, std::string> main_projects;
  std::vector<std::string> log;
  bool purge_fails = false;
};

TEST_F(Registry, AddingRecordsTheMainProjectAndStartsTheIndexWhenEnabled) {
  fs::path repo = folder("repo"), wt = folder("repo-wt");
  main_projects[repo.string()] = repo.string();
  main_projects[wt.string()] = repo.string();
  // Changes only the config in memory; the register and scan lines expected below show that adding
  // a project goes by this value.
  state->with_config([](Config& c) { c.settings.indexEnabled = true; });

  // The path is given as a user might paste it, with spaces around it and in double quotes; both
  // are stripped before the folder is looked up, as the plain path in the result shows.
  auto added = add_project(app, "  \"" + wt.string() + "\"  ");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->path, wt.string());
  EXPECT_EQ(added->name, "repo-wt");
  EXPECT_TRUE(added->isNew);
  EXPECT_EQ(saved().memoryRoots.at(wt.string()), repo.string());
  EXPECT_EQ(take_log(), (std::vector<std::string>{"register-mcp " + wt.string(), "scan " + wt.string()}));

  // Registered again under another spelling: not new, nothing saved or started.
  auto again = add_project(app, (wt / "." ).string());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->isNew);
  EXPECT_TRUE(take_log().empty());
  EXPECT_EQ(saved().projects.size(), 1u);
}

// A path that exists but is a file gets the same message as one that does not exist. The missing
// path is passed without canonical(), which throws when its target is absent.
TEST_F(Registry, AddingAFileOrAMissingFolderFails) {
  test::write_file(home / "file.txt", "x");
  const std::string file = fs::canonical(home / "file.txt").string();
  EXPECT_EQ(test::answer_text(call("add_project", path_arg(file))), "error 目录不存在: " + file);
  EXPECT_EQ(test::answer_text(call("add_project", path_arg(home / "missing"))),
            "error 目录不存在: " + (home / "missing").string());
}

TEST_F(Registry, RemovingPurgesAndKeepsSharedMemory) {
  fs::path repo = folder("repo"), wt = folder("repo-wt");
  main_projects[repo.string()] = repo.string();
  main_projects[wt.string()] = repo.string();
  ASSERT_TRUE(add_project(app, repo.string()));
  ASSERT_TRUE(add_project(app, wt.string()));
  take_log();

  // The main folder goes while its worktree stays: the shared memory is kept.
  auto r = call("remove_project", path_arg(repo));
  ASSERT_TRUE(r) << r.error();
  // The "-" shows that the key was withheld because the worktree still uses the root. The whole
  // list is compared, so the order purge, evict, remove-job is checked as well.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"purge " + repo.string() + " -", "evict " + repo.string(),
                                                  "remove-job " + repo.string()}));
  Config after = saved();
  ASSERT_EQ(after.projects.size(), 1u);
  EXPECT_EQ(after.projects[0].path, wt.string());
  EXPECT_TRUE(after.pendingCleanup.empty());
  EXPECT_FALSE(after.memoryRoots.contains(repo.string()));

  // The last of them takes the memory root with it.
  ASSERT_TRUE(call("remove_project", path_arg(wt)));
  // The key is still the main folder, although that folder is no longer registered itself.
  EXPECT_EQ(take_log().front(), "purge " + wt.string() + " " + repo.string());
  EXPECT_TRUE(saved().projects.empty());

  // Removing a folder that is no longer listed is reported as an error and does not pass as a
  // silent success.
  EXPECT_EQ(test::answer_text(call("remove_project", path_arg(wt))), "error 该项目已移除");
}

TEST_F(Registry, RemovalIsRefusedWhileAScheduledRunIsRunning) {
  fs::path a = folder("a"), b = folder("b");
  ASSERT_TRUE(add_project(app, a.string()));
  add_run("r1", a.string(), "running");
  // Folder b is never registered; its rows are there to show that clearing is limited to the
  // removed folder.
  add_run("r2", b.string(), "succeeded");

  EXPECT_EQ(test::answer_text(call("remove_project", path_arg(a))),
            "error 请先在任务中心取消运行中的任务，或等任务结束后再移除项目");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 2);
  EXPECT_EQ(saved().projects.size(), 1u);
  // A refusal must leave no cleanup entry, since such an entry would block adding the folder again
  // and have its data purged at the next start.
  EXPECT_TRUE(saved().pendingCleanup.empty());

  // Once the run has ended, its rows go with the project; the other folder's stay.
  {
    auto db = scheduler::scheduler_store_open();
    ASSERT_TRUE(db->exec("UPDATE runs SET status='failed' WHERE id='r1'"));
  }
  ASSERT_TRUE(call("remove_project", path_arg(a)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE project='" + b.string() + "'"), 1);
  // Together with the count above this identifies the survivor: one task belongs to b and one task
  // is left in total, so the task of a is gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
}

// A run row whose data is cut short still belongs to a folder through its
// task: removal is refused while it is running and takes it when it is not,
// and such a row of another folder neither blocks nor goes.
TEST_F(Registry, RemovalReadsRunRowsWhoseDataIsCutShort) {
  fs::path a = folder("a"), b = folder("b");
  ASSERT_TRUE(add_project(app, a.string()));
  add_run("mine", a.string(), "running");
  add_run("theirs", b.string(), "running");
  {
    auto db = scheduler::scheduler_store_open();
    // Nine characters leave {"project, which is not valid JSON, so projectPath can no longer be
    // read from the row. There is no WHERE, so the rows of both folders are cut.
    ASSERT_TRUE(db->exec("UPDATE runs SET data=substr(data, 1, 9)"));
  }
  EXPECT_EQ(test::answer_text(call("remove_project", path_arg(a))),
            "error 请先在任务中心取消运行中的任务，或等任务结束后再移除项目");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 2);
  {
    auto db = scheduler::scheduler_store_open();
    // Only the run of a is ended. The run of b stays running, so the success of the removal below
    // also proves that another folder's run does not block it.
    ASSERT_TRUE(db->exec("UPDATE runs SET status='interrupted' WHERE id='mine'"));
  }
  auto r = call("remove_project", path_arg(a));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE id='theirs'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
}

// The task centre and the inbox reload on scheduler-changed: a removal that
// took the folder's tasks and runs away says so; a refused one does not.
TEST_F(Registry, RemovalAnnouncesTheScheduledWorkItCleared) {
  int changes = 0;
  // Other events may pass through the sink as well; only scheduler-changed is counted.
  app.set_event_sink([&](std::string message) {
    if (json::Json::parse(message)["event"] == "scheduler-changed") ++changes;
    return Status{};
  });
  fs::path a = folder("a");
  ASSERT_TRUE(add_project(app, a.string()));
  add_run("r1", a.string(), "running");

  EXPECT_FALSE(call("remove_project", path_arg(a)));
  EXPECT_EQ(changes, 0);

  {
    auto db = scheduler::scheduler_store_open();
    ASSERT_TRUE(db->exec("UPDATE runs SET status='succeeded' WHERE id='r1'"));
  }
  ASSERT_TRUE(call("remove_project", path_arg(a)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  // One run and one task were cleared, yet a single event is expected: it is sent per removal and
  // not per row.
  EXPECT_EQ(changes, 1);
}

TEST_F(Registry, AFailedPurgeBlocksReAddingUntilTheNextStart) {
  fs::path repo = folder("repo"), wt = folder("wt");
  main_projects[repo.string()] = repo.string();
  main_projects[wt.string()] = repo.string();
  ASSERT_TRUE(add_project(app, repo.string()));
  purge_fails = true;

  testing::internal::CaptureStderr();
  auto r = call("remove_project", path_arg(repo));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "已保留项目清理记录，客户端下次启动时重试\n");
  // The removal counts as done even though the purge failed: the project leaves the list, and the
  // failure lives on only as the pending entry checked next.
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(saved().projects.empty());
  // The entry maps the folder to the memory root still to be purged. Here repo was the last folder
  // using its root, so the root is recorded and the retry can pass it on.
  EXPECT_EQ(saved().pendingCleanup.at(repo.string()), repo.string());

  // The folder itself, and a worktree of the same main project, are refused.
  const std::string refused = "error 上次移除的本地数据尚未清理完毕，请重启客户端后重试";
  EXPECT_EQ(test::answer_text(call("add_project", path_arg(repo))), refused);
  // wt has never been added and has no entry of its own; it is matched through its main project,
  // repo.
  EXPECT_EQ(test::answer_text(call("add_project", path_arg(wt))), refused);

  // The next start retries; while it still fails, one line and the entry stays.
  testing::internal::CaptureStderr();
  retry_pending_cleanups(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "项目清理尚未完成，保留记录供下次启动重试\n");
  EXPECT_TRUE(saved().pendingCleanup.contains(repo.string()));

  purge_fails = false;
  testing::internal::CaptureStderr();
  retry_pending_cleanups(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(saved().pendingCleanup.empty());
  // With the entry gone the shared root is free again, so the worktree refused above can now be
  // added.
  EXPECT_TRUE(call("add_project", path_arg(wt)));
}

TEST_F(Registry, RetryKeepsTheEntryWhileARunOfTheFolderIsRunning) {
  fs::path a = folder("a");
  state->with_config([&](Config& c) {
    // The entry is written by hand, without a removal before it. The empty value means that there
    // is no memory root to take along. It has to be saved too, because the check at the end reads
    // the file.
    c.pendingCleanup[a.string()] = std::nullopt;
    ASSERT_TRUE(save_config(c));
  });
  add_run("r1", a.string(), "running");
  testing::internal::CaptureStderr();
  retry_pending_cleanups(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "项目清理尚未完成，保留记录供下次启动重试\n");
  EXPECT_TRUE(take_log().empty());  // no purge while the run lasts
  EXPECT_TRUE(saved().pendingCleanup.contains(a.string()));
}

TEST_F(Registry, ProjectPassFillsOnlyMissingRootsAndSavesOnlyOnChange) {
  fs::path a = folder("a"), b = folder("b");
  ASSERT_TRUE(add_project(app, a.string()));
  ASSERT_TRUE(add_project(app, b.string()));
  const fs::path file = home / "cfg" / "kovra" / "config.json";
  // The write time reveals a save even if the contents came out the same, which comparing the
  // config could not.
  const auto before = fs::last_write_time(file);

  start_project_pass(app);  // git knows neither: nothing to save
  EXPECT_EQ(fs::last_write_time(file), before);

  main_projects[a.string()] = "/repos/main";
  start_project_pass(app);
  // The whole map is compared, so this also shows that b, for which the lookup still has no
  // answer, gets no entry.
  EXPECT_EQ(saved().memoryRoots, (std::map<std::string, std::string>{{a.string(), "/repos/main"}}));
}

// A root recorded in the passed snapshot wins. Otherwise the path is rebuilt from its parts:
// "/a//b/./c/" loses the doubled slash, the dot and the trailing slash and becomes "/a/b/c". A
// relative path gives no root, and neither does one with the byte 0xff, which never occurs in
// valid UTF-8.
TEST_F(Registry, MemoryRootFallsBackToTheRebuiltFolder) {
  Config snapshot;
  snapshot.memoryRoots["/kept"] = "/roots/kept";
  EXPECT_EQ(memory_root_of(app, "/kept", snapshot), "/roots/kept");
  EXPECT_EQ(memory_root_of(app, "/a//b/./c/", snapshot), "/a/b/c");
  EXPECT_EQ(memory_root_of(app, "relative/x", snapshot), std::nullopt);
  EXPECT_EQ(memory_root_of(app, std::string("/bad\xff"), snapshot), std::nullopt);
}

// Old and new switch values → the actions the services are asked for.
TEST_F(Registry, UpdateSettingsSwitchTable) {
  fs::path a = folder("a");
  ASSERT_TRUE(add_project(app, a.string()));
  services->start_gateway = [this] { record("gateway start"); };
  services->stop_gateway = [this] { record("gateway stop"); };
  services->phone_list_changed = [this] { record("phone files"); };
  services->start_relay = [this] { record("relay start"); };
  services->stop_relay = [this] { record("relay stop"); };
  services->start_tunnel = [this] { record("tunnel start"); };
  services->stop_tunnel = [this] { record("tunnel stop"); };
  services->remove_index_mcp = [this](const std::string& f) -> Status {
    record("remove-mcp " + f);
    return {};
  };
  fs::create_directories(a / ".agents");
  test::write_file(a / ".agents" / "mcp_config.json", "{}");
  take_log();

  // before and after are JSON members added to a fixed set of settings, where a switch left out
  // counts as off. For "index off" the first update turns the index on and the second omits it,
  // which must give remove-mcp and then remove-job. actions must match exactly, order included.
  struct Row {
    std::string name;
    std::string before, after;  // settings members
    bool tunnel;
    std::vector<std::string> actions;
  };
  const std::string A = a.string();
  // The relay rows show a pattern: turning it on, or changing its URL while it is on, stops relay
  // before starting it and stops the tunnel before starting that, the last only if the tunnel is
  // enabled. With the relay off, a new URL causes nothing.
  const std::vector<Row> rows = {
      {"nothing changes", "", "", false, {}},
      {"port alone", R"("mobilePort":1)", R"("mobilePort":2)", false, {}},
      {"index on", "", R"("indexEnabled":true)", false, {"register-mcp " + A, "scan " + A}},
      {"index off", R"("indexEnabled":true)", "", false, {"remove-mcp " + A, "remove-job " + A}},
      {"gateway on", "", R"("mobileEnabled":true)", false, {"gateway start"}},
      {"gateway off", R"("mobileEnabled":true)", "", false, {"gateway stop"}},
      {"phone files on", "", R"("mobileFsEnabled":true)", false, {"phone files"}},
      {"phone files off", R"("mobileEnabled":true,"mobileFsEnabled":true)", R"("mobileEnabled":true)", false,
       {"phone files"}},
      {"relay on, tunnel off", "", R"("mobileRelayEnabled":true)", false, {"relay stop", "relay start", "tunnel stop"}},
      {"relay on, tunnel on", "", R"("mobileRelayEnabled":true)", true,
       {"relay stop", "relay start", "tunnel stop", "tunnel start"}},
      {"relay url changes", R"("mobileRelayEnabled":true,"mobileRelayUrl":"a")",
       R"("mobileRelayEnabled":true,"mobileRelayUrl":"b")", true,
       {"relay stop", "relay start", "tunnel stop", "tunnel start"}},
      {"relay off, url changes", R"("mobileRelayUrl":"a")", R"("mobileRelayUrl":"b")", true, {}},
      {"relay off", R"("mobileRelayEnabled":true)", "", true, {"relay stop", "tunnel stop"}},
  };
  // The comma is added only when there is something to follow it, since a trailing comma would
  // make the JSON invalid. The closing braces end both the settings object and the outer one.
  auto settings = [](const std::string& extra) {
    std::string s = R"({"settings":{"theme":"dark","closeToTray":false,"notifyOnAttention":true,"notifyOnDone":true)";
    if (!extra.empty()) s += "," + extra;
    return s + "}}";
  };
  for (const auto& row : rows) {
    // Brings the app to the starting values, whatever the previous row left behind. The actions
    // this causes are dropped by take_log() before the step under test.
    ASSERT_TRUE(call("update_settings", settings(row.before))) << row.name;
    // The tunnel switch is set in the state because the JSON does not carry it. The second update
    // must leave it alone, or the "tunnel on" row would never see "tunnel start".
    state->with_config([&](Config& c) { c.settings.tunnelEnabled = row.tunnel; });
    take_log();
    auto r = call("update_settings", settings(row.after));
    ASSERT_TRUE(r) << row.name << ": " << r.error();
    EXPECT_EQ(take_log(), row.actions) << row.name;
  }
}

TEST_F(Registry, IndexOffKeepsTheEntryOfADeliveryInSessionProject) {
  fs::path a = folder("a");
  ASSERT_TRUE(add_project(app, a.string()));
  state->with_config([](Config& c) {
    c.settings.indexEnabled = true;
    // a is the only project added, so it is the one at index 0.
    c.projects[0].deliveryInSession = true;
  });
  fs::create_directories(a / ".agents");
  test::write_file(a / ".agents" / "mcp_config.json", "{}");
  // Has to log its calls, or the missing remove-mcp line below would prove nothing.
  services->remove_index_mcp = [this](const std::string& f) -> Status {
    record("remove-mcp " + f);
    return {};
  };
  take_log();
  // indexEnabled is left out, which turns the index off again after it was switched on in the
  // state above.
  ASSERT_TRUE(call("update_settings",
                   R"({"settings":{"theme":"dark","closeToTray":false,"notifyOnAttention":true,"notifyOnDone":true}})"));
  // The index job is still removed. Only the remove-mcp call, which the "index off" row of the
  // table expects for an ordinary project, is left out.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"remove-job " + a.string()}));
}

}  // namespace
}  // namespace kovra::app

// The application around the scheduler: a registered project that is a real
// repository, a real scheduler.sqlite in a private data folder, the delivery
// service, a recording window layer and the real command table.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "delivery/service.hpp"
#include "git/git_repo.hpp"
#include "lib/dispatcher.hpp"
#include "lib/scheduler_commands.hpp"
#include "scheduler/records.hpp"
#include "scheduler/store.hpp"
#include "shell/command_harness.hpp"
#include "shell/fake_desktop.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::scheduler::test_support {

class SchedulerApp : public test::GitTest {
 protected:
  void SetUp() override {
    loop.attach(app);
    app.set_desktop(&desktop);
    app.set_event_sink([this](std::string message) {
      if (json::Json::parse(message)["event"] == "scheduler-changed") {
        std::lock_guard lock(mu);
        ++changes;
      }
      return Status{};
    });
    app::register_scheduler_commands(table);
    project = std::filesystem::canonical(repo_with_commit(tmp / "project"));
    app::Config config;
    config.projects = {{project.string(), "project", std::nullopt, false}};
    state = &app.manage(std::make_unique<app::AppState>(std::move(config)));
    deliveries = &app.manage(std::make_unique<delivery::Delivery>());
  }

  // A "todo" task of the project, not yet stored.
  ScheduledTask todo_task(const std::string& id, const Path& work_dir) {
    ScheduledTask t;
    t.id = id;
    t.version = 1;
    t.name = "每日检查";
    t.projectPath = project.string();
    t.workDir = work_dir.string();
    t.kind = "todo";
    t.schedule = {"daily", "UTC", "02:00", std::nullopt};
    return t;
  }
  ScheduledTask todo_task(const std::string& id) { return todo_task(id, project); }

  core::sqlite::Database db() { return scheduler_store_open().value(); }
  void store(const ScheduledTask& t) {
    auto d = db();
    const Status done = upsert_task(d, t);
    ASSERT_TRUE(done) << done.error();
  }
  // A new running run of the task under `key`.
  std::string claim(const ScheduledTask& t, const std::string& key, int64_t slot = 1000) {
    auto d = db();
    auto c = claim_run(d, t, key, slot);
    EXPECT_TRUE(c && c->created) << (c ? "not created" : c.error());
    return c ? c->run_id : "";
  }
  ScheduledRun stored_run(const std::string& id) {
    auto d = db();
    auto r = load_run(d, id);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : ScheduledRun{};
  }
  ScheduledTask stored_task(const std::string& id) {
    auto d = db();
    auto t = load_task(d, id);
    EXPECT_TRUE(t) << (t ? "" : t.error());
    return t ? *t : ScheduledTask{};
  }

  std::string call(const std::string& name, const json::Json& args) {
    return test::answer_text(test::call_command(app, table, name, json::dump_compact(args)));
  }
  json::Json ok(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    return answer.starts_with("ok ") ? json::Json::parse(answer.substr(3)) : json::Json();
  }

  // The notifications shown since the last look, as "title: body".
  std::vector<std::string> notices() { return desktop.take_notifications(); }
  int changed() {
    std::lock_guard lock(mu);
    return std::exchange(changes, 0);
  }
  // A run body sends its event after its commit, so a run seen finished may
  // not have sent it yet: waits until `n` events have come, then takes them.
  int wait_changed(int n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu);
        if (changes >= n) return std::exchange(changes, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return changed();
  }
  // Waits until a run started on the runtime has left "running".
  ScheduledRun wait_finished(const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      ScheduledRun r = stored_run(id);
      if (r.status != "running") return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "run " << id << " still running";
    return stored_run(id);
  }

  test::FakeDesktop desktop;
  // Before the application: the event sink uses them until its runtime joins.
  std::mutex mu;
  int changes = 0;
  app::App app;
  app::CommandTable table;
  test::MainLoop loop;
  Path project;
  app::AppState* state = nullptr;
  delivery::Delivery* deliveries = nullptr;
};

}  // namespace kovra::scheduler::test_support

// The application around delivery commands: a registered project that is a
// real repository, the managed states, the real command table and a private
// data folder, with helpers to store rows and to wait until runs end.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "delivery/service.hpp"
#include "delivery/store.hpp"
#include "engineering/state.hpp"
#include "git/git_repo.hpp"
#include "lib/delivery_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/review_commands.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"
#include "task_rows.hpp"

namespace kovra::delivery::test_support {

class DeliveryApp : public test::GitTest {
 protected:
  void SetUp() override {
    loop.attach(app);
    app::register_delivery_commands(table);
    app::register_review_commands(table);
    source = std::filesystem::canonical(repo_with_commit(tmp / "source"));
    test::write_file(source / "src" / "a.txt", "one\n");
    commit_all(source, "second");
    base = head(source);
    app::Config config;
    config.projects = {{source.string(), "source", std::nullopt, false}};
    config.settings.agyPath = agy_path();
    state = &app.manage(std::make_unique<app::AppState>(std::move(config)));
    deliveries = &app.manage(std::make_unique<Delivery>());
    engineering = &app.manage(std::make_unique<engineering::Engineering>());
  }
  void TearDown() override {
    // Every run stops; none outlives the folders it works in.
    mark_quitting(*deliveries);
    for (int i = 0; i < 3000 && running_count(*deliveries) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The agy the settings name; none unless a test installs one.
  virtual std::string agy_path() { return ""; }

  std::string head(const Path& dir) {
    std::string text = git(dir, {"rev-parse", "HEAD"});
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string call(const std::string& name, const json::Json& args, const std::string& window = "main") {
    return test::answer_text(test::call_command(app, table, name, json::dump_compact(args), window));
  }
  // The value of an "ok ..." answer; the test fails on an error.
  json::Json ok(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    return answer.starts_with("ok ") ? json::Json::parse(answer.substr(3)) : json::Json();
  }
  int row_count() {
    auto db = delivery_store_open().value();
    auto stmt = db.prepare("SELECT count(*) FROM tasks").value();
    (void)stmt.step();
    return static_cast<int>(stmt.column_int64(0).value());
  }
  // Waits until the task's run has ended (no running entry).
  void wait_run_end() {
    for (int i = 0; i < 3000 && running_count(*deliveries) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(running_count(*deliveries), 0u);
  }

  app::App app;
  app::CommandTable table;
  test::MainLoop loop;
  test::TempDir runtime;
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  Path source;
  std::string base;
  app::AppState* state = nullptr;
  Delivery* deliveries = nullptr;
  engineering::Engineering* engineering = nullptr;
};

}  // namespace kovra::delivery::test_support

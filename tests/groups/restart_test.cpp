// A group whose process is killed mid-run, the start-up repair that follows,
// and group control: retry as a new attempt in a new worktree, resume,
// pause, cancel and the refusals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "delivery/group_dispatch.hpp"
#include "delivery/restore.hpp"
#include "groups/group_runs.hpp"
#include "platform/process.hpp"

namespace kovra::delivery::groups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::json;

constexpr auto kGroupEnd = std::chrono::seconds(240);
constexpr std::string_view kHolderRepo = "KOVRA_GROUP_HOLDER_REPO";

// Run as a helper process by the restart test: the application with the
// project of KOVRA_GROUP_HOLDER_REPO dispatches the stored groups and holds
// the store until it is killed.
TEST(GroupHolder, DISABLED_DispatchesAndWaitsToBeKilled) {
  const char* repo = std::getenv(std::string(kHolderRepo).c_str());
  ASSERT_NE(repo, nullptr);
  app::App app;
  app::Config config;
  config.projects = {{repo, "proj", std::nullopt, false}};
  app.manage(std::make_unique<app::AppState>(std::move(config)));
  app.manage(std::make_unique<Delivery>());
  app.set_event_sink([](std::string) { return Status{}; });
  ASSERT_TRUE(dispatch_next(app));
  for (;;) std::this_thread::sleep_for(1s);
}

class GroupRestart : public test_support::GroupRuns {
 protected:
  std::string control(const std::string& group, const std::string& action, json extra = json::object()) {
    json args = {{"id", group}, {"action", action}};
    if (extra.is_object()) args.update(extra);
    return call("delivery_group_control", args);
  }
  // Task ids of every attempt of the node at `position`, in attempt order.
  std::vector<std::string> attempts(const std::string& group, int position) {
    auto db = delivery_store_open().value();
    auto stmt = db.prepare("SELECT task FROM delivery_nodes WHERE parent=? AND position=? ORDER BY attempt").value();
    EXPECT_TRUE(stmt.bind(1, std::string_view(group)));
    EXPECT_TRUE(stmt.bind(2, position));
    std::vector<std::string> out;
    while (stmt.step().value() == core::sqlite::Statement::Step::row) out.push_back(stmt.column_text(0).value());
    return out;
  }
  std::string request_key(const std::string& id) {
    auto db = delivery_store_open().value();
    auto stmt = db.prepare("SELECT request_key FROM tasks WHERE id=?").value();
    EXPECT_TRUE(stmt.bind(1, std::string_view(id)));
    EXPECT_TRUE(stmt.step());
    return stmt.column_text(0).value();
  }
  void set_stage(const std::string& id, const std::string& stage) {
    Record r = stored(id);
    r.task.stage = stage;
    ASSERT_TRUE(save_record(r));
  }
};

TEST_F(GroupRestart, AKilledProcessLeavesInterruptedNodesAndAPausedGroupThatRetryAndResumeFinish) {
  // Implementers that never finish by themselves.
  tools.install("codex", {{"rules",
                           {{{"args", {"exec", "--sandbox", "workspace-write"}}, {"match", "prefix"}, {"sleepMs", 120000}}}}});
  const auto ids = store_group("g1", {{}, {}, {}});

  platform::SpawnOptions options;
  options.program = fs::read_symlink("/proc/self/exe").string();
  options.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=GroupHolder.DISABLED_DispatchesAndWaitsToBeKilled"};
  options.env = platform::current_environment();
  platform::environment_set(*options.env, std::string(kHolderRepo), repo.string());
  options.stdout_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kInherit;
  auto holder = platform::spawn(options);
  ASSERT_TRUE(holder) << holder.error();
  const bool coding = eventually([&] {
    return stage_of(ids[0]) == "coding" && stage_of(ids[1]) == "coding" && tools.records("codex").size() == 2;
  });
  ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
  auto status = holder->wait();
  for (const auto& r : tools.records("codex")) ::kill(r["pid"].get<pid_t>(), SIGKILL);
  ASSERT_TRUE(coding) << stages(ids);
  ASSERT_TRUE(status);
  EXPECT_EQ(stage_of(ids[2]), "waiting");

  // The next start-up.
  EXPECT_EQ(restore_tasks(app, *deliveries), std::vector<std::string>{});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(stage_of(ids[i]), "interrupted");
    EXPECT_EQ(stored(ids[i]).task.detail, "应用退出，确认旧进程已结束后再重试");
  }
  EXPECT_EQ(stage_of(ids[2]), "waiting");
  EXPECT_EQ(stored_mode("g1"), "paused");
  ASSERT_TRUE(dispatch_next(app));
  EXPECT_EQ(stage_of(ids[2]), "waiting");  // a paused group starts nothing

  // A retry needs the user's word that the old process is gone.
  for (const json& confirmed : {json(nullptr), json(false)})
    EXPECT_EQ(control("g1", "retry", {{"taskId", ids[0]}, {"confirmedStopped", confirmed}}),
              "error 请确认旧进程已结束");
  EXPECT_EQ(control("g1", "retry", {{"taskId", ids[0]}}), "error 请确认旧进程已结束");
  EXPECT_EQ(attempts("g1", 0).size(), 1u);

  install_codex();
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(control("g1", "retry", {{"taskId", ids[i]}, {"confirmedStopped", true}}), "ok null");
  const auto first = attempts("g1", 0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(request_key(first[1]), "group:g1:0:2");
  const Record fresh = stored(first[1]);
  EXPECT_EQ(fresh.task.stage, "waiting");
  EXPECT_EQ(fresh.task.detail, "等待任务组派发");
  EXPECT_EQ(fresh.dag, (Step{{}, false, "", "", ""}));
  EXPECT_EQ(fresh.request, stored(ids[0]).request);
  EXPECT_EQ(stored_mode("g1"), "paused");  // the new attempt waits for a resume
  // The old attempt is no longer the one to retry.
  EXPECT_EQ(control("g1", "retry", {{"taskId", ids[0]}, {"confirmedStopped", true}}), "error 任务尝试已更新，请刷新");

  ASSERT_EQ(control("g1", "resume"), "ok null");
  const std::vector<std::string> current = {first[1], attempts("g1", 1)[1], ids[2]};
  ASSERT_TRUE(eventually([&] { return settled(current); }, kGroupEnd)) << stages(current);
  for (const auto& id : current) EXPECT_EQ(stage_of(id), "ready") << stages(current);
  // Attempt 2 worked in a worktree of its own.
  EXPECT_NE(fs::canonical(*stored(first[1]).task.worktree), fs::canonical(*stored(ids[0]).task.worktree));
  EXPECT_EQ(git(*stored(first[1]).task.worktree, {"symbolic-ref", "--short", "HEAD"}), "kovra/delivery-" + first[1]);
  EXPECT_EQ(stage_of(ids[0]), "interrupted");  // a retry never changes the old attempt
  EXPECT_EQ(wait_notice("g1"), "ready:5");
}

TEST_F(GroupRestart, ControlRefusesWhatTheGroupCannotDo) {
  const auto ids = store_group("g1", {{}, {}});
  const auto done = store_group("g2", {{}, {}}, {}, "paused");
  for (const auto& id : done) set_stage(id, "ready");
  set_stage(ids[1], "ready");

  struct Case {
    std::string group, action;
    json extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"g1", "resume", {}, "error 任务组状态已改变，请刷新"},
      {"g1", "stop", {}, "error 任务组状态已改变，请刷新"},
      {"g1", "retry", {{"confirmedStopped", true}}, "error 请选择失败的子任务"},
      {"g1", "retry", {{"taskId", ids[1]}, {"confirmedStopped", true}}, "error 当前任务不可重试"},
      {"g1", "retry", {{"taskId", "0123"}, {"confirmedStopped", true}}, "error 任务尝试已更新，请刷新"},
      {"g2", "pause", {}, "error 任务组已结束"},
      {"g2", "cancel", {}, "error 任务组已结束"},
      {"g9", "pause", {}, "error Query returned no rows"},
  };
  for (const auto& c : cases) EXPECT_EQ(control(c.group, c.action, c.extra), c.want) << c.group << " " << c.action;
  EXPECT_EQ(stored_mode("g1"), "running");
  EXPECT_EQ(stored_mode("g2"), "paused");

  // A paused task whose run is still registered is not retried.
  set_stage(ids[0], "paused");
  auto flag = claim_running(*deliveries, ids[0]);
  ASSERT_TRUE(flag);
  EXPECT_EQ(control("g1", "retry", {{"taskId", ids[0]}, {"confirmedStopped", true}}), "error 当前任务不可重试");
  release_running(*deliveries, ids[0]);

  // Pause twice, then resume; a resume checks the source's base first.
  set_stage(ids[0], "waiting");
  EXPECT_EQ(control("g1", "pause"), "ok null");
  EXPECT_EQ(control("g1", "pause"), "ok null");
  EXPECT_EQ(stored_mode("g1"), "paused");
  test::write_file(repo / "src" / "a.txt", "moved\n");
  ASSERT_TRUE(git::run_git_in(repo, {"commit", "-qam", "moved"}));
  EXPECT_EQ(control("g1", "resume"),
            "error 来源工作区的基线提交已变化，请重新整理需求或重新填写任务后确认。");
  EXPECT_EQ(stored_mode("g1"), "paused");
  EXPECT_EQ(stage_of(ids[0]), "waiting");
}

TEST_F(GroupRestart, CancelEndsWaitingNodesAndSignalsTheRunningOne) {
  const auto ids = store_group("g1", {{}, {}, {}});
  set_stage(ids[0], "coding");
  auto flag = claim_running(*deliveries, ids[0]);
  ASSERT_TRUE(flag);
  EXPECT_EQ(control("g1", "cancel"), "ok null");
  EXPECT_TRUE((*flag)->load());
  EXPECT_EQ(stored_mode("g1"), "canceled");
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(stage_of(ids[i]), "canceled");
    EXPECT_EQ(stored(ids[i]).task.detail, "任务组取消，未启动");
  }
  EXPECT_EQ(stage_of(ids[0]), "coding");  // its run ends it
  EXPECT_EQ(control("g1", "resume"), "error 任务组已结束");
  release_running(*deliveries, ids[0]);

  // A failed action sets no flag: the group has ended.
  const auto other = store_group("g2", {{}, {}}, {}, "canceled");
  set_stage(other[0], "coding");
  auto kept = claim_running(*deliveries, other[0]);
  ASSERT_TRUE(kept);
  EXPECT_EQ(control("g2", "cancel"), "error 任务组已结束");
  EXPECT_FALSE((*kept)->load());
  release_running(*deliveries, other[0]);
}

// A group cancel the quit overtakes still ends its running nodes canceled,
// as a cancel alone does, not interrupted.
TEST_F(GroupRestart, NodesCanceledJustBeforeTheQuitEndCanceled) {
  tools.install(
      "codex",
      {{"rules", {{{"args", {"exec", "--sandbox", "workspace-write"}}, {"match", "prefix"}, {"sleepMs", 120000}}}}});
  const auto ids = store_group("g1", {{}, {}});
  ASSERT_TRUE(dispatch_next(app));
  const bool coding = eventually([&] { return tools.records("codex").size() == 2; });
  EXPECT_EQ(control("g1", "cancel"), "ok null");
  mark_quitting(*deliveries);
  ASSERT_TRUE(eventually([&] { return running_count(*deliveries) == 0; }));
  ASSERT_TRUE(coding) << stages(ids);
  for (const auto& id : ids) {
    EXPECT_EQ(stage_of(id), "canceled");
    EXPECT_EQ(stored(id).task.detail, "用户取消了运行");
  }
  EXPECT_EQ(stored_mode("g1"), "canceled");
}

}  // namespace
}  // namespace kovra::delivery::groups

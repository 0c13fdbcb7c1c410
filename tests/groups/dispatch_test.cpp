// Groups dispatched and run for real (git worktrees, a fake Codex, real
// acceptance commands): the hand-over along the graph, the integration
// node, the one notice, the limit of two active group nodes, and the
// integration lock that serialises group checks, not plain ones, and holds
// no thread while runs wait for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "delivery/group_dispatch.hpp"
#include "delivery/integration_lock.hpp"
#include "delivery/queue.hpp"
#include "groups/group_runs.hpp"

namespace kovra::delivery::groups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::json;

constexpr auto kGroupEnd = std::chrono::seconds(240);

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Threads of this process with the given name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

class GroupDispatch : public test_support::GroupRuns {
 protected:
  // A check that fails when another guarded check is inside at the same
  // time, and logs its interval.
  std::vector<std::string> guarded(const std::string& name) const {
    const std::string inside = (tmp / "inside").string();
    const std::string log = (tmp / "checks.log").string();
    return {"sh", "-c",
            fmt::format("mkdir '{0}' || exit 7; echo 'start {2}' >> '{1}'; sleep 0.3; echo 'end {2}' >> '{1}'; "
                        "rmdir '{0}'",
                        inside, log, name)};
  }
  std::string file_of(const std::string& id) { return fs::path(*stored(id).task.worktree).filename().string() + ".txt"; }
  std::vector<std::string> staged(const std::string& id) {
    const std::string text = git(*stored(id).task.worktree, {"diff", "--cached", "--name-only"});
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(GroupDispatch, AChainAndAnIndependentNodeEndIntegratedWithOneNotice) {
  const auto ids = store_group("g1", {{{}, {guarded("A")}}, {{0}, {guarded("B")}}, {{}, {guarded("C")}}},
                               {guarded("I"), {"sh", "-c", "test $(ls src/*.txt | wc -l) -eq 4"}});
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_TRUE(dispatch_next(app));
  ASSERT_TRUE(eventually([&] { return settled(ids); }, kGroupEnd)) << stages(ids);

  EXPECT_EQ(stage_of(ids[0]), "ready") << stages(ids);
  EXPECT_EQ(stage_of(ids[1]), "ready") << stages(ids);
  EXPECT_EQ(stage_of(ids[2]), "ready") << stages(ids);
  const Record integrated = stored(ids[3]);
  EXPECT_EQ(integrated.task.stage, "integrated") << stages(ids);
  EXPECT_EQ(integrated.task.detail, "集成验收通过，改动保留在独立工作树，未提交或合并");
  EXPECT_FALSE(integrated.dag->verified.empty());

  // B started from A's reviewed change, staged; its own stays unstaged, and
  // its hand-over holds only its own.
  const std::string a = "src/" + file_of(ids[0]), b = "src/" + file_of(ids[1]), c = "src/" + file_of(ids[2]);
  EXPECT_EQ(staged(ids[1]), std::vector<std::string>{a});
  EXPECT_EQ(git(*stored(ids[1]).task.worktree, {"ls-files", "--others", "--exclude-standard"}), b);
  const Record node_b = stored(ids[1]);
  EXPECT_EQ(git(repo, {"diff", "--name-only", node_b.dag->input, node_b.dag->output}), b);
  // The integration node holds all three, staged, nothing committed.
  std::vector<std::string> all = {a, b, c};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(staged(ids[3]), all);
  EXPECT_EQ(git(*integrated.task.worktree, {"rev-parse", "HEAD"}), base);

  // Four group checks, one after the other.
  const auto log = lines_of(tmp / "checks.log");
  ASSERT_EQ(log.size(), 8u);
  for (std::size_t i = 0; i < log.size(); i += 2) {
    EXPECT_TRUE(log[i].starts_with("start ")) << log[i];
    EXPECT_EQ(log[i + 1], "end " + log[i].substr(6));
  }
  EXPECT_EQ(log.back(), "end I");

  // Settled once: one notice, one event, one notification.
  EXPECT_EQ(wait_notice("g1"), "integrated:4");
  const std::vector<json> notice_events = {
      json{{"id", "group:g1"}, {"projectPath", repo.string()}, {"stage", "ready"}}};
  EXPECT_EQ(events_with_id("group:"), notice_events);
  EXPECT_EQ(wait_notifications(1), std::vector<std::string>{"任务组集成验收通过: 任务组 g1"});
  ASSERT_TRUE(update_notice(app, "g1"));
  EXPECT_EQ(events_with_id("group:").size(), 1u);
  EXPECT_FALSE(events_with_id("groups").empty());
}

// A project registered at a folder inside its repository: its nodes and the
// integration commands work in that folder of their worktrees.
TEST_F(GroupDispatch, AProjectInsideItsRepositoryIntegratesInItsOwnFolder) {
  test::write_file(repo / "pkg" / "src" / "a.txt", "one\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "pkg"});
  base = git(repo, {"rev-parse", "HEAD"});
  project = fs::canonical(repo / "pkg");
  app.try_state<app::AppState>()->with_config(
      [&](app::Config& c) { c.projects.push_back({project.string(), "pkg", std::nullopt, false}); });
  const std::vector<std::string> check = {"test", "-f", "src/pkg.txt"};
  const auto ids = store_group("gp", {{{}, {check}}}, {check});
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(dispatch_next(app));
  ASSERT_TRUE(eventually([&] { return settled(ids); }, kGroupEnd)) << stages(ids);
  EXPECT_EQ(stage_of(ids[0]), "ready") << stages(ids);
  EXPECT_EQ(stage_of(ids[1]), "integrated") << stages(ids);
  EXPECT_EQ(staged(ids[1]), std::vector<std::string>{"pkg/src/pkg.txt"});
}

TEST_F(GroupDispatch, TwoGroupsOfThreeNeverHaveMoreThanTwoActiveNodes) {
  auto ids = store_group("ga", {{}, {}, {}});
  const auto second = store_group("gb", {{}, {}, {}});
  ids.insert(ids.end(), second.begin(), second.end());

  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread watcher([&] {
    while (!done) {
      most = std::max(most.load(), active_nodes());
      std::this_thread::sleep_for(2ms);
    }
  });
  // Both groups are started at once, as two starts would.
  std::thread other([&] { EXPECT_TRUE(dispatch_next(app)); });
  EXPECT_TRUE(dispatch_next(app));
  other.join();
  const bool ended = eventually([&] { return settled(ids); }, kGroupEnd);
  done = true;
  watcher.join();
  ASSERT_TRUE(ended) << stages(ids);

  EXPECT_EQ(most.load(), 2);
  for (const auto& id : ids) EXPECT_EQ(stage_of(id), "ready") << stages(ids);
  EXPECT_EQ(wait_notice("ga"), "ready:3");
  EXPECT_EQ(wait_notice("gb"), "ready:3");
  EXPECT_EQ(events_with_id("group:").size(), 2u);
  const auto shown = wait_notifications(2);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "并行任务组待集成验证: 任务组 ga"), 1);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "并行任务组待集成验证: 任务组 gb"), 1);
}

TEST_F(GroupDispatch, PlainTasksRunTheirChecksTogetherWhileTheLockIsHeld) {
  auto held = lock_integration(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(held);
  // Each check waits for the other to begin: both pass only when they overlap.
  auto plain = [&](int n, int other) -> std::string {
    Record r = codex_record(fmt::format("{:032x}", n));
    r.request = node_request("普通任务", {{"sh", "-c",
                                          fmt::format("touch '{0}/p{1}'; i=0; while [ ! -e '{0}/p{2}' ]; do "
                                                      "i=$((i+1)); [ $i -gt 600 ] && exit 9; sleep 0.1; done",
                                                      tmp.path().string(), n, other)}});
    r.task.goal = r.request.goal;
    delivery::test_support::insert_task(r, "key-" + r.task.id);
    auto queued = enqueue_task(app, *deliveries, r, false);
    EXPECT_TRUE(queued) << queued.error();
    return r.task.id;
  };
  const std::vector<std::string> ids = {plain(1, 2), plain(2, 1)};
  ASSERT_TRUE(eventually([&] { return settled(ids); }, kGroupEnd)) << stages(ids);
  EXPECT_EQ(stage_of(ids[0]), "ready") << stages(ids);
  EXPECT_EQ(stage_of(ids[1]), "ready") << stages(ids);
  EXPECT_EQ(integration_waiters(), 0u);
}

TEST_F(GroupDispatch, RunsWaitingForTheLockHoldNoThread) {
  auto held = lock_integration(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(held);
  const std::string tree = git(repo, {"rev-parse", "HEAD^{tree}"});
  std::vector<std::string> ids;
  for (int n = 1; n <= 10; ++n) {
    Record r = codex_record(fmt::format("{:032x}", n));
    r.request = node_request(fmt::format("节点 {}", n), {{"true"}});
    r.group_id = "loose";
    r.dag = Step{{}, false, "", "", ""};
    delivery::test_support::insert_task(r, "key-" + r.task.id);
    ASSERT_TRUE(enqueue_task(app, *deliveries, r, false));
    ids.push_back(r.task.id);
  }
  ASSERT_TRUE(eventually([] { return integration_waiters() == 10; }, kGroupEnd)) << stages(ids);
  for (const auto& id : ids) {
    const Record r = stored(id);
    EXPECT_EQ(r.task.detail, "等待验收名额");
    EXPECT_EQ(r.dag->input, tree);  // handed in from the base: no dependencies
  }
  // A run that has just parked may still be leaving its thread.
  EXPECT_TRUE(eventually([] { return threads_named("kovra-long-work") == 0; })) << threads_named("kovra-long-work");
  EXPECT_TRUE(call("auto_delivery_list", {{"projectPath", repo.string()}}).starts_with("ok "));

  // A cancelled waiter leaves; the others keep their places.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cancel_running(*deliveries, ids[4]));
  ASSERT_TRUE(eventually([&] { return stage_of(ids[4]) == "canceled"; })) << stages(ids);
  EXPECT_EQ(stored(ids[4]).task.detail, "用户取消了运行");
  EXPECT_EQ(integration_waiters(), 9u);

  held->release();
  ASSERT_TRUE(eventually([&] { return settled(ids); }, kGroupEnd)) << stages(ids);
  (void)testing::internal::GetCapturedStderr();  // the loose group has no row to notice
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (i != 4) {
      EXPECT_EQ(stage_of(ids[i]), "ready") << stages(ids);
    }
}

TEST_F(GroupDispatch, ANodeLeftActiveWithoutARunGivesItsPlaceBack) {
  const auto ids = store_group("g1", {{}, {}, {}});
  // Two attempts claimed by a dispatch step that never got to start them.
  for (int i = 0; i < 2; ++i) {
    Record r = stored(ids[i]);
    r.task.stage = "queued";
    ASSERT_TRUE(save_record(r));
  }
  ASSERT_EQ(active_nodes(), 2);
  ASSERT_TRUE(dispatch_next(app));
  EXPECT_EQ(stage_of(ids[2]), "waiting");

  ASSERT_TRUE(release_idle_slots(app));
  EXPECT_EQ(stage_of(ids[0]), "paused");
  EXPECT_EQ(stored(ids[0]).task.detail, "任务组节点未能启动，请重试");
  ASSERT_TRUE(dispatch_next(app));
  EXPECT_NE(stage_of(ids[2]), "waiting");
  ASSERT_TRUE(eventually([&] { return settled(ids); }, kGroupEnd)) << stages(ids);
  EXPECT_EQ(stage_of(ids[2]), "ready");
  EXPECT_EQ(wait_notice("g1"), "attention:3");
}

// The start check fails at dispatch: the node is paused with its text, the
// dispatch goes on, and the group asks for attention once nothing runs.
TEST_F(GroupDispatch, ANodeThatNoLongerFitsItsSourceIsPausedAndTheNextStarts) {
  const auto ids = store_group("g1", {{}, {}});
  // The second node's request is broken after it was stored.
  Record broken = stored(ids[0]);
  broken.request.commands.clear();
  ASSERT_TRUE(save_record(broken));
  ASSERT_TRUE(dispatch_next(app));
  EXPECT_EQ(stage_of(ids[0]), "paused");
  EXPECT_EQ(stored(ids[0]).task.detail, "请核对任务目标、允许改动路径和验收命令");
  ASSERT_TRUE(eventually([&] { return settled(ids); }, kGroupEnd)) << stages(ids);
  EXPECT_EQ(stage_of(ids[1]), "ready");
  EXPECT_EQ(wait_notice("g1"), "attention:2");
  EXPECT_EQ(wait_notifications(1), std::vector<std::string>{"并行任务组需要处理: 任务组 g1"});
}

}  // namespace
}  // namespace kovra::delivery::groups

namespace kovra::delivery::groups {
namespace {

// From the preview and start commands to the end: the start hands over to
// the dispatch installed at start-up.
class GroupFromStart : public GroupDispatch {
 protected:
  void SetUp() override {
    GroupDispatch::SetUp();
    start_group_dispatch(app);
  }
  void TearDown() override {
    GroupDispatch::TearDown();
    install_dispatch_next(nullptr);
  }
};

TEST_F(GroupFromStart, AStartedGroupRunsToIntegrated) {
  json requests = json::array();
  for (const char* goal : {"节点 1", "节点 2"}) {
    requests.push_back(json::parse(kovra::json::dump_compact(serialize_request(node_request(goal, {guarded(goal)})))));
  }
  const json plan = {{"projectPath", repo.string()}, {"sourcePath", repo.string()},
                     {"goal", "组目标"},             {"requests", requests},
                     {"dependencies", {json::array(), {0}}},
                     {"integrationCommands", {{"sh", "-c", "test $(ls src/*.txt | wc -l) -eq 3"}}}};
  const std::string previewed = call("delivery_group_preview", plan);
  ASSERT_TRUE(previewed.starts_with("ok ")) << previewed;
  const json preview = json::parse(previewed.substr(3));
  json acks = json::array();
  for (const auto& flag : preview["flags"]) acks.push_back(flag["code"]);
  const std::string started = call("delivery_group_start", {{"token", preview["token"]},
                                                             {"ackFlags", acks},
                                                             {"independent", true},
                                                             {"baseline", true}});
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  const std::string group = preview["token"];

  auto db = delivery_store_open().value();
  auto view = load_group(db, group);
  ASSERT_TRUE(view) << view.error();
  std::vector<std::string> ids;
  for (const auto& node : view->nodes) ids.push_back(node.attempts.back().id);
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(eventually([&] { return settled(ids); }, kGroupEnd)) << stages(ids);
  EXPECT_EQ(stage_of(ids[0]), "ready") << stages(ids);
  EXPECT_EQ(stage_of(ids[1]), "ready") << stages(ids);
  EXPECT_EQ(stage_of(ids[2]), "integrated") << stages(ids);
  EXPECT_EQ(wait_notice(group), "integrated:3");
}

}  // namespace
}  // namespace kovra::delivery::groups

// Approving a prepared scheduled delivery run through the real command
// table: a real scheduler.sqlite and delivery.sqlite in a private data
// folder, a real repository as the registered project.
#include "scheduler/approve.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "agents/experts.hpp"
#include "app/config.hpp"
#include "delivery/delivery_app.hpp"
#include "delivery/flags.hpp"
#include "delivery/stages.hpp"
#include "delivery/start.hpp"
#include "lib/scheduler_commands.hpp"
#include "scheduler/run.hpp"
#include "scheduler/store.hpp"
#include "scheduler/tick.hpp"
#include "scheduler/validate.hpp"
#include "shell/fake_desktop.hpp"

namespace kovra::delivery {
namespace {

using json::Json;
using scheduler::ScheduledRun;
using scheduler::ScheduledTask;

constexpr std::string_view kStale = "任务、工作目录、专家或仓库基线已改变，请重新运行";

class Scheduled : public test_support::DeliveryApp {
 protected:
  void SetUp() override {
    DeliveryApp::SetUp();
    app::register_scheduler_commands(table);
    app.set_event_sink([this](std::string message) {
      std::lock_guard lock(events_mu);
      if (Json::parse(message)["event"] == "scheduler-changed") ++changes;
      return Status{};
    });
  }

  ScheduledTask task(const std::string& id, Request request = Request{"夜间整理日志", {"src/"}, {{"git", "status"}}}) {
    ScheduledTask t;
    t.id = id;
    t.version = 1;
    t.name = "夜间交付";
    t.projectPath = source.string();
    t.workDir = source.string();
    t.kind = "delivery";
    t.request = std::move(request);
    t.schedule = {"daily", "UTC", "02:00", std::nullopt};
    return t;
  }
  // The run as the run body leaves it: pending, with what the task check
  // gave, and the request's flags.
  ScheduledRun prepared(const ScheduledTask& t) {
    ScheduledRun r;
    r.id = new_task_id();
    r.taskId = t.id;
    r.version = t.version;
    r.name = t.name;
    r.projectPath = t.projectPath;
    r.workDir = t.workDir;
    r.status = "pending";
    r.scheduledAt = 1;
    r.detail = "后台交付需要逐次确认";
    r.expertId = t.expertId;
    if (auto checked = scheduler::validate_task(app, t)) {
      r.request = checked->request;
      r.base = checked->base;
      r.expert = checked->expert;
    } else {
      r.request = t.request;
      r.base = base;
    }
    if (r.request) r.flags = check_acceptance_command(*r.request);
    return r;
  }
  void store(const ScheduledTask& t) {
    auto db = scheduler::scheduler_store_open().value();
    auto st = db.prepare("INSERT OR REPLACE INTO tasks VALUES(?1,?2,NULL,?3)").value();
    ASSERT_TRUE(st.bind(1, std::string_view(t.id)));
    ASSERT_TRUE(st.bind(2, std::string_view(t.projectPath)));
    const std::string data = scheduler::serialize_task(t);
    ASSERT_TRUE(st.bind(3, std::string_view(data)));
    ASSERT_TRUE(st.step());
  }
  void store(const ScheduledRun& r) {
    auto db = scheduler::scheduler_store_open().value();
    auto st = db.prepare("INSERT INTO runs VALUES(?1,?2,?3,?4,?5)").value();
    ASSERT_TRUE(st.bind(1, std::string_view(r.id)));
    ASSERT_TRUE(st.bind(2, std::string_view(r.taskId)));
    const std::string claim = "slot:" + r.taskId + ":" + r.id;
    ASSERT_TRUE(st.bind(3, std::string_view(claim)));
    ASSERT_TRUE(st.bind(4, std::string_view(r.status)));
    const std::string data = scheduler::run_to_json(r).value();
    ASSERT_TRUE(st.bind(5, std::string_view(data)));
    ASSERT_TRUE(st.step());
  }
  ScheduledRun stored_run(const std::string& id) {
    auto db = scheduler::scheduler_store_open().value();
    auto r = scheduler::load_run(db, id);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : ScheduledRun{};
  }
  // The id of the run claimed under "slot:{task id}".
  std::string stored_run_id(const std::string& task_id) {
    auto db = scheduler::scheduler_store_open().value();
    auto st = db.prepare("SELECT id FROM runs WHERE claim=?").value();
    const std::string key = "slot:" + task_id;
    EXPECT_TRUE(st.bind(1, std::string_view(key)));
    EXPECT_EQ(st.step().value(), core::sqlite::Statement::Step::row);
    return st.column_text(0).value();
  }
  std::string approve(const std::string& run_id, Json acks = Json::array(), const std::string& window = "main") {
    return call("scheduler_approve", {{"runId", run_id}, {"ackFlags", std::move(acks)}}, window);
  }
  int changed() {
    std::lock_guard lock(events_mu);
    return changes;
  }
  static Json codes(const ScheduledRun& r) {
    Json list = Json::array();
    for (const auto& f : r.flags) list.push_back(f.code);
    return list;
  }

  std::mutex events_mu;
  int changes = 0;
};

TEST_F(Scheduled, ApprovalConsumesTheRunAndStartsItsDelivery) {
  const ScheduledTask t = task("t1");
  store(t);
  const ScheduledRun r = prepared(t);
  store(r);

  const Json started = ok(approve(r.id));
  EXPECT_EQ(started["id"], r.id);
  EXPECT_EQ(started["scheduled"], true);
  EXPECT_EQ(started["base"], base);
  EXPECT_EQ(started["goal"], "夜间整理日志");
  const ScheduledRun after = stored_run(r.id);
  EXPECT_EQ(after.status, "running");
  EXPECT_EQ(after.detail, "后台交付中");
  EXPECT_EQ(after.deliveryId, r.id);
  EXPECT_FALSE(after.finishedAt);
  EXPECT_EQ(changed(), 1);
  // Stored under the run's key.
  auto db = delivery_store_open().value();
  EXPECT_EQ(parse_record(find_by_request_key(db, "scheduler:" + r.id).value())->task.id, r.id);

  // An approval is used once.
  EXPECT_EQ(approve(r.id), "error 审批已失效或已消费");
  wait_run_end();
  EXPECT_EQ(row_count(), 1);
}

TEST_F(Scheduled, RefusalsLeaveTheRunPending) {
  const ScheduledTask risky_task = task("risky", Request{"检查", {"src/"}, {{"bash", "x.sh"}}});
  store(risky_task);
  const ScheduledRun risky = prepared(risky_task);
  ASSERT_EQ(risky.flags.size(), 1u);
  store(risky);

  ScheduledTask todo = task("todo");
  todo.kind = "todo";
  todo.request.reset();
  store(todo);
  ScheduledRun plain = prepared(todo);
  plain.base.reset();
  store(plain);

  const ScheduledTask gone_task = task("gone");
  const ScheduledRun orphan = prepared(gone_task);
  store(orphan);  // its task was never stored

  const ScheduledTask held_task = task("held");
  store(held_task);
  const ScheduledRun held = prepared(held_task);
  store(held);
  auto claim = claim_running(*deliveries, held.id);
  ASSERT_TRUE(claim);

  const std::string flag_text = "error 以下危险项需要逐项确认：" + risky.flags[0].message;
  struct Case {
    std::string name, run_id;
    Json acks;
    std::string window, expected;
  };
  const std::vector<Case> cases = {
      {"flags", risky.id, Json::array(), "main", flag_text},
      // Acknowledgements count only from the user's own window.
      {"flags acknowledged elsewhere", risky.id, codes(risky), "agent", flag_text},
      {"no request", plain.id, Json::array(), "main", "error 缺少请求"},
      {"task deleted", orphan.id, Json::array(), "main", "error 任务已删除"},
      {"unknown run", new_task_id(), Json::array(), "main", "error 运行记录不存在"},
      {"claim held", held.id, Json::array(), "main", "error 此任务正在运行"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approve(c.run_id, c.acks, c.window), c.expected) << c.name;
    if (c.name != "unknown run") {
      EXPECT_EQ(stored_run(c.run_id).status, "pending") << c.name;
    }
  }
  EXPECT_EQ(changed(), 0);
  EXPECT_EQ(row_count(), 0);
  // The held claim is still the holder's.
  EXPECT_EQ(running_count(*deliveries), 1u);
  release_running(*deliveries, held.id);

  // With every code from the window: started.
  EXPECT_EQ(ok(approve(risky.id, codes(risky)))["id"], risky.id);
  wait_run_end();
}

TEST_F(Scheduled, StaleSnapshotsFailTheRun) {
  struct Case {
    std::string name;
    std::function<void(ScheduledTask&, ScheduledRun&)> change;  // after the run was prepared
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"task edited", [](ScheduledTask& t, ScheduledRun&) { t.version = 2; }, std::string(kStale)},
      {"request edited", [](ScheduledTask& t, ScheduledRun&) { t.request->goal = "别的目标"; }, std::string(kStale)},
      {"base recorded elsewhere", [](ScheduledTask&, ScheduledRun& r) { r.base = std::string(40, '0'); },
       std::string(kStale)},
      {"expert named by the run only", [](ScheduledTask&, ScheduledRun& r) {
         r.expertId = "e1";
         r.expert = Json::parse(R"({"id":"e1"})");
       },
       "缺少专家版本，请重新运行任务"},
      {"expert revision gone", [](ScheduledTask& t, ScheduledRun& r) {
         t.expertId = r.expertId = "e1";
         r.expert = Json::parse(R"({"id":"e1","revision":"7"})");
       },
       "专家已修改或删除，请重新运行任务"},
      {"project work folder moved", [&](ScheduledTask& t, ScheduledRun& r) {
         t.workDir = r.workDir = (tmp / "missing").string();
       },
       "请选择可访问的绝对目录"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ScheduledTask t = task("stale-" + std::to_string(n++));
    ScheduledRun r = prepared(t);
    c.change(t, r);
    store(t);
    store(r);
    const int before = changed();
    EXPECT_EQ(approve(r.id), "error " + c.expected) << c.name;
    const ScheduledRun after = stored_run(r.id);
    EXPECT_EQ(after.status, "failed") << c.name;
    EXPECT_EQ(after.detail, c.expected) << c.name;
    EXPECT_TRUE(after.finishedAt) << c.name;
    EXPECT_EQ(changed(), before + 1) << c.name;
    // Failed once, never approved again.
    EXPECT_EQ(approve(r.id), "error 审批已失效或已消费") << c.name;
  }
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(running_count(*deliveries), 0u);

  // A commit after the preparation moves HEAD away from the run's base.
  const ScheduledTask t = task("moved");
  store(t);
  const ScheduledRun r = prepared(t);
  store(r);
  test::write_file(source / "src" / "b.txt", "two\n");
  commit_all(source, "third");
  EXPECT_EQ(approve(r.id), "error " + std::string(kStale));
  EXPECT_EQ(stored_run(r.id).status, "failed");

  // A project no longer registered fails the task check.
  const ScheduledTask u = task("removed");
  store(u);
  const ScheduledRun ur = prepared(u);
  store(ur);
  state->with_config([](app::Config& c) { c.projects.clear(); });
  EXPECT_EQ(approve(ur.id), "error 项目已移除");
  EXPECT_EQ(stored_run(ur.id).detail, "项目已移除");
}

TEST_F(Scheduled, FailedStartFailsTheRunAndFreesItsId) {
  const ScheduledTask t = task("t1");
  store(t);
  const ScheduledRun r = prepared(t);
  store(r);
  // A delivery already stored under the run's key.
  Record existing = new_task(r.id, source.string(), source.string(), base, *r.request, true);
  auto db = delivery_store_open().value();
  auto st = db.prepare("INSERT INTO tasks (id, project, request_key, data) VALUES (?1, ?2, ?3, ?4)").value();
  ASSERT_TRUE(st.bind(1, std::string_view(r.id)));
  ASSERT_TRUE(st.bind(2, std::string_view(source.string())));
  const std::string key = "scheduler:" + r.id;
  ASSERT_TRUE(st.bind(3, std::string_view(key)));
  const std::string data = serialize_record(existing).value();
  ASSERT_TRUE(st.bind(4, std::string_view(data)));
  ASSERT_TRUE(st.step());

  EXPECT_EQ(approve(r.id), "error 此运行已启动，不能重复消费审批");
  const ScheduledRun after = stored_run(r.id);
  EXPECT_EQ(after.status, "failed");
  EXPECT_EQ(after.detail, "此运行已启动，不能重复消费审批");
  EXPECT_FALSE(after.deliveryId);
  // Consumed, then failed: two changes.
  EXPECT_EQ(changed(), 2);
  EXPECT_EQ(running_count(*deliveries), 0u);
}

TEST_F(Scheduled, ExpertLedRunStartsWithTheExpertsRole) {
  app::Config config = state->config_copy();
  ASSERT_TRUE(app::save_config(config));
  agents::ExpertPreset expert{"", "", "日志专家", source.string(), "只整理日志。", "", {}, {}, "standard", "摘要"};
  const Status stored = agents::store_expert(source.string(), expert);
  ASSERT_TRUE(stored) << stored.error();
  const agents::ExpertPreset first = agents::load_experts_file().value().at(source.string()).at(0);
  const std::string& revision = first.revision;

  ScheduledTask t = task("t1");
  t.expertId = first.id;
  store(t);
  const ScheduledRun r = prepared(t);
  ASSERT_TRUE(r.expert);
  EXPECT_EQ((*r.expert)["revision"], revision);
  store(r);

  const Json started = ok(approve(r.id));
  EXPECT_EQ(started["goal"], "专家角色：日志专家\n只整理日志。\n输出格式：摘要\n\n夜间整理日志");
  EXPECT_EQ(stored_run(r.id).status, "running");
  wait_run_end();

  // The expert saved again gets a new revision: a run prepared before is stale.
  ScheduledTask t2 = task("t2");
  t2.expertId = first.id;
  store(t2);
  const ScheduledRun r2 = prepared(t2);
  store(r2);
  agents::ExpertPreset saved = agents::load_experts_file().value().at(source.string()).at(0);
  saved.prompt = "只整理错误日志。";
  ASSERT_TRUE(agents::store_expert(source.string(), saved));
  EXPECT_EQ(approve(r2.id), "error 专家已修改或删除，请重新运行任务");
  EXPECT_EQ(stored_run(r2.id).status, "failed");
}

TEST_F(Scheduled, TaskCheckRefusals) {
  std::filesystem::create_directories(source / "src" / "sub");
  const Path outside = std::filesystem::canonical(tmp / "home");
  std::filesystem::create_directory_symlink(source, tmp / "link");
  struct Case {
    std::string name;
    std::function<void(ScheduledTask&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"relative folder", [](ScheduledTask& t) { t.workDir = "src"; }, "请选择可访问的绝对目录"},
      {"reached through a link", [&](ScheduledTask& t) { t.workDir = (tmp / "link").string(); },
       "工作目录指向已改变，请重新保存任务"},
      {"project spelled otherwise", [&](ScheduledTask& t) { t.projectPath += "/"; }, "项目已移除"},
      {"todo with a request", [](ScheduledTask& t) { t.kind = "todo"; }, "内置检查仅限项目内目录，不能指定专家或交付命令"},
      {"todo outside the project",
       [&](ScheduledTask& t) {
         t.kind = "todo";
         t.request.reset();
         t.workDir = outside.string();
       },
       "内置检查仅限项目内目录，不能指定专家或交付命令"},
      {"unknown kind", [](ScheduledTask& t) { t.kind = "expert"; }, "未知任务类型"},
      {"no request", [](ScheduledTask& t) { t.request.reset(); }, "请填写交付需求、范围和命令"},
      {"auto-commit", [](ScheduledTask& t) { t.request->autoCommit = true; }, "调度任务不支持自动提交或关联终端会话"},
      {"linked session", [](ScheduledTask& t) { t.request->sessionModel = "m"; },
       "调度任务不支持自动提交或关联终端会话"},
      {"subfolder of the repository", [&](ScheduledTask& t) { t.workDir = (source / "src" / "sub").string(); },
       "工作目录须为所选仓库的工作树根目录"},
      {"another repository", [&](ScheduledTask& t) { t.workDir = repo_with_commit(tmp / "other").string(); },
       "工作目录须为所选仓库的工作树根目录"},
      {"unknown expert", [](ScheduledTask& t) { t.expertId = "nobody"; }, "专家不存在或已删除，请重新选择"},
  };
  ASSERT_TRUE(app::save_config(state->config_copy()));
  for (const auto& c : cases) {
    ScheduledTask t = task("t");
    c.change(t);
    const auto r = scheduler::validate_task(app, t);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.name;
  }
  // The todo scan of the project folder itself passes with nothing to start.
  ScheduledTask todo = task("t");
  todo.kind = "todo";
  todo.request.reset();
  const auto checked = scheduler::validate_task(app, todo);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(checked->request || checked->base || checked->expert);
}

// The window layer of every test here: it outlives the runs that notify.
test::FakeDesktop& shared_desktop() {
  static test::FakeDesktop desktop;
  return desktop;
}

TEST_F(Scheduled, RunBodyPreparesTheDeliveryForApproval) {
  app.set_desktop(&shared_desktop());
  (void)shared_desktop().take_calls();
  struct Case {
    std::string id;
    bool attention;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"shown", true, {"notify 夜间交付: 后台交付需要逐次确认"}},
      {"attention off", false, {}},
  };
  for (const auto& c : cases) {
    state->with_config([&](app::Config& config) { config.settings.notifyOnAttention = c.attention; });
    ScheduledTask t = task(c.id, Request{"检查", {"src/"}, {{"bash", "x.sh"}}});
    t.retryOnFailure = true;
    t.retryAt = 5;
    t.retryCount = 1;
    t.retrySlot = 1;
    auto db = scheduler::scheduler_store_open().value();
    ASSERT_TRUE(scheduler::upsert_task(db, t));
    const std::string id = scheduler::claim_run(db, t, "slot:" + c.id, 1000).value().run_id;
    const int before = changed();

    ASSERT_TRUE(scheduler::scheduler_run_task(app, id));
    const ScheduledRun r = stored_run(id);
    const scheduler::ValidatedTask checked = scheduler::validate_task(app, t).value();
    EXPECT_EQ(r.status, "pending") << c.id;
    EXPECT_EQ(r.detail, "后台交付需要逐次确认") << c.id;
    EXPECT_FALSE(r.finishedAt) << c.id;
    EXPECT_EQ(r.base, base) << c.id;
    EXPECT_EQ(r.request, checked.request) << c.id;
    EXPECT_FALSE(r.expert) << c.id;
    ASSERT_EQ(r.flags.size(), 1u) << c.id;
    EXPECT_EQ(r.flags, check_acceptance_command(*checked.request)) << c.id;
    EXPECT_EQ(changed(), before + 1) << c.id;
    EXPECT_EQ(shared_desktop().take_calls(), c.notices) << c.id;
    // A prepared delivery clears the task's retry state.
    const ScheduledTask after = scheduler::load_task(db, t.id).value();
    EXPECT_FALSE(after.retryAt || after.retrySlot) << c.id;
    EXPECT_EQ(after.retryCount, 0u) << c.id;
  }

  // The prepared run is approved with its flags and starts its delivery.
  const ScheduledRun pending = stored_run(stored_run_id("shown"));
  EXPECT_EQ(approve(pending.id), "error 以下危险项需要逐项确认：" + pending.flags[0].message);
  EXPECT_EQ(stored_run(pending.id).status, "pending");
  const Json started = ok(approve(pending.id, codes(pending)));
  EXPECT_EQ(started["id"], pending.id);
  EXPECT_EQ(started["base"], base);
  EXPECT_EQ(stored_run(pending.id).status, "running");
  wait_run_end();
}

TEST_F(Scheduled, CancelAskedOfTheRunsDelivery) {
  // Runs whose approval started a delivery under the run's id.
  const auto approved = [&](const std::string& task_id, std::optional<std::string> group) {
    const ScheduledTask t = task(task_id);
    store(t);
    ScheduledRun r = prepared(t);
    r.status = "running";
    r.detail = "后台交付中";
    r.deliveryId = r.id;
    store(r);
    Record record = new_task(r.id, source.string(), source.string(), base, *r.request, true);
    record.group_id = std::move(group);
    auto db = delivery_store_open().value();
    auto st = db.prepare("INSERT INTO tasks (id, project, request_key, data) VALUES (?1, ?2, ?3, ?4)").value();
    EXPECT_TRUE(st.bind(1, std::string_view(r.id)));
    EXPECT_TRUE(st.bind(2, std::string_view(source.string())));
    const std::string key = "scheduler:" + r.id;
    EXPECT_TRUE(st.bind(3, std::string_view(key)));
    const std::string data = serialize_record(record).value();
    EXPECT_TRUE(st.bind(4, std::string_view(data)));
    EXPECT_TRUE(st.step());
    return r;
  };
  const ScheduledRun idle = approved("idle", std::nullopt);
  const ScheduledRun grouped = approved("grouped", "g1");
  const ScheduledRun live = approved("live", std::nullopt);
  const ScheduledRun ended = approved("ended", std::nullopt);
  {
    Record done = load_task(ended.id).value();
    ASSERT_TRUE(save_stage(done, "paused", "已暂停"));
  }
  ScheduledRun lost = prepared(task("lost"));
  lost.status = "running";
  lost.deliveryId = lost.id;  // no delivery record
  store(lost);
  auto flag = claim_running(*deliveries, live.id);
  ASSERT_TRUE(flag);

  // Refused, the run unchanged: the tick gives an ended delivery's stage.
  struct Case {
    std::string name;
    ScheduledRun run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"delivery ended", ended, "error 此任务当前未运行"},
      {"delivery of a group", grouped, "error 请在并行任务组内取消"},
  };
  for (const auto& c : cases) {
    const std::string answer = call("scheduler_cancel", {{"runId", c.run.id}});
    EXPECT_TRUE(answer.starts_with(c.expected)) << c.name << ": " << answer;
    EXPECT_EQ(stored_run(c.run.id), c.run) << c.name;
  }
  EXPECT_EQ(changed(), 0);

  // A delivery left in an active stage with no run is stored "canceled",
  // which the next tick brings into the run.
  EXPECT_EQ(call("scheduler_cancel", {{"runId", idle.id}}), "ok null");
  EXPECT_EQ(load_task(idle.id)->task.stage, "canceled");
  EXPECT_EQ(stored_run(idle.id).detail, "正在取消交付");
  {
    auto db = scheduler::scheduler_store_open().value();
    ASSERT_TRUE(scheduler::scheduler_tick(app, db, scheduler::now_ms(), false, false));
  }
  EXPECT_EQ(stored_run(idle.id).status, "cancelled");
  // A run whose delivery cannot be read, and none runs, ends here.
  EXPECT_EQ(call("scheduler_cancel", {{"runId", lost.id}}), "ok null");
  EXPECT_EQ(stored_run(lost.id).status, "cancelled");
  EXPECT_EQ(stored_run(lost.id).detail, "用户已取消");
  EXPECT_TRUE(stored_run(lost.id).finishedAt);
  const int before = changed();

  // A running delivery is asked to stop; the run keeps its status until the
  // delivery's own stage reaches it.
  EXPECT_EQ(call("scheduler_cancel", {{"runId", live.id}}), "ok null");
  EXPECT_TRUE((*flag)->load());
  const ScheduledRun asked = stored_run(live.id);
  EXPECT_EQ(asked.status, "running");
  EXPECT_EQ(asked.detail, "正在取消交付");
  EXPECT_FALSE(asked.finishedAt);
  EXPECT_EQ(changed(), before + 1);
  release_running(*deliveries, live.id);
}

}  // namespace
}  // namespace kovra::delivery

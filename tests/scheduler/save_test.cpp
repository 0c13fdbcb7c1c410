// Saving scheduled tasks through the real command: the checks and their
// order, the identity and version rules, the first fire time, and the guard
// that voids a pending approval, on a real store and real repositories.
#include "scheduler/save.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agents/experts.hpp"
#include "app/config.hpp"
#include "scheduler_app.hpp"

namespace kovra::scheduler {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Compared whole with the detail of a pending run that a later save of its task has cancelled.
constexpr std::string_view kChanged = "任务已变更，原确认已失效";

// Tasks go in through the scheduler_save command, while rows() and due() read the database
// directly, so a check does not rest on the command's own answer.
class Save : public test_support::SchedulerApp {
 protected:
  // The base SetUp has to run first, because it creates the state whose configuration is then
  // written to disk.
  void SetUp() override {
    SchedulerApp::SetUp();
    // Experts are looked up with the registration on disk.
    ASSERT_TRUE(app::save_config(state->config_copy()));
  }

  // A new "todo" task of the project, as the front end sends it.
  ScheduledTask fresh() {
    // The empty id marks the task as new; the store gives it one on the first save. The version
    // sent with a new task does not count: another test sends 77 and gets 1 back.
    ScheduledTask t = todo_task("");
    t.version = 0;
    return t;
  }
  // Builds an equal value on each call, so a test can compare the stored request with a second
  // call.
  Request request() {
    Request r;
    r.goal = "夜间整理日志";
    r.scope = {"src/"};
    r.commands = {{"git", "status"}};
    return r;
  }
  // Sets the work folder but leaves projectPath at the main project, which is what a linked
  // worktree of that project needs. A case for another project has to set projectPath itself.
  ScheduledTask delivery_task(const Path& work) {
    ScheduledTask t = fresh();
    t.kind = "delivery";
    t.workDir = work.string();
    t.request = request();
    return t;
  }
  // Taking raw JSON lets a test send a task with a key missing, which a ScheduledTask cannot
  // express.
  std::string save(const Json& task) { return call("scheduler_save", {{"task", task}}); }
  std::string save(const ScheduledTask& t) { return save(task_value(t)); }
  // The saved task; the test fails on an error.
  ScheduledTask saved(const ScheduledTask& t) {
    // The answer is turned back into text and parsed as a task, so this also checks that the
    // answer is a readable task. The failures noted here do not stop the test; the caller then
    // goes on with an empty task.
    const Json answer = ok(save(t));
    auto read = task_from_json(json::dump_compact(answer));
    EXPECT_TRUE(read) << (read ? "" : read.error());
    return read ? *read : ScheduledTask{};
  }
  // Every row of both tables, to show a refusal wrote nothing.
  std::vector<std::string> rows() {
    auto d = db();
    std::vector<std::string> out;
    // Joining NULL with || gives NULL in SQL, so without ifnull a paused task, which has no due
    // time, would lose its whole line. The fixed order makes two snapshots comparable.
    for (const char* sql : {"SELECT id||' '||ifnull(due,'-')||' '||data FROM tasks ORDER BY id",
                            "SELECT id||' '||status||' '||data FROM runs ORDER BY id"}) {
      auto st = d.prepare(sql).value();
      while (st.step().value() == core::sqlite::Statement::Step::row) out.push_back(st.column_text(0).value());
    }
    return out;
  }
  // Reads the due column itself, which is kept beside the JSON data, so a test can show that both
  // hold the same time. A NULL comes back as nullopt; a missing row fails the test.
  std::optional<int64_t> due(const std::string& id) {
    auto d = db();
    auto st = d.prepare("SELECT due FROM tasks WHERE id=?").value();
    EXPECT_TRUE(st.bind(1, std::string_view(id)));
    EXPECT_EQ(st.step().value(), core::sqlite::Statement::Step::row);
    if (st.column_is_null(0)) return std::nullopt;
    return st.column_int64(0).value();
  }
};

// Where a case breaks two rules at once, the expected text is that of the check that must come
// first, so reordering the checks in the command shows up here.
TEST_F(Save, RefusalsWriteNothingAndSendNothing) {
  // The subfolder has to exist, or the delivery case would be refused for an unreachable folder
  // and not for missing the worktree root.
  fs::create_directories(project / "src" / "sub");
  fs::create_directories(tmp / "plain");
  const Path plain = fs::canonical(tmp / "plain");
  // Registered as a second project so that the auto-commit case gets past the project check
  // although the folder is no repository.
  state->with_config([&](app::Config& c) { c.projects.push_back({plain.string(), "plain", {}, false}); });
  agents::ExpertPreset planner{"", "", "规划", project.string(), "只规划。", "", {}, {}, "plan", "摘要"};
  ASSERT_TRUE(agents::store_expert(project.string(), planner));
  const std::string planner_id = agents::load_experts_file().value().at(project.string()).at(0).id;
  std::string cjk171;
  // The character takes three bytes in UTF-8, so 171 of them make 513 bytes, one more than a name
  // may have.
  for (int i = 0; i < 171; ++i) cjk171 += "名";

  // One stored task to edit, with a running run.
  const ScheduledTask base = saved(fresh());
  ScheduledTask busy_task = fresh();
  busy_task.name = "忙碌";
  const ScheduledTask busy = saved(busy_task);
  // The run is claimed in the table with no body started behind it, so it is still running when
  // the last case tries to save its task.
  const std::string busy_run = claim(busy, "slot:busy");

  // A change may edit the fresh task or replace it whole, as the version cases do with the stored
  // one.
  struct Case {
    std::string name;
    std::function<void(ScheduledTask&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"blank name", [](ScheduledTask& t) { t.name = " \t\u3000 "; }, "请输入有效的任务名"},
      {"name of 513 bytes", [&](ScheduledTask& t) { t.name = cjk171; }, "请输入有效的任务名"},
      {"relative work folder", [](ScheduledTask& t) { t.workDir = "src"; }, "请选择可访问的绝对目录"},
      {"unknown kind after the folder check",
       [](ScheduledTask& t) {
         t.kind = "expert";
         t.workDir = "src";
       },
       "请选择可访问的绝对目录"},
      {"unknown kind", [](ScheduledTask& t) { t.kind = "expert"; }, "未知任务类型"},
      {"project spelled with a trailing separator", [&](ScheduledTask& t) { t.projectPath += "/"; }, "项目已移除"},
      {"project spelled in another case",
       [&](ScheduledTask& t) {
         // toupper is undefined for negative values, which plain char can hold for non-ASCII
         // bytes, hence the cast. The work folder keeps its spelling, so the project path alone
         // causes the refusal.
         for (auto& ch : t.projectPath) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "项目已移除"},
      {"todo outside the project", [&](ScheduledTask& t) { t.workDir = plain.string(); },
       "内置检查仅限项目内目录，不能指定专家或交付命令"},
      {"todo with a request", [&](ScheduledTask& t) { t.request = request(); },
       "内置检查仅限项目内目录，不能指定专家或交付命令"},
      {"todo with an expert", [&](ScheduledTask& t) { t.expertId = planner_id; },
       "内置检查仅限项目内目录，不能指定专家或交付命令"},
      {"delivery in a subfolder", [&](ScheduledTask& t) { t = delivery_task(project / "src" / "sub"); },
       "工作目录须为所选仓库的工作树根目录"},
      // Refused before git is asked: the registered folder is no repository.
      {"auto-commit before git",
       [&](ScheduledTask& t) {
         t = delivery_task(plain);
         t.projectPath = plain.string();
         t.request->autoCommit = true;
       },
       "调度任务不支持自动提交或关联终端会话"},
      // Refused before the request is looked at: there is none.
      {"expert of another permission",
       [&](ScheduledTask& t) {
         t = delivery_task(project);
         t.expertId = planner_id;
         t.request.reset();
       },
       "后台交付仅支持标准权限专家，无法强制执行其他权限"},
      {"grace of 1441 minutes", [](ScheduledTask& t) { t.graceMinutes = 1441; }, "补跑宽限不能超过 24 小时"},
      {"bad schedule", [](ScheduledTask& t) { t.schedule.timezone = "utc"; }, "请填写有效的 IANA 时区"},
      {"moment passed",
       [](ScheduledTask& t) {
         t.schedule = {"once", "UTC", "2000-01-01T00:00", std::nullopt};
       },
       "单次时间须在未来"},
      {"moment passed, paused",
       [](ScheduledTask& t) {
         // A paused task gets no fire time, yet its moment must still lie ahead.
         t.schedule = {"once", "UTC", "2000-01-01T00:00", std::nullopt};
         t.paused = true;
       },
       "单次时间须在未来"},
      {"stale version",
       [&](ScheduledTask& t) {
         // The stored version is 1. Both 0 and 2 are refused, so the versions must be equal; a
         // higher one does not win.
         t = base;
         t.version = 0;
       },
       "任务已改变，请刷新后编辑"},
      {"newer version",
       [&](ScheduledTask& t) {
         t = base;
         t.version = 2;
       },
       "任务已改变，请刷新后编辑"},
      {"unknown id", [](ScheduledTask& t) { t.id = "0123456789abcdef0123456789abcdef"; }, "任务已删除"},
      {"a run is executing", [&](ScheduledTask& t) { t = busy; }, "请先取消执行中的运行"},
  };
  // Taken once both tasks and the run are stored. The events of those saves are dropped next, so
  // the count after the loop belongs to the refusals.
  const std::vector<std::string> before = rows();
  (void)changed();
  for (const auto& c : cases) {
    ScheduledTask t = fresh();
    c.change(t);
    EXPECT_EQ(save(t), "error " + c.expected) << c.name;
  }
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(changed(), 0);
  EXPECT_EQ(stored_run(busy_run).status, "running");

  // An argument that is not a task is refused by the framework, naming it.
  Json no_paused = task_value(fresh());
  // Removed from the JSON because a serialized ScheduledTask carries the key.
  no_paused.erase("paused");
  const std::string refused = save(no_paused);
  EXPECT_TRUE(refused.starts_with("error ")) << refused;
  EXPECT_NE(refused.find("task"), std::string::npos) << refused;
  EXPECT_NE(refused.find("missing field `paused`"), std::string::npos) << refused;
  EXPECT_EQ(changed(), 0);
}

TEST_F(Save, StoredFormIdentityAndVersions) {
  fs::create_directory_symlink(project, tmp / "link");
  std::string name512;
  // 170 characters of three bytes plus "ab" make exactly 512 bytes. The case adds a blank at both
  // ends, 514 bytes in all, so the length must be measured after trimming.
  for (int i = 0; i < 170; ++i) name512 += "名";
  name512 += "ab";

  struct Case {
    std::string name;
    std::function<void(ScheduledTask&)> change;
    std::function<void(const ScheduledTask&)> check;
  };
  const std::vector<Case> cases = {
      {"name trimmed", [](ScheduledTask& t) { t.name = "\u3000 检查\t"; },
       [](const ScheduledTask& s) { EXPECT_EQ(s.name, "检查"); }},
      {"name of 512 bytes", [&](ScheduledTask& t) { t.name = " " + name512 + " "; },
       [&](const ScheduledTask& s) { EXPECT_EQ(s.name, name512); }},
      {"grace of 1440 minutes", [](ScheduledTask& t) { t.graceMinutes = 1440; },
       [](const ScheduledTask& s) { EXPECT_EQ(s.graceMinutes, 1440u); }},
      {"work folder through a link", [&](ScheduledTask& t) { t.workDir = (tmp / "link").string(); },
       [&](const ScheduledTask& s) { EXPECT_EQ(s.workDir, project.string()); }},
      {"client's times and retry state replaced",
       [](ScheduledTask& t) {
         t.nextAt = 1;
         t.retryAt = 2;
         t.retryCount = 2;
         t.retrySlot = 3;
         t.version = 77;
       },
       [](const ScheduledTask& s) {
         EXPECT_EQ(s.version, 1);
         // The client sent 1, so a time near the present proves it was computed anew. A missing
         // time counts as 0 and fails too.
         EXPECT_GT(s.nextAt.value_or(0), now_ms() - 60'000);
         EXPECT_FALSE(s.retryAt || s.retrySlot);
         EXPECT_EQ(s.retryCount, 0u);
       }},
      {"paused", [](ScheduledTask& t) { t.paused = true; },
       [&](const ScheduledTask& s) {
         EXPECT_FALSE(s.nextAt);
         EXPECT_FALSE(due(s.id));
       }},
      {"one moment ahead",
       [](ScheduledTask& t) {
         t.schedule = {"once", "UTC", "2099-01-01T00:00", std::nullopt};
       },
       [&](const ScheduledTask& s) {
         // 2099-01-01T00:00 UTC in milliseconds; the answer and the due column must agree.
         EXPECT_EQ(s.nextAt, 4070908800000);
         EXPECT_EQ(due(s.id), 4070908800000);
       }},
  };
  for (const auto& c : cases) {
    ScheduledTask t = fresh();
    c.change(t);
    (void)changed();
    const ScheduledTask s = saved(t);
    EXPECT_EQ(changed(), 1) << c.name;
    EXPECT_EQ(s.id.size(), 32u) << c.name;
    EXPECT_EQ(s.id.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    EXPECT_EQ(s.version, 1) << c.name;
    // The answer must equal the task read back from the database, field for field.
    EXPECT_EQ(stored_task(s.id), s) << c.name;
    c.check(s);
  }

  // The answer is the stored JSON form, retry keys left out.
  const Json answer = ok(save(fresh()));
  EXPECT_FALSE(answer.contains("retryCount") || answer.contains("retryAt") || answer.contains("retrySlot"));
  // The count catches a key added to the answer or lost from it.
  EXPECT_EQ(answer.size(), 13u);

  // Saving again raises the version by one; the id stays.
  ScheduledTask again = saved(fresh());
  // The edit starts from the answer of the last save, because a save must carry the current
  // version: 1 goes in and 2 comes out, then 3.
  again.name = "改名";
  const ScheduledTask second = saved(again);
  EXPECT_EQ(second.id, again.id);
  EXPECT_EQ(second.version, 2);
  EXPECT_EQ(saved(second).version, 3);
}

TEST_F(Save, ChangedTaskVoidsItsPendingRun) {
  const ScheduledTask t = saved(fresh());
  const std::string pending_id = claim(t, "slot:pending");
  {
    auto d = db();
    ScheduledRun r = load_run(d, pending_id).value();
    // A claim leaves the run running, and a running run would block the save, so the row is moved
    // to pending by hand.
    r.status = "pending";
    r.detail = "后台交付需要逐次确认";
    ASSERT_TRUE(update_run(d, r));
  }
  (void)changed();
  // Nothing in the task differs, yet the save still raises the version and voids the approval. One
  // event covers both.
  const ScheduledTask s = saved(t);
  EXPECT_EQ(s.version, 2);
  EXPECT_EQ(changed(), 1);
  const ScheduledRun voided = stored_run(pending_id);
  EXPECT_EQ(voided.status, "cancelled");
  EXPECT_EQ(voided.detail, kChanged);
  EXPECT_TRUE(voided.finishedAt);
  // A finished run stays as it is on the next save.
  EXPECT_EQ(saved(s).version, 3);
  // The whole record is compared, so a second cancellation would show even if it changed just the
  // finish time.
  EXPECT_EQ(stored_run(pending_id), voided);
}

TEST_F(Save, DeliveryTasksInWorktreeRoots) {
  const Path linked = tmp / "linked";
  // Git creates the folder, so its canonical path can be taken only afterwards. The new branch is
  // needed because git refuses to check out one branch in two worktrees.
  git(project, {"worktree", "add", "-q", "-b", "side", linked.string()});
  for (const Path& work : {project, fs::canonical(linked)}) {
    const ScheduledTask s = saved(delivery_task(work));
    EXPECT_EQ(s.workDir, work.string());
    EXPECT_EQ(s.request, request());  // stored as received
  }
}

}  // namespace
}  // namespace kovra::scheduler

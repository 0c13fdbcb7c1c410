// The scheduler's commands through the real command table: listing, runs by
// hand, cancelling, pausing and deleting, with the change events they send,
// on a real store and a real repository as the registered project.
#include "scheduler/commands.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "scheduler/run.hpp"
#include "scheduler/save.hpp"
#include "scheduler/tick.hpp"
#include "scheduler_app.hpp"

namespace kovra::scheduler {
namespace {

namespace fs = std::filesystem;
using json::Json;

class Commands : public test_support::SchedulerApp {
 protected:
  void SetUp() override {
    SchedulerApp::SetUp();
    fs::create_directories(project / "w");
  }
  // A stored "todo" task over an empty folder, through the save.
  ScheduledTask saved(const std::string& name = "检查") {
    ScheduledTask t = todo_task("", project / "w");
    t.name = name;
    auto s = scheduler_save(app, t);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    (void)changed();
    return s ? *s : t;
  }
  // The run made pending, as a prepared delivery leaves it.
  std::string pending_run(const ScheduledTask& t, const std::string& key) {
    const std::string id = claim(t, key);
    auto d = db();
    ScheduledRun r = load_run(d, id).value();
    r.status = "pending";
    r.detail = "后台交付需要逐次确认";
    EXPECT_TRUE(update_run(d, r));
    return id;
  }
  std::string run(const std::string& id, const std::string& request_id) {
    return call("scheduler_run", {{"id", id}, {"requestId", request_id}});
  }
  std::string cancel(const std::string& run_id) { return call("scheduler_cancel", {{"runId", run_id}}); }
  std::string pause(const std::string& id, bool paused) {
    return call("scheduler_pause", {{"id", id}, {"paused", paused}});
  }
  std::string remove(const std::string& id) { return call("scheduler_delete", {{"id", id}}); }
  int run_rows(const std::string& task_id) {
    auto d = db();
    auto st = d.prepare("SELECT count(*) FROM runs WHERE task=?").value();
    EXPECT_TRUE(st.bind(1, std::string_view(task_id)));
    (void)st.step();
    return static_cast<int>(st.column_int64(0).value());
  }
};

TEST_F(Commands, RunByHand) {
  const ScheduledTask t = saved();
  // Twice with one request id: one run, executed once. The command's own
  // event comes once; the run body sends one more when it records.
  const Json first = ok(run(t.id, "req-1"));
  const Json again = ok(run(t.id, "req-1"));
  EXPECT_EQ(first, again);
  const ScheduledRun done = wait_finished(first.get<std::string>());
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(run_rows(t.id), 1);
  EXPECT_EQ(wait_changed(2), 2);
  // Repeated after the end: still the same run, nothing started or sent.
  EXPECT_EQ(ok(run(t.id, "req-1")), first);
  EXPECT_EQ(run_rows(t.id), 1);
  EXPECT_EQ(changed(), 0);

  // A paused task runs by hand.
  ASSERT_EQ(pause(t.id, true), "ok null");
  (void)changed();
  const std::string paused_run = ok(run(t.id, "req-2")).get<std::string>();
  EXPECT_EQ(wait_finished(paused_run).status, "succeeded");
  EXPECT_EQ(stored_run(paused_run).version, 2);
  EXPECT_EQ(wait_changed(2), 2);

  const ScheduledTask other = saved("等待");
  const std::string waiting = pending_run(other, "slot:other");
  const std::string removed_task = saved("移除").id;

  struct Case {
    std::string name, task, request_id, expected;
    std::function<void()> before = nullptr;
  };
  const std::vector<Case> cases = {
      {"request id of 128 bytes", t.id, std::string(128, 'r'), ""},
      {"request id of 129 bytes", t.id, std::string(129, 'r'), "请提供本次请求编号"},
      {"empty request id", t.id, "", "请提供本次请求编号"},
      {"another run pending", other.id, "req-3", "此任务已在运行或等待确认"},
      {"task missing", "0123456789abcdef0123456789abcdef", "req-4", "任务已删除"},
      {"project removed", removed_task, "req-5", "项目已移除",
       [&] { state->with_config([](app::Config& c) { c.projects.clear(); }); }},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    const std::string answer = run(c.task, c.request_id);
    if (c.expected.empty()) {
      EXPECT_EQ(wait_finished(ok(answer).get<std::string>()).status, "succeeded") << c.name;
      EXPECT_EQ(wait_changed(2), 2) << c.name;
    } else {
      EXPECT_EQ(answer, "error " + c.expected) << c.name;
      EXPECT_EQ(changed(), 0) << c.name;
    }
  }
  EXPECT_EQ(stored_run(waiting).status, "pending");
  EXPECT_EQ(run_rows(other.id), 1);
  EXPECT_EQ(run_rows(removed_task), 0);
}

TEST_F(Commands, CancelRunsThatHaveNoDelivery) {
  const ScheduledTask a = saved("甲");
  const ScheduledTask b = saved("乙");
  const std::string pending = pending_run(a, "slot:a");
  const std::string running = claim(b, "slot:b");
  for (const std::string& id : {pending, running}) {
    EXPECT_EQ(cancel(id), "ok null") << id;
    const ScheduledRun r = stored_run(id);
    EXPECT_EQ(r.status, "cancelled") << id;
    EXPECT_EQ(r.detail, "用户已取消") << id;
    EXPECT_TRUE(r.finishedAt) << id;
    EXPECT_EQ(changed(), 1) << id;
    EXPECT_EQ(cancel(id), "error 本次运行已结束") << id;
    EXPECT_EQ(changed(), 0) << id;
  }
  EXPECT_EQ(cancel("0123456789abcdef0123456789abcdef"), "error 运行记录不存在");
  // The body of a cancelled run records nothing.
  ASSERT_TRUE(scheduler_run_task(app, running));
  EXPECT_EQ(stored_run(running).detail, "用户已取消");
  EXPECT_EQ(changed(), 0);
}

TEST_F(Commands, PauseAndResume) {
  ScheduledTask t = saved();
  {
    auto d = db();
    t.retryAt = 5;
    t.retryCount = 1;
    t.retrySlot = 4;
    ASSERT_TRUE(upsert_task(d, t));
  }
  // The same value: nothing changes, the event still comes.
  EXPECT_EQ(pause(t.id, false), "ok null");
  EXPECT_EQ(stored_task(t.id), t);
  EXPECT_EQ(changed(), 1);

  const std::string pending = pending_run(t, "slot:p");
  EXPECT_EQ(pause(t.id, true), "ok null");
  EXPECT_EQ(changed(), 1);
  const ScheduledTask paused = stored_task(t.id);
  EXPECT_TRUE(paused.paused);
  EXPECT_EQ(paused.version, t.version + 1);
  EXPECT_FALSE(paused.nextAt || paused.retryAt || paused.retrySlot);
  EXPECT_EQ(paused.retryCount, 0u);
  EXPECT_EQ(stored_run(pending).status, "cancelled");
  EXPECT_EQ(stored_run(pending).detail, "任务已变更，原确认已失效");

  const int64_t before = now_ms();
  EXPECT_EQ(pause(t.id, false), "ok null");
  const ScheduledTask resumed = stored_task(t.id);
  EXPECT_FALSE(resumed.paused);
  EXPECT_EQ(resumed.version, t.version + 2);
  ASSERT_TRUE(resumed.nextAt);
  EXPECT_GT(*resumed.nextAt, before);

  // A running run refuses the change; a missing task is named.
  const std::string running = claim(resumed, "slot:r");
  (void)changed();
  EXPECT_EQ(pause(t.id, true), "error 请先取消执行中的运行");
  EXPECT_EQ(stored_task(t.id), resumed);
  EXPECT_EQ(stored_run(running).status, "running");
  EXPECT_EQ(pause("0123456789abcdef0123456789abcdef", true), "error 任务已删除");
  EXPECT_EQ(changed(), 0);
}

TEST_F(Commands, DeleteAndList) {
  EXPECT_EQ(ok(call("scheduler_list", Json::object())), Json::parse(R"({"tasks":[],"runs":[]})"));

  const ScheduledTask first = saved("一");
  const ScheduledTask second = saved("二");
  const std::string first_run = pending_run(first, "slot:1");
  // Saved again: voids the pending run and keeps its place in the list.
  ScheduledTask edited = first;
  edited.name = "一改";
  edited = scheduler_save(app, edited).value();
  (void)changed();
  const Json listed = ok(call("scheduler_list", Json::object()));
  ASSERT_EQ(listed["tasks"].size(), 2u);
  EXPECT_EQ(listed["tasks"][0]["id"], second.id);
  EXPECT_EQ(listed["tasks"][1]["name"], "一改");
  EXPECT_EQ(json::dump_compact(listed["tasks"][1]), serialize_task(edited));
  ASSERT_EQ(listed["runs"].size(), 1u);
  EXPECT_EQ(json::dump_compact(listed["runs"][0]), run_to_json(stored_run(first_run)).value());
  // The approval of a run voided by the edit is spent.
  EXPECT_EQ(call("scheduler_approve", {{"runId", first_run}, {"ackFlags", Json::array()}}), "error 审批已失效或已消费");

  // Deleting: refused while a run executes, then done; the runs stay listed.
  const std::string running = claim(second, "slot:2");
  EXPECT_EQ(remove(second.id), "error 请先取消执行中的运行");
  EXPECT_EQ(changed(), 0);
  ASSERT_EQ(cancel(running), "ok null");
  (void)changed();
  EXPECT_EQ(remove(second.id), "ok null");
  EXPECT_EQ(changed(), 1);
  EXPECT_EQ(remove("0123456789abcdef0123456789abcdef"), "ok null");
  EXPECT_EQ(changed(), 1);
  const Json after = ok(call("scheduler_list", Json::object()));
  ASSERT_EQ(after["tasks"].size(), 1u);
  EXPECT_EQ(after["tasks"][0]["id"], first.id);
  ASSERT_EQ(after["runs"].size(), 2u);
  EXPECT_EQ(after["runs"][0]["id"], running);
  EXPECT_EQ(after["runs"][1]["id"], first_run);

  // A pending run of a deleted task is voided with it.
  const std::string last = pending_run(first, "slot:3");
  EXPECT_EQ(remove(first.id), "ok null");
  EXPECT_EQ(stored_run(last).status, "cancelled");
  EXPECT_EQ(stored_run(last).detail, "任务已变更，原确认已失效");
}

// Task rows that no longer read stop only themselves: the pass fires the due
// task of another project beside them, the list shows each with the reader's
// text, and deleting one removes exactly that row.
TEST_F(Commands, UnreadableTaskRowsStopOnlyThemselves) {
  const int64_t now = now_ms();
  ScheduledTask due = saved("到点");
  due.nextAt = now - 1000;
  store(due);
  struct Row {
    std::string id;  // empty: the row has no id
    std::string data;
    std::string error;  // empty: the reader's own text
  };
  const std::vector<Row> rows = {
      {"bad", R"({"id":"bad"})", ""},                          // fields missing
      {"not-json", "{\"id\":", ""},                            // cut short
      {"array", "[1,2]", ""},                                  // no object
      {"mistyped", R"({"id":"mistyped","version":"1"})", ""},  // a text for a number
      {"impostor", serialize_task(due), "数据中的编号 " + due.id + " 与记录编号 impostor 不一致"},
      {"", R"({"id":"nameless"})", ""},  // no id column
  };
  {
    auto d = db();
    for (const Row& row : rows) {
      auto st = d.prepare("INSERT INTO tasks VALUES(?,'/elsewhere',?,?)").value();
      if (row.id.empty()) {
        ASSERT_TRUE(st.bind(1, nullptr));
      } else {
        ASSERT_TRUE(st.bind(1, std::string_view(row.id)));
      }
      ASSERT_TRUE(st.bind(2, now - 5000));
      ASSERT_TRUE(st.bind(3, std::string_view(row.data)));
      ASSERT_TRUE(st.step());
    }
  }
  // rowid and id of every task row, with the data of the damaged ones.
  const auto table = [&] {
    auto d = db();
    auto st =
        d.prepare("SELECT rowid, quote(id), iif(project='/elsewhere', data, '') FROM tasks ORDER BY rowid").value();
    std::vector<std::string> out;
    while (st.step().value() == core::sqlite::Statement::Step::row)
      out.push_back(std::to_string(st.column_int64(0).value()) + " " + st.column_text(1).value() + " " +
                    st.column_text(2).value());
    return out;
  };
  const std::vector<std::string> before = table();

  {
    auto d = db();
    const Status pass = scheduler_tick(app, d, now, false, false);
    ASSERT_TRUE(pass) << pass.error();
    // Set aside: no longer due, so later passes have nothing to do for them.
    auto st = d.prepare("SELECT count(*) FROM tasks WHERE due IS NOT NULL AND project='/elsewhere'").value();
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int64(0).value(), 0);
  }
  auto d = db();
  const std::string slot = "slot:" + due.id + ":" + std::to_string(due.version) + ":" + std::to_string(now - 1000);
  std::string fired;
  {
    auto st = d.prepare("SELECT id FROM runs WHERE claim=?").value();
    ASSERT_TRUE(st.bind(1, std::string_view(slot)));
    ASSERT_EQ(st.step().value(), core::sqlite::Statement::Step::row);
    fired = st.column_text(0).value();
  }
  EXPECT_EQ(wait_finished(fired).status, "succeeded");
  EXPECT_GT(stored_task(due.id).nextAt.value_or(0), now);
  EXPECT_EQ(table(), before);
  {
    auto later = db();
    ASSERT_TRUE(scheduler_tick(app, later, now + 1000, false, false));
  }

  // Listed newest first with the reader's text, beside the readable task and its run.
  const Json listed = ok(call("scheduler_list", Json::object()));
  ASSERT_EQ(listed["tasks"].size(), 1u);
  EXPECT_EQ(listed["tasks"][0]["id"], due.id);
  ASSERT_EQ(listed["runs"].size(), 1u);
  EXPECT_EQ(listed["runs"][0]["id"], fired);
  Json expected = Json::array();
  for (auto row = rows.rbegin(); row != rows.rend(); ++row)
    expected.push_back({{"id", row->id.empty() ? Json(nullptr) : Json(row->id)},
                        {"error", row->error.empty() ? task_from_json(row->data).error() : row->error}});
  EXPECT_EQ(listed["unreadableTasks"], expected);
  EXPECT_EQ(listed["unreadableTasks"][5]["error"], "missing field `version` at line 1 column 12");

  // Deleting one removes that row and no other.
  (void)changed();
  ASSERT_EQ(remove("mistyped"), "ok null");
  EXPECT_EQ(changed(), 1);
  std::vector<std::string> left = before;
  std::erase_if(left, [](const std::string& line) { return line.find(" 'mistyped' ") != std::string::npos; });
  ASSERT_EQ(left.size(), before.size() - 1);
  EXPECT_EQ(table(), left);
  const Json after = ok(call("scheduler_list", Json::object()));
  ASSERT_EQ(after["unreadableTasks"].size(), rows.size() - 1);
  for (const Json& row : after["unreadableTasks"]) EXPECT_NE(row["id"], "mistyped");
  EXPECT_EQ(after["tasks"], listed["tasks"]);

  // The row that names the due task goes under its own id; the task stays.
  ASSERT_EQ(remove("impostor"), "ok null");
  EXPECT_EQ(changed(), 1);
  std::erase_if(left, [](const std::string& line) { return line.find(" 'impostor' ") != std::string::npos; });
  EXPECT_EQ(table(), left);
  const Json last = ok(call("scheduler_list", Json::object()));
  ASSERT_EQ(last["unreadableTasks"].size(), rows.size() - 2);
  for (const Json& row : last["unreadableTasks"]) EXPECT_NE(row["id"], "impostor");
  EXPECT_EQ(last["tasks"], listed["tasks"]);
}

// Run rows that no longer read stop only themselves: the start-up pass still
// ends the other cut-off run and fires the due task of another project, a
// damaged running row leaves the running ones with its data untouched, and
// the list answers the readable runs with each damaged row and its text.
TEST_F(Commands, UnreadableRunRowsStopOnlyThemselves) {
  const int64_t now = now_ms();
  ScheduledTask due = saved("到点");
  due.nextAt = now - 1000;
  due.graceMinutes = 10;
  store(due);
  const ScheduledTask other = saved("另一个");
  const std::string cut_off = claim(other, "by-hand");
  struct Row {
    std::string id;  // empty: the row has no id
    std::string status;
    std::string data;  // SQL over the readable run's row
  };
  const std::vector<Row> rows = {
      {"bad", "running", R"('{"id":"bad"}')"},                          // fields missing
      {"cut", "running", R"(substr(data, 1, 40))"},                     // cut short
      {"mistyped", "running", R"(json_set(data, '$.version', '1'))"},   // a text for a number
      {"old", "succeeded", R"(json_set(data, '$.scheduledAt', 'x'))"},  // ended, a text for a number
      {"copy", "succeeded", "data"},                                    // names the cut-off run
      {"", "running", R"('{"id":"nameless"}')"},                        // no id column
  };
  {
    auto d = db();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      auto st = d.prepare("INSERT INTO runs SELECT ?, ?, ?, ?, " + row.data + " FROM runs WHERE id=?").value();
      if (row.id.empty()) {
        ASSERT_TRUE(st.bind(1, nullptr));
      } else {
        ASSERT_TRUE(st.bind(1, std::string_view(row.id)));
      }
      const std::string task = "gone-" + std::to_string(i);
      const std::string claim_key = "damaged-" + std::to_string(i);
      ASSERT_TRUE(st.bind(2, std::string_view(task)));
      ASSERT_TRUE(st.bind(3, std::string_view(claim_key)));
      ASSERT_TRUE(st.bind(4, std::string_view(row.status)));
      ASSERT_TRUE(st.bind(5, std::string_view(cut_off)));
      ASSERT_TRUE(st.step());
    }
  }
  // id, status and data of every damaged row, with the reader's text.
  struct Damaged {
    std::string line;
    Json unreadable;
  };
  const auto damaged = [&] {
    auto d = db();
    auto st = d.prepare("SELECT quote(id), status, data FROM runs WHERE task LIKE 'gone-%' ORDER BY rowid").value();
    std::vector<Damaged> out;
    while (st.step().value() == core::sqlite::Statement::Step::row) {
      const std::string id = st.column_text(0).value(), data = st.column_text(2).value();
      const Json column = id == "NULL" ? Json(nullptr) : Json(id.substr(1, id.size() - 2));
      const auto read = run_from_json(data);
      EXPECT_TRUE(!read || read->id != column) << data;
      out.push_back(
          {id + " " + st.column_text(1).value() + " " + data,
           {{"id", column},
            {"error", read ? "数据中的编号 " + read->id + " 与记录编号 " + column.get<std::string>() + " 不一致"
                           : read.error()}}});
    }
    return out;
  };
  const std::vector<Damaged> before = damaged();
  ASSERT_EQ(before.size(), rows.size());

  {
    auto d = db();
    const Status pass = scheduler_tick(app, d, now, true, true);
    ASSERT_TRUE(pass) << pass.error();
    auto st = d.prepare("SELECT count(*) FROM runs WHERE status='running' AND (task LIKE 'gone-%' OR id=?)").value();
    ASSERT_TRUE(st.bind(1, std::string_view(cut_off)));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int64(0).value(), 0);
  }
  const ScheduledRun ended = stored_run(cut_off);
  EXPECT_EQ(ended.status, "interrupted");
  EXPECT_EQ(ended.detail, "应用退出，原运行未自动重试");
  const std::string slot = "slot:" + due.id + ":" + std::to_string(due.version) + ":" + std::to_string(now - 1000);
  std::string fired;
  {
    auto d = db();
    auto st = d.prepare("SELECT id FROM runs WHERE claim=?").value();
    ASSERT_TRUE(st.bind(1, std::string_view(slot)));
    ASSERT_EQ(st.step().value(), core::sqlite::Statement::Step::row);
    fired = st.column_text(0).value();
  }
  EXPECT_EQ(wait_finished(fired).status, "succeeded");
  const std::vector<Damaged> after = damaged();
  ASSERT_EQ(after.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string line = before[i].line;
    line.replace(line.find(" " + rows[i].status + " "), rows[i].status.size() + 2,
                 rows[i].status == "running" ? " interrupted " : " " + rows[i].status + " ");
    EXPECT_EQ(after[i].line, line);
  }
  {
    // Nothing is left for later passes to do.
    auto later = db();
    ASSERT_TRUE(scheduler_tick(app, later, now + 1000, false, false));
  }

  const Json listed = ok(call("scheduler_list", Json::object()));
  ASSERT_EQ(listed["runs"].size(), 2u);
  EXPECT_EQ(listed["runs"][0]["id"], fired);
  EXPECT_EQ(listed["runs"][1]["id"], cut_off);
  EXPECT_EQ(listed["runs"][1]["status"], "interrupted");
  Json expected = Json::array();
  for (auto row = after.rbegin(); row != after.rend(); ++row) expected.push_back(row->unreadable);
  EXPECT_EQ(listed["unreadableRuns"], expected);
  EXPECT_EQ(listed["unreadableRuns"][5]["id"], "bad");
  EXPECT_EQ(listed["tasks"].size(), 2u);
  EXPECT_FALSE(listed.contains("unreadableTasks"));
}

}  // namespace
}  // namespace kovra::scheduler

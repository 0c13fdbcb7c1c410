// Real deliveries that stop on the same failure teach a rule: each paused
// run leaves the failure's own text, guarded line by line and without the
// run's lead lines, as the episode's feedback, and three of them whose first
// line is the same make a failure proposal. A failure whose first line the
// guard replaces, and a run cut by a cancel or the quit, is stored empty and
// clusters with nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/text.hpp"
#include "delivery/brief.hpp"
#include "delivery/codex_project.hpp"
#include "delivery/feedback.hpp"
#include "delivery/repair.hpp"
#include "delivery/run.hpp"
#include "delivery/service.hpp"
#include "delivery/store.hpp"
#include "evolution/analyze.hpp"
#include "evolution/store.hpp"
#include "review/store.hpp"
#include "shell/fake_desktop.hpp"

namespace kovra::evolution {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What a failing Node test leaves on standard error: a line with "=" and a
// stack line with a path among ordinary ones.
constexpr std::string_view kNodeFailure =
    "node:assert:125\n"
    "  throw new AssertionError(obj);\n"
    "  ^\n"
    "\n"
    "AssertionError [ERR_ASSERTION]: Expected values to be strictly equal:\n"
    "\n"
    "1 !== 2\n"
    "\n"
    "    at Object.<anonymous> (/home/dev/proj/test/b.test.js:3:8)\n";

class DeliveryFailures : public delivery::test_support::CodexProject {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CodexProject::SetUp());
    app::Config config;
    config.projects = {{repo.string(), "proj", std::nullopt, false}};
    state = &app.manage(std::make_unique<app::AppState>(std::move(config)));
    app.set_desktop(&desktop);
    app.set_event_sink([](std::string) { return Status{}; });
    implement_writing("two\n");
    context.settings.app = &app;
    context.implementer = {60s, 10ms};
    context.checks.poll = 10ms;
    context.checks.review_poll = 10ms;
  }

  // Codex implements by writing `content` into src/b.txt and finds nothing in review.
  void implement_writing(std::string_view content) {
    const json report = {
        {"summary", "写了 b"},
        {"acceptance", json::array({{{"item", "写入 b"}, {"status", "done"}, {"evidence", "src/b.txt"}}})},
        {"out_of_scope", json::array()},
        {"notes", json::array()}};
    install_codex_rules({{"path", "src/b.txt"}, {"content", content}}, report,
                        {{"summary", "无问题"}, {"findings", json::array()}}, json::object());
  }

  // Queued task `n` with no repair left, whose acceptance command is the
  // shell's `script`, which fails.
  delivery::Record queued_script(int n, const std::string& script) {
    delivery::Record r = codex_record(std::string(30, 'a') + (n < 10 ? "0" : "") + std::to_string(n));
    r.task.stage = "queued";
    r.task.detail = "等待后台执行";
    r.repairs = 2;
    r.request.commands = {{"sh", "-c", script}};
    insert(r);
    return r;
  }

  // Queued task `n` whose acceptance command prints `output` and fails.
  delivery::Record queued(int n, const std::string& output) { return queued_script(n, "echo " + output + "; exit 1"); }

  // Runs `r` to its end on `flag`, claimed in `deliveries`; the stored record after.
  delivery::Record finish(delivery::Delivery& deliveries, const delivery::Record& r, delivery::CancelFlag flag) {
    delivery::run_and_finish(app, deliveries, r, std::move(flag), context);
    auto done = delivery::load_task(r.task.id);
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return done ? *done : delivery::Record{};
  }

  // A delivery that stops paused on its failing acceptance command.
  delivery::Record run_failing(int n, const std::string& output) { return run_paused(queued(n, output)); }
  delivery::Record run_paused(const delivery::Record& r) {
    return finish(service, r, delivery::claim_running(service, r.task.id).value());
  }

  // A delivery the program's quit cuts before it starts work.
  delivery::Record run_cut_by_quit(int n) {
    const delivery::Record r = queued(n, "缺少边界测试");
    delivery::Delivery quitting;
    auto flag = delivery::claim_running(quitting, r.task.id).value();
    delivery::mark_quitting(quitting);
    return finish(quitting, r, std::move(flag));
  }

  // The feedback stored with the episode of each task, in insertion order.
  std::vector<std::string> feedbacks() {
    auto db = review::open_store().value();
    auto stmt = db.prepare("SELECT feedback FROM episodes WHERE source = 'delivery' ORDER BY rowid").value();
    std::vector<std::string> out;
    while (stmt.step().value() == core::sqlite::Statement::Step::row) out.push_back(stmt.column_text(0).value());
    return out;
  }

  test::FakeDesktop desktop;
  // Runs spawned on the application's runtime end before the state they use goes.
  delivery::Delivery service;
  app::App app;
  app::AppState* state = nullptr;
  delivery::RunContext context;
};

TEST_F(DeliveryFailures, ThreeStopsOnTheSameFailureProposeARule) {
  std::vector<std::string> checks;
  for (int n = 1; n <= 3; ++n) {
    const delivery::Record done = run_failing(n, "缺少边界测试");
    ASSERT_EQ(done.task.stage, "paused") << done.task.detail;
    ASSERT_TRUE(done.task.verification);
    // The task keeps the limit's and the request's lead lines.
    EXPECT_EQ(done.task.detail,
              "自动返修已达上限。最后一次结果：\n验收失败，修复下列问题，保持批准范围：\n" + *done.task.verification);
    checks.push_back(*done.task.verification);
  }
  // The same failed check each time, stored as the check wrote it.
  ASSERT_EQ(checks[0], checks[1]);
  ASSERT_EQ(checks[0], checks[2]);
  EXPECT_EQ(feedbacks(), std::vector<std::string>(3, std::string(core::trim_unicode_space(checks[0]))));

  // A failure whose command line the guard replaces is kept out of every cluster.
  const delivery::Record secret = run_failing(4, "token");
  ASSERT_EQ(secret.task.stage, "paused");
  EXPECT_EQ(feedbacks().back(), "");

  ASSERT_EQ(evolution_analyze(*state, repo.string()), 1);
  const Project project = resolve_project(*state, repo.string()).value();
  auto db = open_store().value();
  auto stmt = db.prepare(
                    "SELECT trigger_kind, cluster_key, evidence_count, target_asset FROM rsi_proposals "
                    "WHERE project_key = ?")
                  .value();
  ASSERT_TRUE(stmt.bind(1, std::string_view(project.key)));
  ASSERT_EQ(stmt.step().value(), core::sqlite::Statement::Step::row);
  EXPECT_EQ(stmt.column_text(0).value(), "repeated_failure");
  EXPECT_EQ(stmt.column_text(1).value(), R"(["sh","-c","echo 缺少边界测试; exit 1"] → 1)");
  EXPECT_EQ(stmt.column_int64(2).value(), 3);
  EXPECT_EQ(stmt.column_text(3).value(), kLearnedRules);
  EXPECT_EQ(stmt.step().value(), core::sqlite::Statement::Step::done);
  (void)desktop.take_notifications();
}

TEST_F(DeliveryFailures, SensitiveOutputLinesAreLeftOutAndTheCommandStillClusters) {
  // Three stops on one failing Node test, whose output holds "=" and a path.
  implement_writing(kNodeFailure);
  const std::string script = "cat src/b.txt >&2; exit 1";
  for (int n = 1; n <= 3; ++n) {
    const delivery::Record done = run_paused(queued_script(n, script));
    ASSERT_EQ(done.task.stage, "paused") << done.task.detail;
  }
  const std::string command = R"(["sh","-c","cat src/b.txt >&2; exit 1"] → 1)";
  const std::string kept = command +
                           "\nnode:assert:125\nthrow new AssertionError(obj);\n^\n\n"
                           "AssertionError [ERR_ASSERTION]: Expected values to be strictly equal:";
  EXPECT_EQ(feedbacks(), std::vector<std::string>(3, kept));

  ASSERT_EQ(evolution_analyze(*state, repo.string()), 1);
  const Project project = resolve_project(*state, repo.string()).value();
  auto db = open_store().value();
  auto stmt =
      db.prepare("SELECT trigger_kind, cluster_key, evidence_count FROM rsi_proposals WHERE project_key = ?").value();
  ASSERT_TRUE(stmt.bind(1, std::string_view(project.key)));
  ASSERT_EQ(stmt.step().value(), core::sqlite::Statement::Step::row);
  EXPECT_EQ(stmt.column_text(0).value(), "repeated_failure");
  EXPECT_EQ(stmt.column_text(1).value(), command);
  EXPECT_EQ(stmt.column_int64(2).value(), 3);
  EXPECT_EQ(stmt.step().value(), core::sqlite::Statement::Step::done);

  // Output over the guard's 2000 characters is cut after the last whole line
  // that fits: 39 characters of command and "1" to "517" make 1999.
  const delivery::Record long_output = run_paused(queued_script(4, "seq 1 600 >&2; exit 1"));
  ASSERT_EQ(long_output.task.stage, "paused") << long_output.task.detail;
  std::string cut = R"(["sh","-c","seq 1 600 >&2; exit 1"] → 1)";
  for (int i = 1; i <= 517; ++i) cut += "\n" + std::to_string(i);
  EXPECT_EQ(feedbacks().back(), cut);
  EXPECT_EQ(core::char_count(cut), 1999u);
  (void)desktop.take_notifications();
}

TEST_F(DeliveryFailures, StopsOnDifferentFailuresOrByTheQuitProposeNothing) {
  // Each paused on a command of its own, under the same lead lines.
  for (const auto& [n, output] :
       std::vector<std::pair<int, std::string>>{{1, "缺少边界测试"}, {2, "缺少空输入检查"}, {3, "缺少错误处理"}}) {
    const delivery::Record done = run_failing(n, output);
    ASSERT_EQ(done.task.stage, "paused") << done.task.detail;
  }
  EXPECT_EQ(evolution_analyze(*state, repo.string()), 0);

  // Three runs cut by the quit teach nothing either.
  for (int n = 4; n <= 6; ++n) {
    const delivery::Record done = run_cut_by_quit(n);
    ASSERT_EQ(done.task.stage, "interrupted") << done.task.detail;
    EXPECT_EQ(done.task.detail, "用户取消了运行");
  }
  const auto stored = feedbacks();
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(stored.begin() + 3, stored.end()), std::vector<std::string>(3, ""));
  EXPECT_EQ(evolution_analyze(*state, repo.string()), 0);
  (void)desktop.take_notifications();
}

// The feedback a stopped delivery stores, over the details its stops leave.
TEST(DeliveryFeedback, IsTheFailuresOwnTextWithoutTheRunsLeadLines) {
  // The text a stop by the breaker (or, with `limit`, by the limit) leaves for `request`.
  auto stop = [](const std::string& request, bool limit) {
    delivery::Record record;
    if (limit) {
      record.repairs = 2;
    } else {
      record.last_failure_fingerprint = delivery::failure_fingerprint(request);
    }
    return delivery::plan_repair(record, request).error();
  };
  const std::string check = "[\"sh\",\"-c\",\"exit 1\"] → 1\n缺少边界测试\n";
  using engineering::Finding;
  using engineering::Severity;
  const std::vector<Finding> findings = {
      {Severity::Blocking, "缺少空输入检查", "空列表时越界", "src/b.txt", 3, "if (n = 0)"},
      {Severity::Advisory, "命名可以更清楚", "", "src/b.txt", 1, "int n;"},
      {Severity::Blocking, "返回值\n未处理", "", "src/b.txt", 7, "read(fd);"},
      {Severity::Blocking, "n = 0 时越界", "", "src/b.txt", 3, "if (n = 0)"},
  };
  std::string at_limit;
  for (int i = 0; i < 2000; ++i) at_limit += "缺";
  const std::string long_line = at_limit + "缺";
  struct Case {
    std::string name, stage, detail, feedback;
  };
  const std::vector<Case> cases = {
      {"breaker and failed command", "paused", stop(delivery::acceptance_failed_request(check), false),
       "[\"sh\",\"-c\",\"exit 1\"] → 1\n缺少边界测试"},
      {"limit and failed command", "paused", stop(delivery::acceptance_failed_request(check), true),
       "[\"sh\",\"-c\",\"exit 1\"] → 1\n缺少边界测试"},
      {"limit and report gaps", "paused", stop(delivery::report_gaps_request({"写入 b", "补充测试"}), true),
       "- 写入 b\n- 补充测试"},
      // The titles pass the guard where the findings' JSON, with its "=", would
      // not; a title that looks sensitive is left out.
      {"breaker and blocking findings", "paused", stop(delivery::blocking_findings_request(findings), false),
       "缺少空输入检查\n返回值 未处理"},
      {"both models failed", "paused", "主模型与备用模型均未完成：\nCodex 模型名称无效\nCodex 退出码 1",
       "Codex 模型名称无效\nCodex 退出码 1"},
      {"a failure of its own", "paused", "实现未产生文件改动，请检查目标或实现报告",
       "实现未产生文件改动，请检查目标或实现报告"},
      // Line by line: a line that looks sensitive is left out, unless it is
      // the first, which leaves nothing.
      {"output lines the guard replaces", "paused",
       stop(delivery::acceptance_failed_request(check + "expected: a=1\nat f (/home/dev/b.js:3:8)\n完毕\n"), false),
       "[\"sh\",\"-c\",\"exit 1\"] → 1\n缺少边界测试\n完毕"},
      // A label left out takes its value on the next line with it.
      {"a label with its value below", "paused",
       stop(delivery::acceptance_failed_request(check + "config:\n  password:\n    s3cr3t-value\n完毕\n"), false),
       "[\"sh\",\"-c\",\"exit 1\"] → 1\n缺少边界测试\nconfig:\n完毕"},
      {"a first line the guard replaces", "paused", stop(delivery::acceptance_failed_request("token 无效"), false), ""},
      {"a command line the guard replaces", "paused",
       stop(delivery::acceptance_failed_request("[\"npm\",\"test\",\"--reporter=dot\"] → 1\n缺少边界测试\n"), false),
       ""},
      {"a first line over the limit", "paused", long_line + "\n缺少边界测试", ""},
      {"a later line over the limit ends the text", "paused", "缺少边界测试\n补充空输入\n" + long_line + "\n完毕",
       "缺少边界测试\n补充空输入"},
      {"the first line at the limit", "paused", at_limit + "\nx", at_limit},
      {"an interrupted run", "interrupted", "用户取消了运行", ""},
      {"a canceled run", "canceled", "用户取消了运行", ""},
  };
  for (const auto& c : cases) {
    delivery::Task task;
    task.stage = c.stage;
    task.detail = c.detail;
    EXPECT_EQ(delivery::episode_feedback(task), c.feedback) << c.name << "\n" << c.detail;
  }
}

}  // namespace
}  // namespace kovra::evolution

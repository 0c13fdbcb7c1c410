// Real deliveries that stop on the same failure teach a rule: each stopped
// run leaves its guarded failure text as the episode's feedback, and three
// of them with one text make a failure proposal. A failure text the guard
// replaces is stored empty and clusters with nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "delivery/codex_project.hpp"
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

class DeliveryFailures : public delivery::test_support::CodexProject {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CodexProject::SetUp());
    app::Config config;
    config.projects = {{repo.string(), "proj", std::nullopt, false}};
    state = &app.manage(std::make_unique<app::AppState>(std::move(config)));
    app.set_desktop(&desktop);
    app.set_event_sink([](std::string) { return Status{}; });
    const json report = {
        {"summary", "写了 b"},
        {"acceptance", json::array({{{"item", "写入 b"}, {"status", "done"}, {"evidence", "src/b.txt"}}})},
        {"out_of_scope", json::array()},
        {"notes", json::array()}};
    install_codex_rules({{"path", "src/b.txt"}, {"content", "two\n"}}, report,
                        {{"summary", "无问题"}, {"findings", json::array()}}, json::object());
    context.settings.app = &app;
    context.implementer = {60s, 10ms};
    context.checks.poll = 10ms;
    context.checks.review_poll = 10ms;
  }

  // A delivery whose acceptance command prints `output` and fails, with no
  // repair left: it stops paused on that failure.
  delivery::Record run_failing(int n, const std::string& output) {
    delivery::Record r = codex_record(std::string(30, 'a') + (n < 10 ? "0" : "") + std::to_string(n));
    r.task.stage = "queued";
    r.task.detail = "等待后台执行";
    r.repairs = 2;
    r.request.commands = {{"sh", "-c", "echo " + output + "; exit 1"}};
    insert(r);
    auto flag = delivery::claim_running(service, r.task.id).value();
    delivery::run_and_finish(app, service, r, flag, context);
    auto done = delivery::load_task(r.task.id);
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return done ? *done : delivery::Record{};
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
  std::vector<std::string> details;
  for (int n = 1; n <= 3; ++n) {
    const delivery::Record done = run_failing(n, "缺少边界测试");
    ASSERT_EQ(done.task.stage, "paused") << done.task.detail;
    details.push_back(done.task.detail);
  }
  // The same failure each time, stored as the guard passed it.
  ASSERT_EQ(details[0], details[1]);
  ASSERT_EQ(details[0], details[2]);
  const auto guarded = review::check_sensitive_text(details[0]);
  ASSERT_TRUE(guarded && *guarded != review::kRedacted) << details[0];
  EXPECT_EQ(feedbacks(), std::vector<std::string>(3, *guarded));

  // A failure whose text the guard replaces is kept out of every cluster.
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
  EXPECT_EQ(stmt.column_text(1).value(), derive_cluster_key(details[0]));
  EXPECT_FALSE(stmt.column_text(1).value().empty());
  EXPECT_EQ(stmt.column_int64(2).value(), 3);
  EXPECT_EQ(stmt.column_text(3).value(), kLearnedRules);
  EXPECT_EQ(stmt.step().value(), core::sqlite::Statement::Step::done);
  (void)desktop.take_notifications();
}

}  // namespace
}  // namespace kovra::evolution

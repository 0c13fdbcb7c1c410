// Task groups run for real: a project repository with a fake Codex that
// writes a file named after its worktree (so every node changes its own
// file), the application with its delivery state, and helpers that store a
// group as its start stores it and watch its nodes.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "delivery/codex_project.hpp"
#include "delivery/group_nodes.hpp"
#include "delivery/service.hpp"
#include "delivery/start.hpp"
#include "delivery/store.hpp"
#include "git/runner.hpp"
#include "lib/delivery_commands.hpp"
#include "lib/dispatcher.hpp"
#include "shell/command_harness.hpp"
#include "shell/fake_desktop.hpp"

namespace kovra::delivery::groups::test_support {

using delivery::test_support::eventually;
using nlohmann::json;

class GroupRuns : public delivery::test_support::CodexProject {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CodexProject::SetUp());
    app::Config config;
    config.projects = {{repo.string(), "proj", std::nullopt, false}};
    app.manage(std::make_unique<app::AppState>(std::move(config)));
    deliveries = &app.manage(std::make_unique<Delivery>());
    app.set_desktop(&desktop);
    app.set_event_sink([this](std::string message) {
      std::lock_guard lock(events_mu);
      events.push_back(json::parse(message));
      return Status{};
    });
    app::register_delivery_commands(table);
    install_codex();
  }
  void TearDown() override {
    mark_quitting(*deliveries);
    EXPECT_TRUE(eventually([&] { return running_count(*deliveries) == 0; }));
  }

  // Codex that writes src/{worktree name}.txt and its report when it
  // implements, and a review without findings.
  void install_codex(json implement_extra = json::object()) {
    const json report = {{"summary", "写了文件"},
                         {"acceptance", {{{"item", "写入文件"}, {"status", "done"}, {"evidence", "src/"}}}},
                         {"out_of_scope", json::array()},
                         {"notes", json::array()}};
    const json review = {{"summary", "无问题"}, {"findings", json::array()}};
    install_codex_rules({{"path", "src/{cwd}.txt"}, {"content", "node\n"}}, report, review, implement_extra);
  }

  Request node_request(const std::string& goal, std::vector<std::vector<std::string>> commands) const {
    Request request;
    request.goal = goal;
    request.scope = {"src/"};
    request.commands = std::move(commands);
    request.acceptance = {"写入文件"};
    request.codingEngine = "codex";
    request.reviewEngine = "codex";
    return request;
  }

  struct Node {
    std::vector<std::uint64_t> dependencies;
    std::vector<std::vector<std::string>> commands = {{"true"}};
  };

  // Stores a group and the first attempt of every node in one transaction,
  // as the group start does; with integration commands, an integration node
  // after the work nodes that needs all of them. The node task ids in order.
  std::vector<std::string> store_group(const std::string& id, const std::vector<Node>& nodes,
                                       std::vector<std::vector<std::string>> integration = {},
                                       const std::string& mode = "running") {
    auto db = delivery_store_open().value();
    EXPECT_TRUE(db.exec("BEGIN IMMEDIATE"));
    auto row = db.prepare("INSERT INTO delivery_groups(id,project,source,goal,base,mode) VALUES(?,?,?,?,?,?)").value();
    const std::string folder = (project.empty() ? repo : project).string();
    const std::string goal = "任务组 " + id;
    for (int i = 1; const std::string* v : std::initializer_list<const std::string*>{&id, &folder, &folder, &goal,
                                                                                     &base, &mode})
      EXPECT_TRUE(row.bind(i++, std::string_view(*v)));
    EXPECT_TRUE(row.step());
    std::vector<std::string> ids;
    auto add = [&](std::uint64_t position, Request request, Step step) {
      Record record = new_task(new_id(), folder, folder, base, request, false);
      record.dag = std::move(step);
      ids.push_back(record.task.id);
      auto inserted = insert_node(db, id, position, 1, record);
      EXPECT_TRUE(inserted) << inserted.error();
    };
    for (std::uint64_t p = 0; p < nodes.size(); ++p)
      add(p, node_request(fmt::format("节点 {}", p + 1), nodes[p].commands), Step{nodes[p].dependencies, false});
    if (!integration.empty()) {
      Request request = node_request("集成验收", std::move(integration));
      request.acceptance = {"组合工作树通过全部已确认命令"};
      request.codingEngine.reset();
      request.reviewEngine.reset();
      std::vector<std::uint64_t> all;
      for (std::uint64_t p = 0; p < nodes.size(); ++p) all.push_back(p);
      add(nodes.size(), request, Step{all, true});
    }
    EXPECT_TRUE(db.exec("COMMIT"));
    return ids;
  }

  Record stored(const std::string& id) {
    auto r = load_task(id);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Record{};
  }
  std::string stage_of(const std::string& id) { return stored(id).task.stage; }
  std::optional<std::string> notice_of(const std::string& group) {
    auto db = delivery_store_open().value();
    auto stmt = db.prepare("SELECT notice FROM delivery_groups WHERE id=?").value();
    EXPECT_TRUE(stmt.bind(1, std::string_view(group)));
    EXPECT_TRUE(stmt.step());
    if (stmt.column_is_null(0)) return std::nullopt;
    return stmt.column_text(0).value();
  }
  // The notice once the group's notice event was sent: the finish of a run
  // notices after its running entry is gone.
  std::optional<std::string> wait_notice(const std::string& group, std::size_t events = 1) {
    EXPECT_TRUE(eventually([&] { return events_with_id("group:" + group).size() >= events; })) << group;
    return notice_of(group);
  }
  std::string stored_mode(const std::string& group) {
    auto db = delivery_store_open().value();
    auto stmt = db.prepare("SELECT mode FROM delivery_groups WHERE id=?").value();
    EXPECT_TRUE(stmt.bind(1, std::string_view(group)));
    EXPECT_TRUE(stmt.step());
    return stmt.column_text(0).value();
  }
  // Current attempts of group nodes in an active stage, over all groups.
  static int active_nodes() {
    auto db = delivery_store_open().value();
    auto stmt = db.prepare(
                      "SELECT COUNT(*) FROM current_delivery_nodes WHERE stage IN "
                      "('queued','coding','reviewing','verifying','committing')")
                    .value();
    EXPECT_TRUE(stmt.step());
    return static_cast<int>(stmt.column_int64(0).value());
  }
  bool settled(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      const std::string stage = stage_of(id);
      if (stage == "waiting" || is_active_stage(stage)) return false;
    }
    return running_count(*deliveries) == 0;
  }
  std::string stages(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
      const Record r = stored(id);
      out += fmt::format("[{} {}] ", r.task.stage, r.task.detail);
    }
    return out;
  }
  std::string call(const std::string& name, const json& args) {
    return test::answer_text(test::call_command(app, table, name, args.dump()));
  }
  std::vector<json> events_with_id(const std::string& prefix) {
    std::lock_guard lock(events_mu);
    std::vector<json> out;
    for (const auto& e : events)
      if (e["event"] == "delivery-changed" && e["payload"]["id"].get<std::string>().starts_with(prefix))
        out.push_back(e["payload"]);
    return out;
  }
  std::vector<std::string> notifications() { return desktop.take_notifications(); }
  // At least `n` notifications (the notice's comes just after its event).
  std::vector<std::string> wait_notifications(std::size_t n) {
    std::vector<std::string> shown;
    EXPECT_TRUE(eventually([&] {
      for (auto& text : notifications()) shown.push_back(std::move(text));
      return shown.size() >= n;
    }));
    return shown;
  }
  std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    auto out = git::run_git_in(folder, args);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    std::string text = out ? *out : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // The project store_group stores groups for; the repository when empty.
  std::filesystem::path project;
  test::FakeDesktop desktop;
  std::mutex events_mu;
  std::vector<json> events;
  // Managed by the application, whose runs end before its states go.
  app::App app;
  Delivery* deliveries = nullptr;
  app::CommandTable table;
};

}  // namespace kovra::delivery::groups::test_support

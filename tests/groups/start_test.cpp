/*
 * Drives the group preview and start commands through the app, then checks their replies and the
 * rows left in the store. A preview answers with a token, which the start takes back together with
 * the user's confirmations and turns into the id of the stored group. The fixture swaps the
 * dispatcher for a counter, so no node runs and the count tells whether a start got as far as
 * dispatching. Two tests reach into the preview store itself and shift its times, so that expiry
 * needs no waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/group_nodes.hpp"
#include "delivery/group_preview.hpp"
#include "delivery/start.hpp"
#include "group_app.hpp"

namespace kovra::delivery::groups {
namespace {

namespace fs = std::filesystem;
using json::Json;

class GroupStart : public test_support::GroupApp {
 protected:
  void SetUp() override {
    GroupApp::SetUp();
    install_dispatch_next([this](app::App&) -> Status {
      ++dispatches;
      return {};
    });
  }
  void TearDown() override {
    // The installed lambda captures this fixture, so it has to be removed before the fixture is
    // destroyed.
    install_dispatch_next(nullptr);
    GroupApp::TearDown();
  }
  // Project and source are the same folder here. Tests add optional keys such as dependencies or
  // draftBase to the returned object.
  Json plan(const std::vector<Request>& requests) {
    return {{"projectPath", source.string()}, {"sourcePath", source.string()}, {"goal", "组目标"},
            {"requests", requests_json(requests)}};
  }
  std::string preview(const Json& args) { return call("delivery_group_preview", args); }
  // The defaults give both confirmations and acknowledge no flag, which is enough for a plan that
  // raises none.
  std::string start(const std::string& token, Json acks = Json::array(), bool independent = true,
                    bool baseline = true) {
    return call("delivery_group_start",
                {{"token", token}, {"ackFlags", acks}, {"independent", independent}, {"baseline", baseline}});
  }
  // Returns the first column of each row as text, so a check of several columns joins them in the
  // SQL.
  std::vector<std::string> column(const std::string& sql) {
    auto db = delivery_store_open().value();
    auto stmt = db.prepare(sql).value();
    std::vector<std::string> out;
    while (stmt.step().value() == core::sqlite::Statement::Step::row) out.push_back(stmt.column_text(0).value());
    return out;
  }
  // An answer without the prefix fails the test here and yields an empty string, so the caller's
  // comparison fails too.
  std::string error(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("error ")) << answer;
    return answer.starts_with("error ") ? answer.substr(6) : "";
  }

  int dispatches = 0;
  const std::vector<Request> three = {req("一", {"src/"}), req("二", {"docs/"}), req("三", {"lib/"})};
};

TEST_F(GroupStart, StartWritesTheGroupAndWaitingNodesOnce) {
  Json args = plan(three);
  // Entry i lists the positions that request i waits for: the first waits for none, the second for
  // 0, the third for 0 and 1.
  args["dependencies"] = {Json::array(), {0}, {0, 1}};
  args["integrationCommands"] = Json::array({Json::array({"git", "diff"})});
  const Json reply = ok(preview(args));
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  // The order of the keys is compared too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "base", "excluded", "flags"}));
  EXPECT_EQ(reply["base"], base);
  const std::string token = reply["token"];
  // A preview writes no task row; the rows come with the start.
  EXPECT_EQ(row_count(), 0);

  EXPECT_EQ(ok(start(token)), token);
  EXPECT_EQ(dispatches, 1);
  // `notice IS NULL` yields 1 in SQLite, so the final 1 in the expected text means that no notice
  // is recorded yet.
  EXPECT_EQ(column("SELECT id||' '||project||' '||source||' '||base||' '||mode||' '||(notice IS NULL) FROM delivery_groups"),
            std::vector<std::string>{token + " " + source.string() + " " + source.string() + " " + base + " running 1"});
  // A key is the group id, the node's position and its attempt. Three requests take positions 0 to
  // 2; position 3 is the integration node that the start adds.
  EXPECT_EQ(column("SELECT request_key FROM tasks ORDER BY rowid"),
            (std::vector<std::string>{"group:" + token + ":0:1", "group:" + token + ":1:1", "group:" + token + ":2:1",
                                      "group:" + token + ":3:1"}));
  auto db = delivery_store_open().value();
  auto group = load_group(db, token);
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(group->goal, "组目标");
  ASSERT_EQ(group->nodes.size(), 4u);
  // The integration node at position 3 depends on all three requests, though the plan never listed
  // it.
  const std::vector<std::vector<std::uint64_t>> deps = {{}, {0}, {0, 1}, {0, 1, 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(group->nodes[i].dependencies, deps[i]) << i;
    EXPECT_EQ(group->nodes[i].integration, i == 3) << i;
    ASSERT_EQ(group->nodes[i].attempts.size(), 1u);
    const Task& task = group->nodes[i].attempts[0];
    EXPECT_EQ(task.stage, "waiting");
    EXPECT_EQ(task.detail, "等待任务组派发");
    EXPECT_EQ(task.base, base);
    EXPECT_EQ(task.projectPath, source.string());
    EXPECT_TRUE(is_task_id(task.id)) << task.id;
    auto record = load_node_record(db, task.id).value();
    EXPECT_EQ(record.group_id, token);
    EXPECT_EQ(record.source, source.string());
    // Nodes of a group with dependencies carry a step record, whose commits stay empty until the
    // node is run.
    ASSERT_TRUE(record.dag);
    EXPECT_TRUE(record.dag->input.empty() && record.dag->output.empty() && record.dag->verified.empty());
  }
  EXPECT_EQ(group->nodes[1].request, three[1]);
  EXPECT_EQ(group->nodes[3].request.goal, "集成验收");

  // Again with the same token: the same id, nothing new, the dispatch again.
  EXPECT_EQ(ok(start(token)), token);
  EXPECT_EQ(row_count(), 4);
  // The repeated start still calls the dispatcher, which takes the count from 1 to 2 while the
  // rows stay at 4.
  EXPECT_EQ(dispatches, 2);
}

TEST_F(GroupStart, IndependentNodesHaveNoSteps) {
  const std::string token = ok(preview(plan({req("一", {"src/"}), req("二", {"docs/"})})))["token"];
  ASSERT_EQ(ok(start(token)), token);
  auto db = delivery_store_open().value();
  auto group = load_group(db, token).value();
  // The plan names neither dependencies nor integration commands, so there is no third node for
  // integration.
  ASSERT_EQ(group.nodes.size(), 2u);
  for (const auto& node : group.nodes) {
    EXPECT_FALSE(load_node_record(db, node.attempts[0].id).value().dag);
    EXPECT_FALSE(node.integration);
  }
}

TEST_F(GroupStart, RefusedStartsKeepThePreview) {
  // Each request raises one flag: the first through its command, the second through package.json
  // in its scope.
  std::vector<Request> flagged = {req("一", {"src/"}, {{"bash", "t.sh"}}), req("二", {"docs/", "package.json"})};
  const Json reply = ok(preview(plan(flagged)));
  const std::string token = reply["token"];
  ASSERT_EQ(reply["flags"].size(), 2u);
  const std::string first = reply["flags"][0]["code"], second = reply["flags"][1]["code"];
  // A flag's code starts with the request's number counted from one, then the kind of flag.
  EXPECT_TRUE(first.starts_with("1:command:")) << first;
  EXPECT_TRUE(second.starts_with("2:scope:")) << second;

  struct Case {
    std::string name;
    Json acks;
    bool independent, baseline;
    std::string error;
  };
  // The first two cases acknowledge both flags and the last two give both confirmations, so each
  // refusal has a single cause.
  for (const auto& c : std::vector<Case>{
           {"baseline unconfirmed", {first, second}, true, false, "请确认任务依赖关系及来源基线"},
           {"dependencies unconfirmed", {first, second}, false, true, "请确认任务依赖关系及来源基线"},
           {"no acknowledgement", Json::array(), true, true, "请逐项确认所有危险项"},
           {"one missing", {first}, true, true, "请逐项确认所有危险项"},
       }) {
    EXPECT_EQ(error(start(token, c.acks, c.independent, c.baseline)), c.error) << c.name;
  }
  // Acknowledgements count only from the main window.
  EXPECT_EQ(error(test::answer_text(test::call_command(
                app, table, "delivery_group_start",
                Json{{"token", token}, {"ackFlags", {first, second}}, {"independent", true}, {"baseline", true}}.dump(),
                "preview"))),
            "请逐项确认所有危险项");
  EXPECT_EQ(row_count(), 0);
  // The refused starts neither wrote nor dispatched, and they left the preview in place: the same
  // token is accepted next.
  EXPECT_EQ(dispatches, 0);
  // Extra codes are allowed.
  EXPECT_EQ(ok(start(token, {"other", second, first})), token);
  EXPECT_EQ(row_count(), 2);
  // Started previews are gone; a group with that id answers again.
  EXPECT_EQ(error(start("0123456789abcdef0123456789abcdef")), "预览已失效，请重新核对");
}

TEST_F(GroupStart, ChangesBetweenPreviewAndStartRefuseTheStart) {
  const std::vector<Request> requests = {req("一", {"src/"}), req("二", {"docs/"})};
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string error;
  };
  // A file outside every scope only makes the preview differ from the current state, as a new
  // commit does. One inside docs/ hits the scope check, which names task 2 because docs/ belongs
  // to the second request.
  const std::vector<Case> cases = {
      {"untracked outside", [&] { test::write_file(source / "notes.txt", "n\n"); },
       "基线、未纳入的文件或危险项有变，请重新预览"},
      {"untracked inside", [&] { test::write_file(source / "docs/new.txt", "n\n"); },
       "任务 2 范围内有未跟踪内容：docs/new.txt。新工作树只包含 HEAD，请先核对来源基线。"},
      {"new commit", [&] {
         test::write_file(source / "lib/c.txt", "changed\n");
         commit_all(source, "moved");
       },
       "基线、未纳入的文件或危险项有变，请重新预览"},
  };
  for (const auto& c : cases) {
    // Each case takes a preview of its own, so the change falls between that preview and its
    // start.
    const std::string token = ok(preview(plan(requests)))["token"];
    c.change();
    EXPECT_EQ(error(start(token)), c.error) << c.name;
    // Undo, so that the next case starts clean.
    fs::remove(source / "notes.txt");
    // Removing a file that does not exist is no error, so both removals can run after each case.
    // The commit is not undone; it is the last case.
    fs::remove(source / "docs/new.txt");
  }
  EXPECT_EQ(row_count(), 0);
}

TEST_F(GroupStart, DraftBaseMustStillBeTheHead) {
  Json args = plan({req("一", {"src/"}), req("二", {"docs/"})});
  // While the draft's commit is still the head the preview passes; the same arguments are refused
  // after the next commit.
  args["draftBase"] = base;
  ok(preview(args));
  test::write_file(source / "lib/c.txt", "changed\n");
  commit_all(source, "moved");
  EXPECT_EQ(error(preview(args)), "AI 拆解后的来源提交已变化，请重新拆解或手动核对新基线");
  // Without a draft base there is nothing to compare, and the preview takes the current head.
  args.erase("draftBase");
  EXPECT_EQ(ok(preview(args))["base"], head(source));
}

TEST_F(GroupStart, PreviewChecksTheProjectAndArguments) {
  fs::create_directories(tmp / "unregistered");
  Json args = plan({req("一", {"src/"}), req("二", {"docs/"})});
  // This folder exists but is not a registered project, so the refusal comes from the project list
  // and not from the disk.
  args["projectPath"] = (tmp / "unregistered").string();
  EXPECT_EQ(error(preview(args)), "项目已移除，请重新核对");
  args["projectPath"] = (tmp / "missing").string();
  EXPECT_FALSE(preview(args).starts_with("ok "));
  args = plan({req("一", {"src/"})});
  EXPECT_EQ(error(preview(args)), "请填写任务组目标，并设置 2 至 8 个任务");
  args = plan({req("一", {"src/"}), req("二", {"docs/"})});
  // Stored dependencies are unsigned positions, so a negative one has to be refused rather than
  // wrap to a huge index.
  args["dependencies"] = {Json::array(), {-1}};
  EXPECT_FALSE(preview(args).starts_with("ok "));
  EXPECT_EQ(deliveries->previews.entries.size(), 0u);
}

TEST_F(GroupStart, AFailedInsertLeavesNothing) {
  const std::string token = ok(preview(plan(three)))["token"];
  // A row already holding the third node's key.
  Record taken = new_task(new_id(), source.string(), source.string(), base, three[0], false);
  // The planted key collides with the third node's, so whatever the start wrote before it must be
  // rolled back. The one row left afterwards is this planted one.
  test_support::insert_task(taken, "group:" + token + ":2:1");
  EXPECT_FALSE(start(token).starts_with("ok "));
  EXPECT_EQ(row_count(), 1);
  EXPECT_TRUE(column("SELECT id FROM delivery_groups").empty());
  EXPECT_TRUE(column("SELECT task FROM delivery_nodes").empty());
  EXPECT_EQ(dispatches, 0);
}

TEST_F(GroupStart, PreviewsExpireAndTheOldestIsEvicted) {
  const auto now = std::chrono::steady_clock::now();
  PreviewStore store;
  auto entry = [](std::string token) {
    PreviewEntry e;
    e.preview.token = std::move(token);
    return e;
  };
  // Entries t0 to t31 are made one second apart and fill the store to its limit of 32, so the next
  // one pushes out t0.
  for (int i = 0; i < 32; ++i) store_preview(store, entry("t" + std::to_string(i)), now + std::chrono::seconds(i));
  EXPECT_EQ(store.entries.size(), 32u);
  store_preview(store, entry("t32"), now + std::chrono::seconds(40));
  EXPECT_EQ(store.entries.size(), 32u);
  EXPECT_FALSE(find_preview(store, "t0"));
  EXPECT_TRUE(find_preview(store, "t1"));
  // 900 seconds after t1 was made, it and every entry as old go.
  store_preview(store, entry("late"), now + std::chrono::seconds(901));
  // At 901 seconds t1, made at second 1, is exactly 900 seconds old and goes, while t2 is 899 and
  // stays.
  EXPECT_FALSE(find_preview(store, "t1"));
  EXPECT_TRUE(find_preview(store, "t2"));
  EXPECT_TRUE(take_preview(store, "late"));
  // Taking an entry removes it, so a second take finds nothing.
  EXPECT_FALSE(take_preview(store, "late"));

  // The start refuses an entry 900 seconds old, before anything else.
  PreviewEntry old = entry("old");
  old.created = now - std::chrono::seconds(900);
  auto db = delivery_store_open().value();
  auto refused = create_group(db, old, {}, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "预览已过期，请重新核对");
  old.created = now - std::chrono::seconds(899);
  auto younger = create_group(db, old, {}, now);
  // The entry holds no real plan and may be refused for another reason, so only the expiry message
  // is ruled out.
  EXPECT_NE(younger ? "" : younger.error(), "预览已过期，请重新核对");
}

TEST_F(GroupStart, ExpiredPreviewRefusedThroughTheCommand) {
  const std::string token = ok(preview(plan({req("一", {"src/"}), req("二", {"docs/"})})))["token"];
  {
    // The command handlers use the same map, so it is changed only under its lock.
    std::lock_guard lock(deliveries->previews.mu);
    deliveries->previews.entries.at(token).created -= std::chrono::seconds(900);
  }
  EXPECT_EQ(error(start(token)), "预览已过期，请重新核对");
  {
    std::lock_guard lock(deliveries->previews.mu);
    // The refusal kept the entry, or `at` would throw. Its age drops to about 898 seconds, under
    // the limit again provided the test itself takes less than two seconds.
    deliveries->previews.entries.at(token).created += std::chrono::seconds(2);
  }
  EXPECT_EQ(ok(start(token)), token);
}

}  // namespace
}  // namespace kovra::delivery::groups

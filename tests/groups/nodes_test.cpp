/*
 * Exercises the storage and state rules of group nodes against a delivery database. The fixture
 * writes a group row first, then adds attempts through insert_node, and the tests read them back
 * through plain SQL, the current_delivery_nodes view and load_group. Further tests call the mode
 * derivation, the JSON writer, the project check and the dispatch slot directly. A node is
 * identified by its position, and its last attempt decides its state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/delivery_app.hpp"
#include "delivery/group_nodes.hpp"
#include "delivery/start.hpp"

namespace kovra::delivery::groups {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Database;

// Small builders for records, groups and attempts. A group row has to be added before load_group
// can find the group, even if its nodes are already stored.
class GroupNodes : public test_support::DeliveryApp {
 protected:
  Record node_record(const std::string& goal, std::optional<Step> step = std::nullopt) {
    Request request;
    request.goal = goal;
    request.scope = {"src/"};
    request.commands = {{"true"}};
    request.acceptance = {"通过"};
    // Project and source folder are the same here, since these tests do not depend on telling them
    // apart.
    Record record = new_task(new_id(), source.string(), source.string(), base, request, false);
    // Without a step the record keeps an empty dag. Tests that check dependencies pass one
    // explicitly.
    record.dag = std::move(step);
    return record;
  }
  // The ASSERT checks leave only this helper when they fail; the calling test goes on. The group
  // id is bound a second time as the goal, which gives each group a distinct goal without another
  // parameter.
  void add_group(Database& db, const std::string& id, const std::string& mode = "running") {
    auto stmt = db.prepare("INSERT INTO delivery_groups(id,project,source,goal,base,mode) VALUES(?,?,?,?,?,?)").value();
    const std::string folder = source.string();
    for (int i = 1;
         const std::string* v : std::initializer_list<const std::string*>{&id, &folder, &folder, &id, &base, &mode})
      ASSERT_TRUE(stmt.bind(i++, std::string_view(*v)));
    ASSERT_TRUE(stmt.step());
  }
  // Inserts attempts (position, stage) in order; returns the task ids.
  std::vector<std::string> add_attempts(Database& db, const std::string& group,
                                        const std::vector<std::pair<std::uint64_t, std::string>>& attempts) {
    std::vector<std::string> ids;
    std::map<std::uint64_t, std::uint64_t> counts;
    for (const auto& [position, stage] : attempts) {
      Record record = node_record("节点 " + std::to_string(position), Step{{}, false, "", "", ""});
      // A missing map entry starts at 0, so the pre-increment numbers attempts from 1 separately
      // for each position. For positions 0, 1, 1 the attempts are 1, 1 and 2.
      auto inserted = insert_node(db, group, position, ++counts[position], record);
      EXPECT_TRUE(inserted) << inserted.error();
      // insert_node already leaves a record at "waiting", so only other stages need the second
      // write. That write replaces the full data, which is why the group id is set along with the
      // stage.
      if (stage != "waiting") {
        record.group_id = group;
        record.task.stage = stage;
        auto stmt = db.prepare("UPDATE tasks SET data=? WHERE id=?").value();
        const std::string data = serialize_record(record).value();
        EXPECT_TRUE(stmt.bind(1, std::string_view(data)));
        EXPECT_TRUE(stmt.bind(2, std::string_view(record.task.id)));
        EXPECT_TRUE(stmt.step());
      }
      ids.push_back(record.task.id);
    }
    return ids;
  }
};

TEST_F(GroupNodes, InsertedAttemptsWaitAndReadBackInOrder) {
  auto db = delivery_store_open().value();
  add_group(db, "g1");
  Record first = node_record("一");
  Record second = node_record("二", Step{{0}, false, "", "", ""});
  Record retry = node_record("二", Step{{0}, false, "", "", ""});
  ASSERT_TRUE(insert_node(db, "g1", 0, 1, first));
  ASSERT_TRUE(insert_node(db, "g1", 1, 1, second));
  // Node 1 now has two attempts with equal requests and steps. Only the attempt number and task id
  // tell them apart, which the key, the view and the attempt order below rely on.
  ASSERT_TRUE(insert_node(db, "g1", 1, 2, retry));

  // Reading the record back shows what the insert adds to it: the group id, the waiting stage and
  // its detail text, while the dag passes through unchanged.
  auto stored = load_node_record(db, retry.task.id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->group_id, "g1");
  EXPECT_EQ(stored->task.stage, "waiting");
  EXPECT_EQ(stored->task.detail, "等待任务组派发");
  EXPECT_EQ(stored->dag, retry.dag);
  {
    auto stmt = db.prepare("SELECT request_key FROM tasks WHERE id=?").value();
    ASSERT_TRUE(stmt.bind(1, std::string_view(retry.task.id)));
    ASSERT_TRUE(stmt.step());
    // The key is built from group id, position and attempt, here node 1, attempt 2. It is what
    // makes a repeated attempt collide.
    EXPECT_EQ(stmt.column_text(0).value(), "group:g1:1:2");
  }
  {
    // The view sees only the latest attempt of each node.
    auto stmt = db.prepare("SELECT position,task,stage FROM current_delivery_nodes WHERE parent='g1' ORDER BY position")
                    .value();
    std::vector<std::string> rows;
    // Reading stops at the first step that does not yield a row. Exactly two rows must remain from
    // three stored tasks, with the retry standing for node 1.
    while (stmt.step().value() == core::sqlite::Statement::Step::row)
      rows.push_back(std::to_string(stmt.column_int64(0).value()) + ":" + stmt.column_text(1).value() + ":" +
                     stmt.column_text(2).value());
    EXPECT_EQ(rows, (std::vector<std::string>{"0:" + first.task.id + ":waiting", "1:" + retry.task.id + ":waiting"}));
  }

  auto group = load_group(db, "g1");
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(group->mode, "running");
  ASSERT_EQ(group->nodes.size(), 2u);
  EXPECT_TRUE(group->nodes[0].dependencies.empty());
  EXPECT_EQ(group->nodes[1].dependencies, std::vector<std::uint64_t>{0});
  // load_group, unlike the view, keeps the earlier attempts, oldest first.
  ASSERT_EQ(group->nodes[1].attempts.size(), 2u);
  EXPECT_EQ(group->nodes[1].attempts[0].id, second.task.id);
  EXPECT_EQ(group->nodes[1].attempts[1].id, retry.task.id);
  EXPECT_EQ(group->nodes[1].request.goal, "二");
}

TEST_F(GroupNodes, InsertRefusesBadIdsAndRepeatedAttempts) {
  auto db = delivery_store_open().value();
  add_group(db, "g1");
  Record bad = node_record("一");
  // An id with path jumps must be refused with an error that quotes it. The valid insert below
  // reuses position 0, attempt 1, so the refused call must not have taken that key.
  bad.task.id = "../../evil";
  auto refused = insert_node(db, "g1", 0, 1, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "任务编号无效：../../evil");

  Record once = node_record("一");
  ASSERT_TRUE(insert_node(db, "g1", 0, 1, once));
  // The same attempt again (a new task id, the same key) is refused by the store.
  EXPECT_FALSE(insert_node(db, "g1", 0, 1, node_record("一")));
  // Only the accepted attempt is counted; neither refused insert leaves a row.
  EXPECT_EQ(row_count(), 1);
}

TEST_F(GroupNodes, DamagedGroupsAreRefused) {
  auto db = delivery_store_open().value();
  add_group(db, "gap");
  // Positions 0, 0, 2 make three attempts but only two nodes, with position 1 absent. Counting
  // rows alone would not reveal the gap.
  add_attempts(db, "gap", {{0, "waiting"}, {0, "waiting"}, {2, "waiting"}});
  add_group(db, "single");
  add_attempts(db, "single", {{0, "waiting"}});
  struct Case {
    std::string id, error;
  };
  // The "missing" group has no row at all, so the error is the store's own text rather than one
  // about group records.
  for (const auto& c : std::vector<Case>{
           {"gap", "任务组节点记录缺失"}, {"single", "任务组记录不完整"}, {"missing", "Query returned no rows"}}) {
    auto group = load_group(db, c.id);
    ASSERT_FALSE(group) << c.id;
    EXPECT_EQ(group.error(), c.error) << c.id;
  }
}

TEST_F(GroupNodes, ModeIsDerivedFromCurrentAttempts) {
  struct Case {
    std::string stored;
    std::vector<std::string> stages;
    std::string mode;
  };
  // A stored "canceled" wins even when every node is ready, while a stored "paused" gives way to
  // "ready" once all nodes are. In a running group one interrupted, paused or canceled node is
  // enough for "attention". Stage names are compared exactly, so "Ready" does not count as ready
  // and that group stays "running".
  const std::vector<Case> cases = {
      {"running", {"waiting", "queued"}, "running"},      {"running", {"ready", "ready"}, "ready"},
      {"running", {"ready", "integrated"}, "integrated"}, {"running", {"ready", "interrupted"}, "attention"},
      {"running", {"waiting", "paused"}, "attention"},    {"running", {"canceled", "coding"}, "attention"},
      {"canceled", {"ready", "ready"}, "canceled"},       {"paused", {"ready", "ready"}, "ready"},
      {"paused", {"paused", "waiting"}, "paused"},        {"running", {"Ready", "ready"}, "running"},
  };
  for (const auto& c : cases) {
    std::vector<GroupNode> nodes(c.stages.size());
    for (size_t i = 0; i < c.stages.size(); ++i) nodes[i].attempts.push_back(Task{.stage = c.stages[i]});
    EXPECT_EQ(derive_mode(c.stored, nodes), c.mode) << c.stored << " " << ::testing::PrintToString(c.stages);
  }
  // Only the last attempt of a node counts.
  auto db = delivery_store_open().value();
  add_group(db, "retried");
  // If the earlier paused attempt of node 1 counted, the result would be "attention" instead of
  // "ready".
  add_attempts(db, "retried", {{0, "ready"}, {1, "paused"}, {1, "ready"}});
  EXPECT_EQ(load_group(db, "retried").value().mode, "ready");
}

TEST_F(GroupNodes, ViewIsWrittenWithItsKeysInOrder) {
  GroupView view;
  view.id = "g";
  view.goal = "目标";
  view.source = "/src";
  view.base = "abc";
  view.mode = "running";
  GroupNode node;
  node.dependencies = {0, 2};
  node.integration = true;
  node.request.goal = "x";
  view.nodes.push_back(node);
  // The prefix and suffix checks pin the key order around the request while leaving its remaining
  // fields open. The mode is written as "stage" and the source as "sourcePath", and an empty
  // attempt list is still written.
  const std::string text = json::dump_compact(json::write(view).value());
  EXPECT_TRUE(text.starts_with(
      R"({"id":"g","goal":"目标","sourcePath":"/src","base":"abc","stage":"running","nodes":[{"dependencies":[0,2],"integration":true,"request":{"goal":"x")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("attempts":[]}]})")) << text;
}

TEST_F(GroupNodes, RegisteredProjectIsComparedByComponents) {
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(source, tmp / "link");
  struct Case {
    fs::path path;
    bool ok;
  };
  // Extra trailing slashes make no difference, but a subfolder of the project is not the project.
  for (const auto& c : std::vector<Case>{{source, true},
                                         {source.string() + "/", true},
                                         {source.string() + "//", true},
                                         {tmp / "elsewhere", false},
                                         // The given path is not resolved.
                                         {tmp / "link", false},
                                         {source / "src", false}}) {
    auto checked = require_registered_project(app, c.path);
    EXPECT_EQ(checked.has_value(), c.ok) << c.path;
    // The error is read only when the check really failed, since a wrongly accepted path has none
    // and was already reported above.
    if (!c.ok && !checked) {
      EXPECT_EQ(checked.error(), "项目已移除，请重新核对");
    }
  }
}

TEST_F(GroupNodes, DispatchSlotIsCalledWhenInstalled) {
  // With nothing installed the call succeeds, so code that triggers a dispatch needs no handler to
  // be present.
  EXPECT_TRUE(call_dispatch_next(app));
  int calls = 0;
  install_dispatch_next([&](app::App&) -> Status {
    ++calls;
    return fail("派发失败");
  });
  auto result = call_dispatch_next(app);
  // The slot is not tied to the app instance and the handler refers to a local counter, so it is
  // cleared before the ASSERT below can end the test early. Otherwise a later call could reach a
  // counter that no longer exists.
  install_dispatch_next(nullptr);
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "派发失败");
}

}  // namespace
}  // namespace kovra::delivery::groups

/*
 * Stores task groups straight into the delivery database and checks what the delivery_group_list
 * command returns for a project folder. Each test seeds rows through add_group, then calls the
 * command through list and compares the JSON, so writing and reading meet only in the store. The
 * tests cover filtering by project, newest-first order, the derived stage, groups that cannot be
 * loaded, and how the given folder is resolved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/group_nodes.hpp"
#include "delivery/start.hpp"
#include "group_app.hpp"

namespace kovra::delivery::groups {
namespace {

namespace fs = std::filesystem;
using json::Json;

class GroupList : public test_support::GroupApp {
 protected:
  // A group of `stages.size()` nodes, one attempt each unless `retries`
  // adds more to node 0; every attempt takes the stage given.
  std::string add_group(const std::string& project, const std::string& mode, const std::vector<std::string>& stages,
                        int retries = 0) {
    // The checks here are EXPECT rather than ASSERT because a fatal assertion can only be used in
    // a function returning void, and this one returns the id.
    const std::string id = new_id();
    auto db = delivery_store_open().value();
    auto stmt =
        db.prepare("INSERT INTO delivery_groups(id,project,source,goal,base,mode) VALUES(?,?,?,'组目标',?,?)").value();
    const std::string folder = source.string();
    // SQLite parameters count from 1, and the goal is a literal in the SQL, so five values are
    // bound. The source folder stays the fixture's repository even when the project is a made-up
    // path.
    for (int i = 1; const std::string* v : std::initializer_list<const std::string*>{&id, &project, &folder, &base, &mode})
      EXPECT_TRUE(stmt.bind(i++, std::string_view(*v)));
    EXPECT_TRUE(stmt.step());
    for (std::size_t position = 0; position < stages.size(); ++position) {
      const int attempts = position == 0 ? retries + 1 : 1;
      for (int attempt = 1; attempt <= attempts; ++attempt) {
        Record record = new_task(new_id(), project, folder, base, req("任务 " + std::to_string(position), {"src/"}), false);
        // Every node after the first stores the dependencies 0 and 2, even in a two-node group
        // without a node 2. Listing must return them as stored, which the dump of "[0,2]" checks
        // later.
        record.dag = Step{position == 0 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{0, 2}, false, "", "", ""};
        EXPECT_TRUE(insert_node(db, id, position, attempt, record));
        // The update replaces the whole serialized record, so the group id must be set again
        // before the stage is written, or the stored data would lose its link to the group.
        record.group_id = id;
        record.task.stage = stages[position];
        auto update = db.prepare("UPDATE tasks SET data=? WHERE id=?").value();
        const std::string data = serialize_record(record).value();
        EXPECT_TRUE(update.bind(1, std::string_view(data)));
        EXPECT_TRUE(update.bind(2, std::string_view(record.task.id)));
        EXPECT_TRUE(update.step());
      }
    }
    return id;
  }
  std::string list(const fs::path& project) { return call("delivery_group_list", {{"projectPath", project.string()}}); }
  std::vector<std::string> ids(const Json& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g["id"]);
    return out;
  }
};

TEST_F(GroupList, ProjectGroupsNewestFirstWithEveryAttempt) {
  EXPECT_EQ(ok(list(source)), Json::array());
  // With two retries, node 0 gets attempts 1 to 3, all "ready", and node 1 gets one "paused"
  // attempt. That paused node turns the stored "running" into the "attention" expected below.
  const std::string older = add_group(source.string(), "running", {"ready", "paused"}, 2);
  add_group("/elsewhere", "running", {"waiting", "waiting"});
  const std::string canceled = add_group(source.string(), "canceled", {"canceled", "waiting"});
  const Json groups = ok(list(source));
  EXPECT_EQ(ids(groups), (std::vector<std::string>{canceled, older}));
  EXPECT_EQ(groups[0]["stage"], "canceled");
  const Json& group = groups[1];
  EXPECT_EQ(group["stage"], "attention");
  std::vector<std::string> keys;
  for (auto it = group.begin(); it != group.end(); ++it) keys.push_back(it.key());
  // The key order is part of the check, and the derived mode appears under "stage".
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "goal", "sourcePath", "base", "stage", "nodes"}));
  EXPECT_EQ(group["sourcePath"], source.string());
  EXPECT_EQ(group["base"], base);
  ASSERT_EQ(group["nodes"].size(), 2u);
  EXPECT_EQ(group["nodes"][0]["attempts"].size(), 3u);
  EXPECT_EQ(group["nodes"][1]["attempts"].size(), 1u);
  EXPECT_EQ(group["nodes"][1]["dependencies"].dump(), "[0,2]");
  EXPECT_EQ(group["nodes"][1]["integration"], false);
  EXPECT_EQ(group["nodes"][1]["request"]["goal"], "任务 1");
  EXPECT_EQ(group["nodes"][0]["attempts"][2]["stage"], "ready");
}

TEST_F(GroupList, ADamagedGroupIsSkippedAndTheOthersListed) {
  const std::string good = add_group(source.string(), "running", {"waiting", "waiting"});
  // A one-node group is readable row by row but still counts as incomplete, so it tests a
  // different failure from the unparsable task data written below.
  const std::string single = add_group(source.string(), "running", {"waiting"});
  const std::string unreadable = add_group(source.string(), "running", {"waiting", "waiting"});
  {
    auto db = delivery_store_open().value();
    ASSERT_TRUE(db.exec("UPDATE tasks SET data='{' WHERE id=(SELECT task FROM delivery_nodes WHERE parent='" +
                        unreadable + "' AND position=1)"));
  }
  ::testing::internal::CaptureStderr();
  const Json groups = ok(list(source));
  // The captured text is fetched before any check, so capturing has ended by the time an
  // expectation can fail. Each damaged group must be named there by its own id.
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(groups), std::vector<std::string>{good});
  EXPECT_NE(reported.find("任务组 " + single + " 的记录无法读取：任务组记录不完整"), std::string::npos) << reported;
  EXPECT_NE(reported.find("任务组 " + unreadable + " 的记录无法读取："), std::string::npos) << reported;
}

TEST_F(GroupList, ProjectMustBeAFolder) {
  EXPECT_EQ(list(tmp / "missing"), call("auto_delivery_list", {{"projectPath", (tmp / "missing").string()}}));
  EXPECT_TRUE(list(tmp / "missing").starts_with("error "));
  // The canonical path is the one compared.
  fs::create_directory_symlink(source, tmp / "link");
  // The group is stored under the real folder and listed through the link, so it is found only if
  // the command resolves the link before comparing.
  add_group(source.string(), "running", {"waiting", "waiting"});
  EXPECT_EQ(ok(list(tmp / "link")).size(), 1u);
}

}  // namespace
}  // namespace kovra::delivery::groups

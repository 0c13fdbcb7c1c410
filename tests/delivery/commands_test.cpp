// The read-only delivery commands through the dispatcher, over a real
// delivery.sqlite in a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_state.hpp"
#include "delivery/store.hpp"
#include "lib/delivery_commands.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

// Calls the registered commands by name with JSON arguments and checks the text that comes back,
// after writing rows straight into the store the commands read. An answer is "ok " followed by
// JSON, or begins with "error ", so tests cut three characters before parsing. Rows carry no time;
// the order of the inserts stands for their age. The request key matters as well: "group:" plus
// group, position and attempt marks a node of a group, which is not listed as a single task.
// Folder `p` is the registered project and `q` is a stranger to it.
class DeliveryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.attach(app);
    register_delivery_commands(table);
    fs::create_directories(tmp / "p");
    fs::create_directories(tmp / "q");
    // Canonical, because the temporary folder may be reached through a symbolic link and rows are
    // matched by project path.
    project = fs::canonical(tmp / "p").string();
    // Hides the fixture member of the same name, which holds the environment variable.
    Config config;
    config.projects = {{project, "p", std::nullopt, false}};
    app.manage(std::make_unique<AppState>(std::move(config)));
  }

  // Fills the long text fields too, so that the inbox test can see them being left out of its
  // answer.
  delivery::Record record(const std::string& id, const std::string& stage, const std::string& in_project) {
    delivery::Record r;
    r.task.id = id;
    r.task.projectPath = in_project;
    r.task.goal = "目标 " + id;
    r.task.stage = stage;
    r.task.detail = "d";
    r.task.verification = "验收";
    r.task.review = "审核";
    r.task.implementation = "实现";
    r.request.goal = r.task.goal;
    r.source = in_project;
    r.base = "b";
    return r;
  }
  // The text runs as it stands, so callers quote their values themselves. A failed assertion
  // leaves just this helper; the test goes on.
  void sql(const std::string& text) {
    auto db = delivery::delivery_store_open();
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec(text)) << text;
  }
  void insert(const delivery::Record& r, const std::string& key) {
    auto db = delivery::delivery_store_open().value();
    auto stmt = db.prepare("INSERT INTO tasks(id,project,request_key,data) VALUES(?1,?2,?3,?4)").value();
    (void)stmt.bind(1, std::string_view(r.task.id));
    (void)stmt.bind(2, std::string_view(r.task.projectPath));
    (void)stmt.bind(3, std::string_view(key));
    // Held in a named variable so that the view bound next is still valid when the statement runs.
    const std::string data = delivery::serialize_record(r).value();
    (void)stmt.bind(4, std::string_view(data));
    ASSERT_TRUE(stmt.step());
  }
  std::string call(const std::string& name, const std::string& args) {
    return test::answer_text(test::call_command(app, table, name, args));
  }
  // The ids and stages of an answer, "id:stage" joined by spaces.
  static std::string ids_and_stages(const std::string& answer) {
    // An error answer is returned unchanged, so a failing comparison shows its message instead of
    // a parse failure.
    if (!answer.starts_with("ok ")) return answer;
    auto list = json::Json::parse(answer.substr(3));
    std::string out;
    for (const auto& t : list) {
      if (!out.empty()) out += ' ';
      out += t["id"].get<std::string>() + ":" + t["stage"].get<std::string>();
    }
    return out;
  }

  test::TempDir tmp;
  // Stands after `tmp`, whose path it needs, and before `app`, so the variable already points to
  // the temporary folder when the application is built.
  test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  App app;
  CommandTable table;
  test::MainLoop loop;
  std::string project;
};

TEST_F(DeliveryCommands, ListShowsTheProjectsSingleTasksNewestFirst) {
  // The folder is passed with a trailing slash and without being made canonical, yet it must find
  // the rows stored under the canonical path.
  const std::string args = R"({"projectPath":")" + (tmp / "p").string() + "/\"}";
  EXPECT_EQ(call("auto_delivery_list", args), "ok []");
  insert(record("a", "ready", project), "k1");
  insert(record("b", "coding", project), "group:g:0:0");
  insert(record("c", "paused", (tmp / "q").string()), "k3");
  insert(record("d", "canceled", project), "k4");
  // "b" is missing because of its group key and "c" because it belongs to the other folder. A
  // canceled task is still listed.
  EXPECT_EQ(ids_and_stages(call("auto_delivery_list", args)), "d:canceled a:ready");
  // One unreadable row does not hide the others.
  sql("INSERT INTO tasks VALUES('e','" + project + "','k5','{\"task\":1}')");
  // The new row is valid JSON, but its `task` is a number and not an object, so it cannot be read
  // as a record and is skipped.
  EXPECT_EQ(ids_and_stages(call("auto_delivery_list", args)), "d:canceled a:ready");
  // A folder that does not exist is an error, unlike an existing project without tasks, which
  // gives an empty list.
  EXPECT_TRUE(call("auto_delivery_list", R"({"projectPath":"/no/such/folder"})").starts_with("error "));
  EXPECT_TRUE(call("auto_delivery_list", "{}").starts_with("error invalid args `projectPath`"));
}

TEST_F(DeliveryCommands, FlagsOfScopeAndCommands) {
  const std::string answer = call("delivery_flags", R"({"scope":["src/","./"],"commands":[["npm","test"],["bash","x"]]})");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  auto flags = json::Json::parse(answer.substr(3));
  ASSERT_EQ(flags.size(), 2u);
  // The index counts from zero, so 1 is `["bash","x"]`; `npm test` and `src/` raise no flag. Flags
  // on commands come before those on the scope.
  EXPECT_TRUE(flags[0]["code"].get<std::string>().starts_with("command:1:"));
  EXPECT_EQ(flags[1]["message"], "允许改动范围覆盖整个项目：./");
  EXPECT_EQ(call("delivery_flags", R"({"scope":["a/"],"commands":[]})"), "ok []");
  // A command has to be a list of arguments; a single string is rejected and not split.
  EXPECT_TRUE(call("delivery_flags", R"({"scope":[],"commands":["npm test"]})")
                  .starts_with("error invalid args `commands` for command `delivery_flags`"));
  EXPECT_TRUE(call("delivery_flags", R"({"commands":[]})").starts_with("error invalid args `scope`"));
}

TEST_F(DeliveryCommands, InboxListsTasksThenGroupsOfRegisteredProjects) {
  insert(record("a", "interrupted", project), "k1");
  auto scheduled = record("s", "ready", project);
  // The scheduled task gets both the flag and a "scheduler:" key, and it must not appear in the
  // inbox.
  scheduled.task.scheduled = true;
  insert(scheduled, "scheduler:s");
  insert(record("x", "canceled", project), "k2");
  // Registered under another spelling of the same folder.
  std::string upper = project;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper case plus a trailing slash still counts as the registered project, while "o" in the
  // other folder does not.
  insert(record("b", "paused", upper + "/"), "k3");
  insert(record("o", "ready", (tmp / "q").string()), "k4");

  struct Group {
    std::string id, mode;
    std::vector<std::string> stages;
  };
  // Two nodes per group, given as the stages by position. Without an entry in the answer's order
  // they are easy to misread: groups come back newest first, so g7 leads and g1 ends the list.
  const std::vector<Group> groups = {
      {"g1", "running", {"ready", "ready"}},        {"g2", "running", {"ready", "integrated"}},
      {"g3", "running", {"waiting", "ready"}},     {"g4", "paused", {"coding", "waiting"}},
      {"g5", "canceled", {"ready", "ready"}},       {"g6", "running", {"waiting", "waiting"}},
      {"g7", "running", {"queued", "waiting"}},
  };
  int n = 0;
  for (const auto& g : groups) {
    sql("INSERT INTO delivery_groups VALUES('" + g.id + "','" + project + "','s','目标','b','" + g.mode + "',NULL)");
    for (size_t pos = 0; pos < g.stages.size(); ++pos) {
      const std::string id = "n" + std::to_string(n++);
      // A node takes two rows that must agree: the task, whose key holds group, position and
      // attempt 0, and the link in `delivery_nodes`. The counter gives n0 to n13, clear of the n98
      // and n99 used below.
      insert(record(id, g.stages[pos], project), "group:" + g.id + ":" + std::to_string(pos) + ":0");
      sql("INSERT INTO delivery_nodes VALUES('" + g.id + "'," + std::to_string(pos) + ",0,'" + id + "')");
    }
  }
  // A newer attempt replaces the older one in the summary.
  insert(record("n99", "paused", project), "group:g3:1:1");
  // Position 1 of g3 now has attempts 0 (ready) and 1 (paused). With the newer one the stages are
  // waiting and paused, which makes the group "attention".
  sql("INSERT INTO delivery_nodes VALUES('g3',1,1,'n99')");
  // Its project is not registered, so g8 stays out of the answer although its node is ready.
  sql("INSERT INTO delivery_groups VALUES('g8','/gone','s','目标','b','running',NULL)");
  insert(record("n98", "ready", "/gone"), "group:g8:0:0");
  sql("INSERT INTO delivery_nodes VALUES('g8',0,0,'n98')");

  const std::string answer = call("inbox_tasks", "{}");
  EXPECT_EQ(ids_and_stages(answer),
            "b:paused a:interrupted group:g7:running group:g6:running group:g5:canceled group:g4:paused "
            "group:g3:attention group:g2:integrated group:g1:ready");
  ASSERT_TRUE(answer.starts_with("ok "));
  auto list = json::Json::parse(answer.substr(3));
  // The row was stored in upper case with a slash; the answer gives the registered spelling.
  EXPECT_EQ(list[0]["projectPath"], project);
  EXPECT_TRUE(list[0]["verification"].is_null());
  EXPECT_TRUE(list[0]["review"].is_null());
  // This key is absent altogether, while verification and review are present as null.
  // `groupActive` is likewise absent on a single task, so a reader can tell it from a group with
  // the value false.
  EXPECT_FALSE(list[0].contains("implementation"));
  EXPECT_FALSE(list[0].contains("groupActive"));
  EXPECT_EQ(list[2]["groupActive"], true);
  EXPECT_EQ(list[3]["groupActive"], false);
  EXPECT_EQ(list[5]["groupActive"], true);
  EXPECT_EQ(list[2]["detail"], "");
  EXPECT_EQ(list[2]["scheduled"], false);
}

TEST(InboxGroups, DerivedModeTable) {
  // Mode, stages joined by commas, expected stage, expected activity. Finished nodes outrank a
  // paused mode (ready,integrated gives integrated), but a canceled mode outranks finished nodes.
  // Activity follows the stages and not the mode: coding keeps a paused group active, while
  // waiting alone does not count. Stage names are case-sensitive, so "Ready" is not taken as
  // finished and the group stays running.
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> cases = {
      {"running", "ready,ready", "ready", false},
      {"paused", "ready,integrated", "integrated", false},
      {"running", "waiting,paused", "attention", false},
      {"running", "interrupted", "attention", false},
      {"paused", "coding,waiting", "paused", true},
      {"canceled", "integrated", "canceled", false},
      {"running", "waiting,committing", "running", true},
      {"running", "Ready", "running", false},
  };
  for (const auto& [mode, stages, expected, active] : cases) {
    auto task = inbox_group_item({"g", "/p", "goal", mode, stages});
    EXPECT_EQ(task.stage, expected) << mode << " " << stages;
    EXPECT_EQ(task.groupActive, std::optional<bool>(active)) << mode << " " << stages;
    EXPECT_EQ(task.id, "group:g");
  }
}

}  // namespace
}  // namespace kovra::app

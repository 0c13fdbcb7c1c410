/*
 * Checks the validation that turns requests, dependency lists and integration commands into a
 * group preview. Most tests go through the fixture's check helper, which calls validate_group on a
 * real Git repository, because the rules depend on the source folder and its uncommitted files as
 * well as on the plan. A preview carries the base, excluded files, flags, plan and a token; a
 * refusal carries one message. The last tests call the scope joining and overlap functions
 * directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/flags.hpp"
#include "delivery/group_plan.hpp"
#include "group_app.hpp"

namespace kovra::delivery::groups {
namespace {

namespace fs = std::filesystem;

class GroupPlanCheck : public test_support::GroupApp {
 protected:
  // The fixture's source is always the project, while from replaces only the folder the work
  // starts from. That lets one test vary the folder against a fixed project.
  Result<GroupPreview> check(const std::vector<Request>& requests, DependencyLists deps = {},
                             std::vector<Command> integration = {}, std::string goal = "组目标",
                             std::optional<fs::path> from = std::nullopt) {
    // Leaving out the dependencies means one empty list per request, so all tasks are independent.
    // A list that is merely too short is passed on untouched, as the "fewer lists" case needs.
    if (deps.empty()) deps.resize(requests.size());
    return validate_group(source, from.value_or(source), goal, requests, GroupPlan{deps, integration});
  }
  // A plan with dependencies is refused without integration commands, so the cases that test other
  // dependency rules pass this to get past that one.
  const std::vector<Command> integrate = {{"git", "diff"}};
};

TEST_F(GroupPlanCheck, PlansAreRefusedByTheFirstRuleTheyBreak) {
  // The request is taken by value, so each case changes its own copy.
  auto with = [](Request r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<Request> requests;
    DependencyLists deps;
    std::vector<Command> integration;
    std::string goal;
    std::string error;  // empty: accepted
  };
  const std::string shape = "请填写任务组目标，并设置 2 至 8 个任务";
  // Dependencies are indexes from 0 while messages number tasks from 1: in the "self" case the
  // list {1} of the second task points at itself and is reported as task 2. The size and goal
  // limits are tested on both sides, 2 and 8 tasks or 4096 bytes accepted, 1 and 9 tasks or 4097
  // bytes refused. Shared scopes pass only when one task comes after the other, directly or
  // through a chain; two tasks that merely share a prerequisite may still run side by side, so
  // their overlap is refused.
  const std::vector<Case> cases = {
      {"one task", independent(1), {}, {}, "g", shape},
      {"nine tasks", independent(9), {}, {}, "g", shape},
      {"two tasks", independent(2), {}, {}, "g", ""},
      {"eight tasks", independent(8), {}, {}, "g", ""},
      {"goal of 4096 bytes", independent(2), {}, {}, std::string(4096, 'g'), ""},
      {"goal of 4097 bytes", independent(2), {}, {}, std::string(4097, 'g'), shape},
      {"blank goal", independent(2), {}, {}, " \n\t", shape},
      {"fewer lists", independent(3), {{}, {}}, {}, "g", "任务与依赖列表数量不一致"},
      {"cycle", independent(2), {{1}, {0}}, integrate, "g", "任务 1 存在循环依赖"},
      {"self", independent(2), {{}, {1}}, integrate, "g", "任务 2 存在循环依赖"},
      {"unknown", independent(2), {{}, {4}}, integrate, "g", "前置任务不存在"},
      {"repeated", independent(2), {{}, {0, 0}}, integrate, "g", "依赖列表重复或过长"},
      {"order without integration", independent(2), {{}, {0}}, {}, "g", "有依赖的任务组必须配置集成验收命令"},
      {"order with integration", independent(2), {{}, {0}}, integrate, "g", ""},
      {"auto commit",
       {req("a", {"src/"}), with(req("b", {"docs/"}), [](Request& r) { r.autoCommit = true; })},
       {},
       {},
       "g",
       "并行任务组不支持自动提交或继承会话参数"},
      {"session",
       {with(req("a", {"src/"}), [](Request& r) { r.sourceSessionId = "s"; }), req("b", {"docs/"})},
       {},
       {},
       "g",
       "并行任务组不支持自动提交或继承会话参数"},
      {"session model",
       {with(req("a", {"src/"}), [](Request& r) { r.sessionModel = "m"; }), req("b", {"docs/"})},
       {},
       {},
       "g",
       "并行任务组不支持自动提交或继承会话参数"},
      {"no acceptance", {req("a", {"src/"}), req("b", {"docs/"}, {{"git", "status"}}, {})}, {}, {}, "g", "任务 2 缺少验收标准"},
      {"path outside", {req("a", {"src/"}), req("b", {"../x/"})}, {}, {}, "g", "任务 2：路径包含跳转或无效前缀"},
      {"absolute path", {req("a", {"/etc/"}), req("b", {"docs/"})}, {}, {}, "g", "任务 1：路径包含跳转或无效前缀"},
      {"folder without slash", {req("a", {"src"}), req("b", {"docs/"})}, {}, {}, "g", "任务 1：请用末尾斜杠区分目录：src"},
      {"independent overlap",
       {req("a", {"src/"}), req("b", {"docs/", "src/a.txt"})},
       {},
       {},
       "g",
       "任务 1 与任务 2 的允许范围重叠：" + (source / "src/a.txt").string()},
      {"overlap by letter case",
       {req("a", {"Src/"}), req("b", {"src/a.txt"})},
       {},
       {},
       "g",
       "任务 1 与任务 2 的允许范围重叠：" + (source / "src/a.txt").string()},
      {"ordered nodes share", {req("a", {"src/"}), req("b", {"src/"})}, {{}, {0}}, integrate, "g", ""},
      {"indirectly ordered nodes share",
       {req("a", {"src/"}), req("b", {"docs/"}), req("c", {"src/a.txt"})},
       {{}, {0}, {1}},
       integrate,
       "g",
       ""},
      {"siblings of one prerequisite",
       {req("a", {"docs/"}), req("b", {"src/"}), req("c", {"src/a.txt"})},
       {{}, {0}, {0}},
       integrate,
       "g",
       "任务 2 与任务 3 的允许范围重叠：" + (source / "src/a.txt").string()},
      {"src and srcx", {req("a", {"src/"}), req("b", {"srcx/"})}, {}, {}, "g", ""},
      {"integration refused",
       independent(2),
       {},
       {{"git", "status"}, {"git", std::string(12100, 'x')}},
       "g",
       "集成验收：请核对任务目标、允许改动路径和验收命令"},
  };
  for (const auto& c : cases) {
    auto got = check(c.requests, c.deps, c.integration, c.goal);
    // An empty error marks a case that must be accepted. The conditional in the message avoids
    // asking a successful result for its error.
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST_F(GroupPlanCheck, SourceMustBeARootOfTheProjectRepository) {
  // A linked worktree belongs to the same repository, so its root is accepted as a source although
  // it lies outside the project folder.
  git(source, {"worktree", "add", "-q", "-b", "side", (tmp / "linked").string()});
  // The path is made canonical only after the repository exists, because fs::canonical fails on a
  // missing path. This is a valid Git root too, so it is refused for belonging to another
  // repository.
  const fs::path other = fs::canonical(repo_with_commit(tmp / "other"));
  const std::string refused = "请选择项目的 Git 根目录或关联工作树";
  struct Case {
    fs::path from;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{fs::canonical(tmp / "linked"), ""},
                                         {source / "src", refused},
                                         {other, refused}}) {
    // The scopes and goal are known to be acceptable, which leaves the folder as the only reason
    // for a refusal.
    auto got = check(independent(2), {}, {}, "g", c.from);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.from << ": " << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got) << c.from;
      EXPECT_EQ(got.error(), c.error) << c.from;
    }
  }
}

TEST_F(GroupPlanCheck, UncommittedFilesAreExcludedOrRefuseThePlan) {
  test::write_file(source / "notes.txt", "new\n");
  test::write_file(source / "lib/c.txt", "staged\n");
  // Staging between the two writes gives the file one version in the index and another on disk, so
  // it appears twice in the excluded list, as staged and as unstaged.
  git(source, {"add", "lib/c.txt"});
  test::write_file(source / "lib/c.txt", "staged, then changed\n");
  // Neither scope covers lib/ or notes.txt, so these changes are only listed as excluded and do
  // not stop the plan.
  const std::vector<Request> requests = {req("a", {"src/"}), req("b", {"docs/"})};
  auto got = check(requests);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->base, base);
  EXPECT_EQ(got->excluded,
            (std::vector<std::string>{"已暂存\u3000lib/c.txt", "未暂存\u3000lib/c.txt", "未跟踪\u3000notes.txt"}));

  // The same plan twice: the same result under a new token.
  auto again = check(requests);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->excluded, got->excluded);
  EXPECT_EQ(again->flags, got->flags);
  // The token differs for each preview, so it cannot be used to tell whether two plans are equal.
  EXPECT_NE(again->token, got->token);
  EXPECT_EQ(got->token.size(), 32u);

  // The same kind of untracked file now lies inside the second task's scope. A new worktree holds
  // only what HEAD has, so the task would start without it, and the plan is refused instead of
  // listing the file.
  test::write_file(source / "docs/new.txt", "new\n");
  auto inside = check(requests);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), "任务 2 范围内有未跟踪内容：docs/new.txt。新工作树只包含 HEAD，请先核对来源基线。");
}

TEST_F(GroupPlanCheck, FlagsAreNumberedByNodeAndIntegration) {
  const std::vector<Command> risky_integration = {{"git", "status"}, {"bash", "check.sh"}};
  // The first task should raise two flags, for its command and for package.json at scope index 1.
  // The third task shares src/ with it and therefore has to depend on it, or the plan would be
  // refused before any flags are returned.
  const std::vector<Request> requests = {req("a", {"src/", "package.json"}, {{"bash", "t.sh"}}),
                                         req("b", {"docs/"}), req("c", {"src/"})};
  auto got = check(requests, {{}, {}, {0}}, risky_integration);
  ASSERT_TRUE(got) << got.error();
  // What the single-task checks flag, renumbered.
  std::vector<Flag> expected;
  // Expected flags are built from the single-task check itself, so this compares the numbering and
  // order rather than the wording. The second task is left out, which means it must raise no
  // flags.
  for (auto& f : check_acceptance_command(requests[0])) expected.push_back({"1:" + f.code, "任务 1：" + f.message});
  for (auto& f : check_acceptance_command(requests[2])) expected.push_back({"3:" + f.code, "任务 3：" + f.message});
  const auto integration = integration_request(risky_integration, requests);
  ASSERT_TRUE(integration);
  // The integration request joins the scopes of the nodes, package.json included, so its own check
  // would flag that path again. Keeping only command flags prevents the same manifest from being
  // reported twice.
  for (auto& f : check_acceptance_command(*integration))
    if (f.code.starts_with("command:")) expected.push_back({"integration:" + f.code, "集成验收：" + f.message});
  EXPECT_EQ(got->flags, expected);
  // The node's command and its manifest, none for the integration's manifest path.
  ASSERT_EQ(got->flags.size(), 3u);
  EXPECT_TRUE(got->flags[0].code.starts_with("1:command:0:"));
  EXPECT_TRUE(got->flags[1].code.starts_with("1:scope:1:"));
  // The index is that of the command in the integration list: "git status" is 0 and raises
  // nothing, the bash command is 1.
  EXPECT_TRUE(got->flags[2].code.starts_with("integration:command:1:"));
  EXPECT_EQ(got->plan, (GroupPlan{{{}, {}, {0}}, risky_integration}));
}

TEST_F(GroupPlanCheck, IntegrationRequestJoinsTheNodeScopes) {
  // Without integration commands there is no request to build, so the result is empty even though
  // the nodes have scopes.
  EXPECT_FALSE(integration_request({}, {req("a", {"src/"}), req("b", {"docs/"})}));
  auto got = integration_request({{"git", "diff"}}, {req("a", {"src/", "lib/"}), req("b", {"docs/", "src/"})});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->goal, "集成验收");
  // The joined scopes come out sorted and without repeats: src/ appears in both requests but once
  // here.
  EXPECT_EQ(got->scope, (std::vector<std::string>{"docs/", "lib/", "src/"}));
  EXPECT_EQ(got->commands, (std::vector<Command>{{"git", "diff"}}));
  EXPECT_EQ(got->acceptance, std::vector<std::string>{"组合工作树通过全部已确认命令"});
  EXPECT_FALSE(got->autoCommit);
  // The optional model, engine and session settings must all stay unset, as the integration check
  // inherits none from the nodes.
  EXPECT_FALSE(got->codingModel || got->codingEngine || got->sourceSessionId || got->sessionModel);
}

TEST(GroupScopes, OverlapByComponentsWithoutLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  // A folder overlaps whatever lies below it, whichever side it is given on, and a trailing slash
  // changes nothing. Whole components are compared, so /r/src does not cover /r/srcx even though
  // the text is a prefix.
  for (const auto& c : std::vector<Case>{{"/r/src", "/r/SRC/app.ts", true},
                                         {"/r/src/app.ts", "/r/src", true},
                                         {"/r/src", "/r/srcx", false},
                                         {"/r/src/", "/r/src", true},
                                         {"/r/a/b", "/r/a/c", false}})
    EXPECT_EQ(scopes_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

}  // namespace
}  // namespace kovra::delivery::groups

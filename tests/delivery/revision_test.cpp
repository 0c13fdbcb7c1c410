// Revising a delivery rejected in review, through the review commands: a
// task's worktree on its branch, its stored row and a rejected episode.
#include "delivery/revision.hpp"

#include <gtest/gtest.h>

#include "delivery/start.hpp"
#include "delivery_app.hpp"
#include "engineering/delivery.hpp"
#include "platform/digest.hpp"
#include "review/store.hpp"

namespace kovra::delivery {
namespace {

using json::Json;

// Fixture with one delivery task: a worktree on the task's own branch, and a record that SetUp
// builds in memory without storing it. A test may still change record or call
// move_into_subfolder(); finish() then stores the row and rejects its card, and only after that
// can plan() give a token for start(). Changes to record after finish() do not reach the store.
class Revision : public test_support::DeliveryApp {
 protected:
  void SetUp() override {
    DeliveryApp::SetUp();
    git(source, {"worktree", "add", "-q", "-b", "kovra/delivery-" + id, (tmp / "wt").string(), base});
    // The paths expected later are compared as text, so wt is held in resolved form. canonical()
    // fails on a path that does not exist, which is why it follows the worktree command.
    wt = std::filesystem::canonical(tmp / "wt");
    test::write_file(wt / "src" / "a.txt", "two\n");
    // The goal opens with blank lines and indentation, its first real line has 130 characters, and
    // a second line follows. No acceptance item is given, so the plan has to derive one from this
    // text.
    record = new_task(id, source.string(), source.string(), base,
                      Request{"\n\n  " + std::string(130, 'g') + "\n第二行", {"src/"}, {{"git", "status"}}}, false);
    record.task.worktree = wt.string();
    record.review_key = card;
  }
  // The task as the run left it: "ready" with its approved content, or
  // "completed" with its commit.
  void finish(const std::string& stage, const std::string& reason = "请补上失败提示") {
    // The stage decides how the approved content is recorded. "completed" commits the change and
    // keeps the commit id; another stage leaves the change uncommitted and keeps the worktree's
    // version. Either must be set before the row is inserted, because the row is written from
    // record.
    record.task.stage = stage;
    if (stage == "completed") {
      commit_all(wt, "task");
      record.task.commit = head(wt);
    } else {
      record.approved_tree = engineering::delivery::worktree_version(wt).value();
    }
    test_support::insert_task(record, "key-" + id);
    reject(stage, reason);
  }
  // Inserts the episode for this task and stage, then marks it rejected directly in the table. The
  // episode's id is card, the same value as the record's review_key, and that ties the verdict to
  // the task.
  void reject(const std::string& stage, const std::string& reason) {
    auto store = review::open_store().value();
    const std::string key = review::resolve_project_key(*state, source.string()).value();
    ASSERT_TRUE(review::insert_episode(store, key, {card, "标题", "摘要"}, review::EpisodeOrigin{id, stage}));
    auto stmt = store.prepare("UPDATE episodes SET human_verdict='rejected', reason=?1 WHERE id=?2").value();
    ASSERT_TRUE(stmt.bind(1, std::string_view(reason)));
    ASSERT_TRUE(stmt.bind(2, std::string_view(card)));
    ASSERT_TRUE(stmt.step());
  }
  std::string plan() { return call("review_revision_plan", {{"projectPath", source.string()}, {"id", card}}); }
  // Null acks stand for a user who has confirmed nothing. The window is the caller's, which one
  // test sets to "agent" to show that its confirmations do not count.
  std::string start(const std::string& token, Json acks = nullptr, const std::string& window = "main") {
    return call("review_revision_start",
                {{"projectPath", source.string()}, {"id", card}, {"token", token}, {"ackFlags", acks}}, window);
  }
  // The task of a project registered at pkg/ inside the repository, changed
  // in that folder of its worktree; the fixture's project is then pkg/.
  void move_into_subfolder() {
    test::write_file(source / "pkg" / "src" / "a.txt", "one\n");
    commit_all(source, "pkg");
    base = head(source);
    const Path project = source / "pkg";
    state->with_config([&](app::Config& c) { c.projects.push_back({project.string(), "pkg", std::nullopt, false}); });
    // The task's branch was made from the earlier base, which has no pkg/ folder, so it is moved
    // to the new commit before the change is written there.
    git(wt, {"reset", "-q", "--hard", base});
    test::write_file(wt / "pkg" / "src" / "a.txt", "two\n");
    // The record is built anew because its project path and base have changed. Only the request is
    // carried over, so the worktree and the review key have to be set again.
    record = new_task(id, project.string(), project.string(), base, record.request, false);
    record.task.worktree = wt.string();
    record.review_key = card;
    // Assigned last, as the steps above still need the repository's top folder. From here on
    // plan(), start() and reject() address pkg/ as the project.
    source = project;
  }
  std::string stored_data(const std::string& task) { return load_task_data(task).value(); }
  int dispatched() {
    auto db = delivery_store_open().value();
    auto stmt = db.prepare("SELECT count(*) FROM revision_dispatch").value();
    (void)stmt.step();
    return static_cast<int>(stmt.column_int64(0).value());
  }

  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string card = "rev-11111111-2222-3333-4444-555555555555";
  Path wt;
  Record record;
};

TEST_F(Revision, ReadyTaskIsRevisedInPlace) {
  finish("ready");
  const Json p = ok(plan());
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "taskId", "goal", "reason", "scope", "acceptance", "commands",
                                            "flags", "newWorktree", "base"}));
  const std::string token = p["token"];
  // The token is a digest over the card, the reason, the base and the stored row's text, so a
  // change in one of them gives another token.
  EXPECT_EQ(token, platform::sha256_hex(revision_plan_text(card, "请补上失败提示", base, stored_data(id))));
  EXPECT_EQ(p["taskId"], id);
  // The goal's first non-blank line, without its indentation, is cut from 130 to 120 characters;
  // the second line is left out.
  EXPECT_EQ(p["acceptance"], Json::array({std::string(120, 'g')}));
  EXPECT_EQ(p["newWorktree"], false);
  EXPECT_EQ(p["base"], base);
  EXPECT_EQ(p["flags"], Json::array());

  // As long as a real SHA-256 in hex, but not this plan's. The refusal uses nothing up: the right
  // token still works on the next line.
  EXPECT_EQ(start(std::string(64, '0')), "error 修订计划已变化，请重新核对");
  EXPECT_EQ(ok(start(token)), id);
  const Record revised = load_task(id).value();
  EXPECT_EQ(revised.feedback, "人工退回意见（仅限原授权范围）：请补上失败提示");
  // The derived item is now written into the request, followed by the reviewer's reason as an item
  // of its own.
  EXPECT_EQ(revised.request.acceptance, (std::vector<std::string>{std::string(120, 'g'), "修订要求：请补上失败提示"}));
  EXPECT_EQ(revised.task.worktree, wt.string());
  EXPECT_EQ(dispatched(), 1);
  // A ready task keeps its id and its row; a second row would mean that a new task was made.
  EXPECT_EQ(row_count(), 1);
  // The card is used up.
  EXPECT_TRUE(start(token).starts_with("error "));
  wait_run_end();
}

TEST_F(Revision, CompletedTaskRunsAgainAsANewTask) {
  finish("completed");
  const Json p = ok(plan());
  EXPECT_EQ(p["newWorktree"], true);
  EXPECT_EQ(p["base"], *record.task.commit);
  const std::string token = p["token"];
  const Json answer = ok(start(token));
  const std::string revision = answer.get<std::string>();
  EXPECT_NE(revision, id);
  EXPECT_TRUE(is_task_id(revision));
  const Record old = load_task(id).value();
  EXPECT_EQ(old.task.stage, "completed");
  // The old task gives up its card, so the same card cannot start a second revision, as the
  // refused plan at the end shows.
  EXPECT_FALSE(old.review_key);
  const Record created = load_task(revision).value();
  // The new task starts from the old worktree and its commit, not from the project, so it builds
  // on the work already delivered.
  EXPECT_EQ(created.source, wt.string());
  EXPECT_EQ(created.base, *record.task.commit);
  EXPECT_EQ(created.request.acceptance.back(), "修订要求：请补上失败提示");
  auto db = delivery_store_open().value();
  // The new row is stored under a request key made from the token, so it can be found again from
  // the plan that created it.
  EXPECT_EQ(parse_record(find_by_request_key(db, "revision:" + token).value())->task.id, revision);
  EXPECT_EQ(plan(), "error 审核已过期或任务不支持直接修订，请查看原任务");
  wait_run_end();
}

TEST_F(Revision, AReadyTaskOfAProjectInsideItsRepositoryIsCheckedFromItsFolder) {
  move_into_subfolder();
  finish("ready");
  const Json p = ok(plan());
  EXPECT_EQ(p["newWorktree"], false);
  // The scope stays relative to the project, although the worktree holds the whole repository.
  EXPECT_EQ(p["scope"], Json::array({"src/"}));
}

TEST_F(Revision, ACompletedTaskOfAProjectInsideItsRepositoryRunsAgainFromItsFolder) {
  move_into_subfolder();
  finish("completed");
  const std::string revision = ok(start(ok(plan())["token"])).get<std::string>();
  EXPECT_EQ(load_task(revision).value().source, (wt / "pkg").string());
  wait_run_end();
}

TEST_F(Revision, AnEarlierPlanAfterTheWorktreeMoved) {
  finish("completed");
  const std::string token = ok(plan())["token"];
  // An uncommitted file is refused first. Once it is committed the worktree is clean again, but
  // HEAD is no longer the plan's base, which gives the second refusal.
  test::write_file(wt / "src" / "b.txt", "later\n");
  EXPECT_EQ(start(token), "error 已提交任务存在额外改动，请先核对");
  commit_all(wt, "later");
  EXPECT_EQ(start(token), "error 来源工作区的基线提交已变化，请重新整理需求或重新填写任务后确认。");
  EXPECT_EQ(dispatched(), 0);
  EXPECT_EQ(running_count(*deliveries), 0u);
}

TEST_F(Revision, TheStoredTextIsWhatTheStartCompares) {
  // A row written in another layout than ours reads the same but is not
  // byte-equal to our own serialisation of it.
  record.task.stage = "ready";
  // finish() is not used here because it would store our own serialisation. The approved version
  // is computed by hand and goes into the text that is inserted.
  record.approved_tree = engineering::delivery::worktree_version(wt).value();
  const std::string pretty = json::dump_file(json::Json::parse(serialize_record(record).value()));
  test_support::insert_task_text(id, source.string(), "key", pretty);
  reject("ready", "请补上失败提示");
  const std::string token = ok(plan())["token"];
  EXPECT_EQ(ok(start(token)), id);
  EXPECT_NE(stored_data(id), pretty);
  wait_run_end();
}

TEST_F(Revision, RefusalsLeaveNothingBehind) {
  finish("ready");
  const std::string token = ok(plan())["token"];
  // A card already dispatched: the claim is given back and the row kept.
  {
    auto db = delivery_store_open().value();
    // Planted after the plan was made, so the plan succeeds and only the start meets the existing
    // dispatch row.
    ASSERT_TRUE(db.exec("INSERT INTO revision_dispatch VALUES('" + source.string() + "','" + card + "','x')"));
  }
  const std::string before = stored_data(id);
  EXPECT_EQ(start(token), "error 派发记录写入失败或已存在，请刷新核对");
  EXPECT_EQ(running_count(*deliveries), 0u);
  EXPECT_EQ(stored_data(id), before);
  // Edited after the review.
  test::write_file(wt / "src" / "a.txt", "three\n");
  EXPECT_EQ(plan(), "error 审核后工作树已变化，请重新验收");
  EXPECT_EQ(start(token), "error 审核后工作树已变化，请重新验收");
}

TEST_F(Revision, RiskyRequestsNeedTheUsersAcknowledgement) {
  record.request.commands = {{"make"}};
  finish("ready");
  const Json p = ok(plan());
  ASSERT_EQ(p["flags"].size(), 1u);
  const std::string token = p["token"];
  // An acknowledgement names the flag's code, while the refusal shows the user its message.
  const Json codes = Json::array({p["flags"][0]["code"]});
  const std::string refusal = "error 请逐项确认风险：" + p["flags"][0]["message"].get<std::string>();
  EXPECT_EQ(start(token), refusal);
  // The right codes from the "agent" window get the same refusal as no codes at all.
  EXPECT_EQ(start(token, codes, "agent"), refusal);
  EXPECT_EQ(ok(start(token, codes)), id);
  wait_run_end();
}

TEST_F(Revision, CardsThatCannotBeRevised) {
  // The reason and the stage are varied one at a time; expected is the answer of the plan command,
  // so no case gets as far as a start.
  struct Case {
    std::string name, stage, reason, expected;
  };
  const std::vector<Case> cases = {
      {"blank reason", "ready", "   ", "error 仅可修订当前项目已退回的交付任务"},
      {"white space beyond blanks", "ready", " \n ", "error 请检查修订意见"},
      {"long reason", "ready", std::string(2001, 'r'), "error 请检查修订意见"},
      {"not finished", "paused", "原因", "error 仅可修订当前项目已退回的交付任务"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = delivery_store_open().value();
      // The cases share one task id and one card, so the rows of the case before have to go first.
      ASSERT_TRUE(db.exec("DELETE FROM tasks"));
      auto store = review::open_store().value();
      ASSERT_TRUE(store.exec("DELETE FROM review_cards; DELETE FROM episodes"));
    }
    record.task.stage = c.stage;
    test_support::insert_task(record, "k");
    reject(c.stage, c.reason);
    EXPECT_EQ(plan(), c.expected);
  }
  EXPECT_EQ(call("review_revision_plan", {{"projectPath", (tmp / "other").string()}, {"id", card}}),
            "error 项目未登记或已移除");
}

}  // namespace
}  // namespace kovra::delivery

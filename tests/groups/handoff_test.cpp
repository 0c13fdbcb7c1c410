// The hand-over between group nodes in real git worktrees: predecessors made
// ready by hand (their change staged, frozen as a tree, their version
// recorded), then merged into a node's fresh worktree; and the integration
// check that refuses a combined worktree that is no longer what was handed in.
#include <gtest/gtest.h>

#include <map>

#include "delivery/group_handoff.hpp"
#include "delivery/run.hpp"
#include "engineering/delivery.hpp"
#include "git/worktree.hpp"
#include "groups/group_runs.hpp"

namespace kovra::delivery::groups::handoff {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Nodes must be made ready in dependency order, because make_ready() runs the real hand-over,
// which refuses a predecessor that is not ready.
class Handoff : public test_support::GroupRuns {
 public:
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);

  // The node's fresh worktree on its branch, recorded in its row.
  Record with_worktree(const std::string& id) {
    Record r = stored(id);
    // The node id in the branch name keeps the branches apart, and they all start from the same
    // base.
    auto made = git::create_worktree(repo.string(), "kovra/delivery-" + id, base);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    // Never the current folder: a failed set-up writes nothing outside the test's own.
    r.task.worktree = made ? made->path : (tmp / "no-worktree").string();
    EXPECT_TRUE(save_record(r));
    return r;
  }
  // The node handed in, its own files written and staged, and left ready.
  Record make_ready(const std::string& id, const Files& files) {
    Record r = with_worktree(id);
    const fs::path folder = *r.task.worktree;
    // This comes before the node's own files are written, since a target that already has changes
    // is refused. Nodes without dependencies pass through it too and get the base tree as their
    // input.
    auto handed = apply_handoff(r, folder, flag);
    EXPECT_TRUE(handed) << (handed ? "" : handed.error());
    for (const auto& [path, content] : files) test::write_file(folder / path, content);
    // write-tree records the index and not the folder, so the files have to be staged first. The
    // output tree then holds the base, the handed-in changes and the node's own.
    git(folder, {"add", "-A"});
    r.dag->output = git(folder, {"write-tree"});
    // Taken once everything is in place: a later edit gives another version, which is how the
    // hand-over notices it.
    r.dag->verified = engineering::delivery::worktree_version(folder).value();
    r.task.stage = "ready";
    EXPECT_TRUE(save_record(r));
    return r;
  }
  std::string tracked(const Record& r) { return git(*r.task.worktree, {"ls-files", "src"}); }
};

// Positions 0 and 1 stand alone, 2 needs both, 3 needs 0, and 4 needs 3. The integration node
// comes after them and is not used here.
TEST_F(Handoff, ChangesArriveAlongTheGraph) {
  // Independent prerequisites with different files, and a chain.
  const auto ids = store_group("g1", {{}, {}, {{0, 1}}, {{0}}, {{3}}}, {{"true"}});
  make_ready(ids[0], {{"src/one.txt", "1\n"}});
  make_ready(ids[1], {{"src/two.txt", "2\n"}});
  Record both = with_worktree(ids[2]);
  ASSERT_TRUE(apply_handoff(both, *both.task.worktree, flag));
  EXPECT_EQ(tracked(both), "src/a.txt\nsrc/one.txt\nsrc/two.txt");
  // The changes arrive staged and uncommitted, so they show up as a difference from the base.
  EXPECT_EQ(git(*both.task.worktree, {"diff", "--cached", "--name-only"}), "src/one.txt\nsrc/two.txt");
  EXPECT_EQ(both.dag->input, git(*both.task.worktree, {"write-tree"}));
  // The test saves nothing after the hand-over, so apply_handoff() itself must have written the
  // input to the store.
  EXPECT_EQ(stored(ids[2]).dag->input, both.dag->input);
  EXPECT_EQ(stored(ids[2]).task.detail, "正在核对并交接前置任务改动");

  // A chain: B already holds A's change, so C gets A's and then only B's own.
  make_ready(ids[3], {{"src/three.txt", "3\n"}});
  Record chained = with_worktree(ids[4]);
  ASSERT_TRUE(apply_handoff(chained, *chained.task.worktree, flag));
  // src/two.txt is absent because position 1 is not among this node's prerequisites, direct or
  // indirect.
  EXPECT_EQ(tracked(chained), "src/a.txt\nsrc/one.txt\nsrc/three.txt");
  // The leading colon reads the staged content; git() strips the final newline, so "1\n" compares
  // as "1".
  EXPECT_EQ(git(*chained.task.worktree, {"show", ":src/one.txt"}), "1");

  // A node without dependencies starts from the base tree, its stage untouched.
  const Record first = stored(ids[0]);
  EXPECT_EQ(first.dag->input, git(repo, {"rev-parse", "HEAD^{tree}"}));
  // Handed in once only.
  EXPECT_EQ(apply_handoff(chained, *chained.task.worktree, flag).error(), "交接目标已有改动，请新建尝试");
}

TEST_F(Handoff, RefusalsNameTheTaskAndLeaveTheInputEmpty) {
  struct Case {
    std::string name;
    // Changes the situation after A (position 0) and B (position 1) are ready;
    // the node at position 2 needs both.
    std::function<void(Handoff&, const std::vector<std::string>&, Record&)> arrange;
    std::string want;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"same file",
       [](Handoff& t, const std::vector<std::string>& ids, Record&) {
         // B now adds the same path as A with other content. Its output and verified version are
         // renewed, so B still counts as ready and unchanged, and only the merge can fail.
         Record b = t.stored(ids[1]);
         test::write_file(fs::path(*b.task.worktree) / "src" / "one.txt", "other\n");
         t.git(*b.task.worktree, {"add", "-A"});
         b.dag->output = t.git(*b.task.worktree, {"write-tree"});
         b.dag->verified = engineering::delivery::worktree_version(*b.task.worktree).value();
         ASSERT_TRUE(save_record(b));
       },
       "任务 2 交接冲突或交接树不可用：", true},
      {"edited by hand",
       [](Handoff& t, const std::vector<std::string>& ids, Record&) {
         // The verified version is left as it was, so the worktree no longer matches it.
         test::write_file(fs::path(*t.stored(ids[0]).task.worktree) / "src" / "one.txt", "edited\n");
       },
       "任务 1 交接失效：前置工作树与审核版本不同，请核对改动"},
      {"stray file",
       [](Handoff&, const std::vector<std::string>&, Record& node) {
         test::write_file(fs::path(*node.task.worktree) / "stray.txt", "x\n");
       },
       "交接目标已有改动，请新建尝试"},
      {"not ready",
       [](Handoff& t, const std::vector<std::string>& ids, Record&) {
         Record a = t.stored(ids[0]);
         a.task.stage = "coding";
         ASSERT_TRUE(save_record(a));
       },
       "任务 1 未通过或基线不一致"},
      {"superseded",
       [](Handoff&, const std::vector<std::string>& ids, Record& node) {
         auto db = delivery_store_open().value();
         Record again = new_task(new_id(), node.task.projectPath, node.source, node.base, node.request, false);
         again.dag = Step{node.dag->dependencies, false, "", "", ""};
         // Stores attempt 2 for position 2, while the record handed in is still attempt 1. The
         // group name here must match the one the loop stores.
         ASSERT_TRUE(insert_node(db, "g1", 2, 2, again));
         (void)ids;
       },
       "本次尝试已失效"},
      {"tree id that is not one",
       [](Handoff& t, const std::vector<std::string>& ids, Record&) {
         Record b = t.stored(ids[1]);
         // Git would read a text that starts with two dashes as an option, so it is refused as an
         // identifier before any merge.
         b.dag->output = "--index-output=/tmp/x";
         ASSERT_TRUE(save_record(b));
       },
       "任务 2 交接冲突或交接树不可用：交接树标识无效"},
      {"canceled",
       [](Handoff& t, const std::vector<std::string>&, Record&) { t.flag->store(true); },
       "用户取消了运行"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The canceled case leaves its flag set, and make_ready() uses the same member, so each case
    // starts with a new one.
    flag = std::make_shared<std::atomic<bool>>(false);
    const std::string group = "g1";
    {
      auto db = delivery_store_open().value();
      // Each case stores the same group id again, so the rows of the previous case have to go
      // first.
      ASSERT_TRUE(db.exec("DELETE FROM delivery_groups; DELETE FROM delivery_nodes; DELETE FROM tasks;"));
    }
    const auto ids = store_group(group, {{}, {}, {{0, 1}}}, {{"true"}});
    make_ready(ids[0], {{"src/one.txt", "1\n"}});
    make_ready(ids[1], {{"src/two.txt", "2\n"}});
    Record node = with_worktree(ids[2]);
    cases[i].arrange(*this, ids, node);
    auto handed = apply_handoff(node, *node.task.worktree, flag);
    ASSERT_FALSE(handed);
    if (cases[i].prefix) {
      EXPECT_TRUE(handed.error().starts_with(cases[i].want)) << handed.error();
    } else {
      EXPECT_EQ(handed.error(), cases[i].want);
    }
    // A refused node must not look as if it had been handed in, so its stored input stays empty.
    EXPECT_EQ(stored(ids[2]).dag->input, "");
  }
}

// The hand-over succeeds first and the change comes after it, so the refusal has to come from the
// check made when the integration node runs. In the second case the combined worktree itself is
// untouched, yet an edited predecessor is enough to stop it.
TEST_F(Handoff, TheIntegrationCheckRunsNothingOnAChangedCombinedWorktree) {
  struct Case {
    std::string name;
    std::function<void(Handoff&, const std::vector<std::string>&, Record&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"file added by hand",
       [](Handoff&, const std::vector<std::string>&, Record& node) {
         test::write_file(fs::path(*node.task.worktree) / "src" / "hand.txt", "x\n");
       },
       "组合工作树已变化，已停止验收"},
      {"predecessor edited",
       [](Handoff& t, const std::vector<std::string>& ids, Record&) {
         test::write_file(fs::path(*t.stored(ids[1]).task.worktree) / "src" / "two.txt", "edited\n");
       },
       "任务 2 交接失效：前置工作树与审核版本不同，请核对改动"},
  };
  // The integration command would create this file, so its absence shows that no command ran.
  const std::string ran = (tmp / "integration-ran").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = delivery_store_open().value();
      ASSERT_TRUE(db.exec("DELETE FROM delivery_groups; DELETE FROM delivery_nodes; DELETE FROM tasks;"));
    }
    // With two work nodes the integration node is at position 2, hence ids[2] below.
    const auto ids = store_group("g1", {{}, {}}, {{"touch", ran}});
    make_ready(ids[0], {{"src/one.txt", "1\n"}});
    make_ready(ids[1], {{"src/two.txt", "2\n"}});
    Record node = with_worktree(ids[2]);
    ASSERT_TRUE(apply_handoff(node, *node.task.worktree, flag));
    c.arrange(*this, ids, node);
    RunContext context;
    context.settings.app = &app;
    auto outcome = run_task(node, flag, context);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.want);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(node.dag->verified.empty());
  }
}

}  // namespace
}  // namespace kovra::delivery::groups::handoff

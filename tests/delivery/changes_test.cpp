// Between coding and commit, in real repositories: the scope check of the
// change list, a group node's own changes and its hand-over tree, the findings
// text, and the acceptance and review jobs of a run.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "delivery/changes.hpp"
#include "delivery/task_repo.hpp"
#include "engineering/delivery.hpp"
#include "support/fake_tool.hpp"

namespace kovra::delivery {
namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;
using nlohmann::json;

// Drives the delivery functions against the worktree `wt` of the base fixture and compares exact
// path sets, statuses and error texts. `Changes` turns scope strings into checked entries, and its
// `hand_in()` turns the shared `record` into a group node with a staged input tree. `Jobs` adds
// fake tools on PATH and short polls, so the same worktree can go through acceptance and review.
// The worktree version ties the steps together: a test takes it once its edits are done and passes
// it on, and a version that no longer fits the content is refused.
const std::string kSensitive = "。请将该文件单独列入允许范围，重新核对并确认后再执行。";

class Changes : public test_support::TaskRepo {
 protected:
  // A scope that fails validation is reported without stopping the test, which then goes on with
  // an empty list. An empty list is also a valid input: it allows no path at all.
  std::vector<ScopeEntry> scope(const std::vector<std::string>& entries) {
    auto checked = validate_scope(wt, entries);
    EXPECT_TRUE(checked) << checked.error();
    return checked.value_or(std::vector<ScopeEntry>{});
  }
  // Computed anew at each call, so take it after the edits it should cover. Untracked files count
  // too: writing src/own.txt is enough to make an earlier value stale.
  std::string version() { return engineering::delivery::worktree_version(wt).value(); }
  // A group node whose predecessor's change to src/pre.txt is staged as its input tree.
  void hand_in() {
    test::write_file(wt / "src/pre.txt", "from the predecessor\n");
    git(wt, {"add", "src/pre.txt"});
    record.group_id = "g";
    // A fresh step, so that no output tree or verified version from an earlier round of a loop
    // carries over.
    record.dag = Step{};
    record.dag->dependencies = {0};
    // `write-tree` stores the index as a tree without making a commit, so HEAD stays where it is
    // while the input tree holds src/pre.txt. It must come after the `add`, or the predecessor's
    // file would be missing from the input and count as the node's own.
    record.dag->input = trimmed(git(wt, {"write-tree"}));
  }
  std::string index_bytes() {
    // Git is asked for the path because in a linked worktree the index does not lie under the
    // worktree's own .git. Comparing raw bytes is stricter than comparing staged names: a mere
    // refresh of the cached file data would show as well.
    return test::read_file(fs::path(trimmed(git(wt, {"rev-parse", "--path-format=absolute", "--git-path", "index"}))));
  }
};

TEST_F(Changes, ScopeCheck) {
  struct Case {
    std::vector<std::string> scope;
    Paths changes;
    std::string want;  // empty: passes
  };
  // An entry with a trailing slash covers what lies below that folder, so `src/` matches neither
  // src2/a.txt nor src.txt; a file entry matches exactly, so README.md does not cover
  // README.md.bak. Sensitive files need an entry of their own: src/package.json fails under `src/`
  // alone and passes once listed. With an empty scope, Makefile gets the sensitive message and not
  // the out-of-scope one, which fixes the order of those two checks. A path with `..` is refused
  // even though it begins with src/.
  const std::vector<Case> cases = {
      {{"src/"}, {"src/a.txt", "src/deep/b c.txt"}, ""},
      {{"src/"}, {"src2/a.txt"}, "改动超出批准范围：src2/a.txt"},
      {{"src/"}, {"src/a.txt", "src.txt"}, "改动超出批准范围：src.txt"},
      {{"src/"}, {"src/package.json"}, "实际改动涉及敏感入口：src/package.json" + kSensitive},
      {{"src/", "src/package.json"}, {"src/package.json", "src/a.txt"}, ""},
      {{"package.json"}, {"package.json"}, ""},
      {{"README.md"}, {"README.md"}, ""},
      {{"README.md"}, {"README.md.bak"}, "改动超出批准范围：README.md.bak"},
      {{}, {"README.md"}, "改动超出批准范围：README.md"},
      {{}, {"Makefile"}, "实际改动涉及敏感入口：Makefile" + kSensitive},
      {{"src/"}, {"src/.github/ci.yml"}, "实际改动涉及敏感入口：src/.github/ci.yml" + kSensitive},
      {{"src/"}, {"src/../README.md"}, "路径包含跳转或无效前缀"},
      {{"src/"}, {}, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_review_scope(wt, scope(c.scope), c.changes);
    EXPECT_EQ(checked ? "" : checked.error(), c.want) << testing::PrintToString(c.changes);
    if (checked) {
      // A passing check hands back the same set it was given, with nothing filtered out.
      EXPECT_EQ(*checked, c.changes);
    }
  }
}

TEST_F(Changes, FiveHundredPathsAtMost) {
  Paths many;
  for (int i = 0; i < 500; ++i) many.insert("src/f" + std::to_string(i));
  EXPECT_TRUE(check_review_scope(wt, scope({"src/"}), many));
  // The 501st path is not even examined.
  many.insert("../outside");
  // The set sorts "../outside" before the src/ paths, since '.' is less than 's'. A check that
  // looked at paths first would meet it at once and complain about the jump, so this message shows
  // that the count of 501 is tested before any path.
  EXPECT_EQ(check_review_scope(wt, scope({"src/"}), many).error(), "改动文件超过自动评审上限");
}

TEST_F(Changes, TaskChangesAndNodeChanges) {
  hand_in();
  test::write_file(wt / "src/a.txt", "own edit\n");
  test::write_file(wt / "src/own.txt", "own file\n");
  test::write_file(wt / "src/staged.txt", "own staged file\n");
  git(wt, {"add", "src/staged.txt"});
  const auto allowed = scope({"src/"});
  // The node is measured against its input tree, so the predecessor's src/pre.txt is left out
  // although it is staged. An edit, an untracked file and a staged file are all found.
  EXPECT_EQ(*review_scope_changes(record, wt, allowed), (Paths{"src/a.txt", "src/own.txt", "src/staged.txt"}));
  Record plain = record;
  // Without the step there is no input tree to subtract, and src/pre.txt counts as a change of the
  // task.
  plain.dag.reset();
  EXPECT_EQ(*review_scope_changes(plain, wt, allowed),
            (Paths{"src/a.txt", "src/own.txt", "src/pre.txt", "src/staged.txt"}));
  // Written last because one path outside the scope fails the whole call; it is not dropped from
  // the result.
  test::write_file(wt / "README.md", "out of scope\n");
  EXPECT_EQ(review_scope_changes(record, wt, allowed).error(), "改动超出批准范围：README.md");
}

TEST_F(Changes, HandoffSnapshot) {
  Record plain = record;
  // A record without a step has nothing to hand over: the call succeeds and leaves the record
  // alone, even with "v", which is not a version of this worktree.
  EXPECT_TRUE(snapshot_handoff_tree(plain, wt, "v", scope({"src/"})));
  EXPECT_EQ(plain, record);

  hand_in();
  test::write_file(wt / "src/a.txt", "own edit\n");
  test::write_file(wt / "src/own.txt", "own file\n");
  // Taken after `hand_in()` and before the snapshot. At this point src/pre.txt is staged while
  // src/a.txt and src/own.txt are not, so a snapshot that staged them in the real index would be
  // noticed.
  const std::string index = index_bytes(), staged = git(wt, {"diff", "--cached", "--name-only"});
  const std::string verified = version();
  auto made = snapshot_handoff_tree(record, wt, verified, scope({"src/"}));
  ASSERT_TRUE(made) << made.error();
  const Step& step = *record.dag;
  EXPECT_EQ(step.verified, verified);
  // The difference between input and output is the node's own work. src/pre.txt is in both trees,
  // so it is absent here, yet the output still carries it for the nodes that follow.
  EXPECT_EQ(git(wt, {"diff", "--name-only", step.input, step.output}), "src/a.txt\nsrc/own.txt\n");
  EXPECT_EQ(git(wt, {"show", step.output + ":src/pre.txt"}), "from the predecessor\n");
  EXPECT_EQ(git(wt, {"show", step.output + ":src/own.txt"}), "own file\n");
  // The worktree's own index and files are as they were.
  EXPECT_EQ(index_bytes(), index);
  EXPECT_EQ(git(wt, {"diff", "--cached", "--name-only"}), staged);
  EXPECT_EQ(version(), verified);
  EXPECT_TRUE(run_dirs().empty());
}

// Each refusal must leave the step, the real index and the run folders as they were, so that the
// record never holds a half-made hand-over.
TEST_F(Changes, HandoffRefusals) {
  struct Case {
    std::string name;
    std::function<void()> work;  // the node's own work
    bool verified_now;           // else a version taken earlier
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no own change", [] {}, true, "本节点没有可交接的实际改动"},
      {"changed after review", [&] { test::write_file(wt / "src/own.txt", "x\n"); }, false,
       "生成交接树时内容发生变化，已暂停"},
      {"out of scope", [&] { test::write_file(wt / "README.md", "x\n"); }, true, "改动超出批准范围：README.md"},
      {"staged file deleted again", [&] {
         test::write_file(wt / "src/gone.txt", "x\n");
         // Staged first and then deleted from disk, so the path is known to the worktree's index
         // but has no file. Git gives this pathspec error when a path is neither on disk nor in
         // the index it is working with.
         git(wt, {"add", "src/gone.txt"});
         fs::remove(wt / "src/gone.txt");
       }, true, "构造交接树失败：fatal: pathspec 'src/gone.txt' did not match any files"},
  };
  for (const auto& c : cases) {
    // The reset drops staged files and edits, and the clean removes untracked files, which a reset
    // leaves behind. Without both, src/own.txt from the second case would still be there as a
    // change in the third.
    git(wt, {"reset", "-q", "--hard", base});
    git(wt, {"clean", "-qfd"});
    hand_in();
    // Taken between the hand-in and the node's work. The "changed after review" case passes this
    // value, which src/own.txt has made stale; the others pass a version taken after the work.
    const std::string earlier = version();
    c.work();
    // Read after `work()`, since a case may stage files itself; what is checked is that the
    // snapshot adds nothing to that.
    const std::string index = index_bytes();
    const Step before = *record.dag;
    auto made = snapshot_handoff_tree(record, wt, c.verified_now ? version() : earlier, scope({"src/"}));
    EXPECT_EQ(made ? "made" : made.error(), c.want) << c.name;
    EXPECT_EQ(*record.dag, before) << c.name;
    EXPECT_EQ(index_bytes(), index) << c.name;
    EXPECT_TRUE(run_dirs().empty()) << c.name;
  }
}

// The text is indented by two spaces and keeps the keys in the order severity, title, explanation,
// path, line, quote, where a default nlohmann object would sort them by name. Chinese text stays
// readable, while quotes and line breaks are escaped.
TEST(Findings, PrettyJson) {
  EXPECT_EQ(pretty_findings({}), "[]");
  const engineering::Finding blocking{.severity = engineering::Severity::Blocking,
                                      .title = "标题",
                                      .explanation = "说明 \"引号\"",
                                      .path = "src/a.txt",
                                      .line = 3,
                                      .quote = "a\nb"};
  EXPECT_EQ(pretty_findings({blocking}),
            "[\n  {\n    \"severity\": \"blocking\",\n    \"title\": \"标题\",\n    \"explanation\": \"说明 \\\"引号\\\"\",\n"
            "    \"path\": \"src/a.txt\",\n    \"line\": 3,\n    \"quote\": \"a\\nb\"\n  }\n]");
}

// --- the jobs of a run ---------------------------------------------------------------------

class Jobs : public Changes {
 protected:
  void SetUp() override {
    Changes::SetUp();
    test::adopt_orphans();
    // The path of this tool goes into the settings directly; codex and claude have no such setting
    // here and are found through PATH.
    settings.agy_program = tools.bin_dir() / "agy";
    settings.poll = std::chrono::milliseconds(10);
    limits.poll = limits.review_poll = std::chrono::milliseconds(10);
  }
  CheckInput input(std::vector<Command> commands) {
    return {.summary = "评审资料：改 a.txt", .scope = scope({"src/"}), .commands = std::move(commands)};
  }

  test::FakeTools tools;
  // Must stay below `tools`: members are initialised in the order of declaration, and this one
  // calls `tools.path_with_bin()`.
  test::ScopedEnv path{"PATH", tools.path_with_bin()};
  engineering::agy_headless::RunSettings settings;
  CheckLimits limits;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Jobs, AcceptanceCommands) {
  test::write_file(wt / "src/a.txt", "two\n");
  auto probe = tools.install("probe", {{"recordEnv", json::array({"CARGO_BUILD_JOBS"})}});
  // The relative path makes this succeed only when the command runs in the worktree and the file
  // holds "two".
  const Command shell = {"sh", "-c", "grep -q two src/a.txt"};
  auto passed = run_acceptance_step(input({shell, {probe.string()}}), wt, settings, cancel, limits);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(passed->status, "passed");
  EXPECT_EQ(passed->exit_codes, (std::vector<std::optional<int32_t>>{0, 0}));
  EXPECT_EQ(passed->revision, version());
  EXPECT_EQ(tools.records("probe").at(0)["env"]["CARGO_BUILD_JOBS"], "2");
  EXPECT_EQ(tools.records("probe").at(0)["cwd"], wt.string());

  test::write_file(wt / "src/a.txt", "three\n");
  auto failed = run_acceptance_step(input({shell}), wt, settings, cancel, limits);
  EXPECT_EQ(failed->status, "failed");
  // A failed run names no revision, so it cannot be taken as proof for any content.
  EXPECT_FALSE(failed->revision);

  // The file still holds "three", so the command would fail if it ran to its end; "canceled" shows
  // that the flag takes precedence.
  cancel->store(true);
  EXPECT_EQ(run_acceptance_step(input({shell}), wt, settings, cancel, limits)->status, "canceled");
}

TEST_F(Jobs, ReviewByTheRequestsEngine) {
  const json report = {
      {"summary", "ok"},
      {"findings",
       {{{"severity", "blocking"}, {"title", "t"}, {"explanation", "e"}, {"path", "src/a.txt"}, {"line", 1},
         {"quote", "one"}}}}};
  // The same report comes back in three ways: codex writes it to the file named after `-o`, claude
  // prints it under `structured_output`, and agy prints it there beside a status.
  tools.install("codex", {{"writeFile", {{"after", "-o"}, {"content", report.dump()}}}});
  tools.install("claude", {{"stdout", json({{"structured_output", report}}).dump()}});
  tools.install("agy", {{"stdout", json({{"status", "SUCCESS"}, {"structured_output", report}}).dump()}});
  struct Case {
    std::optional<std::string> engine;
    std::string ran;
  };
  // The name is trimmed, so " codex\n" selects codex, but case matters: "Codex" is not recognised
  // and falls back to agy, as a missing name does.
  const std::vector<Case> cases = {
      {" codex\n", "codex"}, {"claude", "claude"}, {std::nullopt, "agy"}, {"agy", "agy"}, {"Codex", "agy"}};
  test::write_file(wt / "src/b.txt", "new\n");
  const std::string verified = version();
  for (const auto& c : cases) {
    record.request.reviewEngine = c.engine;
    // Calls add up over the loop, and agy is chosen three times, so the test compares with the
    // count before this run and not with a fixed number.
    const auto runs = tools.records(c.ran).size();
    auto reviewed = run_review_job(input({}), wt, verified, std::string("m1"), record, settings, cancel, limits);
    ASSERT_TRUE(reviewed) << reviewed.error();
    EXPECT_EQ(reviewed->status, "completed") << c.ran;
    EXPECT_EQ(reviewed->revision, verified);
    ASSERT_EQ(reviewed->findings.size(), 1u);
    EXPECT_EQ(reviewed->findings[0].severity, engineering::Severity::Blocking);
    EXPECT_EQ(tools.records(c.ran).size(), runs + 1) << c.ran;
  }
  // The review material, the strict rule and the model reach the reviewer.
  const json codex = tools.records("codex").at(0);
  const std::string prompt = codex["stdin"];
  EXPECT_NE(prompt.find("已批准计划（评审资料）\n评审资料：改 a.txt\n"), std::string::npos);
  EXPECT_NE(prompt.find("改动遗漏已批准验收条目"), std::string::npos);
  EXPECT_NE(prompt.find("[\"src/b.txt\"]"), std::string::npos);
  const std::vector<std::string> args = codex["args"];
  EXPECT_NE(std::find(args.begin(), args.end(), "m1"), args.end());
  // Only the verified content is reviewed.
  auto stale = run_review_job(input({}), wt, "old", std::nullopt, record, settings, cancel, limits);
  // Outdated content is an ordinary result with its own status, not an error.
  EXPECT_EQ(stale->status, "stale");
  EXPECT_TRUE(run_dirs().empty());
}

}  // namespace
}  // namespace kovra::delivery

/*
 * Tests the drafts that hand an approved task to agy, and the killing of a process with its
 * descendants. prepare() makes a draft for a session and claims the pair of project and task;
 * finish() with that draft's id either submits it, which keeps the claim, or withdraws it, which
 * frees the pair. The kill test runs a real child process that starts one of its own.
 */
#include "codex/delegation.hpp"
#include "codex/kill.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::codex {
namespace {

namespace fs = std::filesystem;

class Delegation : public ::testing::Test {
 protected:
  Delegation() {
    fs::create_directories(home / "proj" / "sub");
    fs::create_directories(home / "other");
    // A second path to the same project, for checking that claims follow the folder and not its
    // spelling.
    fs::create_symlink(home / "proj", home / "link");
  }
  CodingTask task(std::string project, std::string text, std::string acceptance = "passes") {
    return CodingTask{std::move(project), "/src/dir", std::move(text), std::move(acceptance), true};
  }
  std::string proj() { return (home / "proj").string(); }

  test::TempDir home;
  CodexRuns runs;
};

TEST_F(Delegation, DraftTextKeepsThePathsAsGiven) {
  // The task and acceptance texts are trimmed, but the project path keeps its "/sub/.." in the
  // draft.
  auto d = runs.prepare("t1", task(proj() + "/sub/..", "  do it  ", " ok \n"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->id.size(), 36u);
  EXPECT_TRUE(d->text.ends_with("\n\n项目路径：" + proj() + "/sub/..\n来源会话工作目录：/src/dir\n\n已批准任务书\ndo it\n\n验收口径\nok"));
  EXPECT_TRUE(d->text.starts_with("继续 /coding 阶段 6，"));
}

// The first task is both unconfirmed and empty, and the confirmation message wins. The size limit
// covers both texts together: 131071 + 2 bytes is one over 128 KiB (131072) and is refused, while
// 131071 + 1 fits exactly. That success leaves session "t" with a draft, so the later checks use
// "u".
TEST_F(Delegation, RefusalsInOrder) {
  CodingTask t = task(proj(), "x");
  t.confirmed = false;
  t.task = "";
  EXPECT_EQ(runs.prepare("t", t).error(), "请先确认本次实现者和阶段 5 已批准任务");
  EXPECT_EQ(runs.prepare("t", task(proj(), " ")).error(), "请填写已批准的任务书与验收口径（合计最多 128 KiB）");
  EXPECT_EQ(runs.prepare("t", task(proj(), std::string(131071, 'a'), "bb")).error(),
            "请填写已批准的任务书与验收口径（合计最多 128 KiB）");
  EXPECT_TRUE(runs.prepare("t", task(proj(), std::string(131071, 'a'), "b")));
  EXPECT_EQ(runs.prepare("u", task((home / "missing").string(), "x")).error(),
            "无法定位项目目录：No such file or directory (os error 2)");
  test::write_file(home / "file", "");
  EXPECT_EQ(runs.prepare("u", task((home / "file").string(), "x")).error(), "项目路径不是目录");
}

TEST_F(Delegation, OneTaskOfAProjectAtATime) {
  auto first = runs.prepare("t1", task(proj(), "line  \r\nnext\t"));
  ASSERT_TRUE(first);
  // A session holds one open draft at a time, so even another project and task are refused until
  // this one is finished.
  EXPECT_EQ(runs.prepare("t1", task((home / "other").string(), "y")).error(), "请先提交或撤回此会话的 agy 草稿");

  // Same task through a link, other line ends, other acceptance: the same task.
  const std::string same = "此项目的同一任务已有 agy 草稿、正在执行或已交付，请核对原会话";
  EXPECT_EQ(runs.prepare("t2", task((home / "link").string(), "line\nnext", "other")).error(), same);
  // Leading spaces make another task; another project too.
  EXPECT_TRUE(runs.prepare("t3", task(proj(), "line\n next")));
  EXPECT_TRUE(runs.prepare("t4", task((home / "other").string(), "line\nnext")));

  // An old id fails and leaves the draft; withdrawing frees the task at once.
  EXPECT_EQ(runs.finish("t1", "old-id", false).error(), "当前会话的 agy 委派草稿已提交、已撤回或已更换");
  ASSERT_TRUE(runs.finish("t1", first->id, false));
  auto again = runs.prepare("t2", task(proj(), "line\nnext"));
  ASSERT_TRUE(again);

  // Submitting keeps it blocked.
  ASSERT_TRUE(runs.finish("t2", again->id, true));
  EXPECT_EQ(runs.prepare("t5", task(proj(), "line\nnext")).error(), same);
  // Submitting used up the draft, so its id cannot be finished a second time.
  EXPECT_EQ(runs.finish("t2", again->id, true).error(), "当前会话的 agy 委派草稿已提交、已撤回或已更换");
}

// Spaces, tabs and carriage returns at line ends go, and so do spaces at the start of the whole
// text. The indent of a later line stays, as does the empty line, so "  b" keeps its two spaces.
TEST(NormalizedTaskText, LineEndsAndTrailingSpace) {
  EXPECT_EQ(normalized_task_text("  a  \r\n  b\t\n\nc "), "a\n  b\n\nc");
}

TEST(KillProcessTree, ChildAndGrandchildrenAreGone) {
  test::adopt_orphans();
  test::FakeTools tools;
  const auto tool = tools.install("runner", {{"grandchild", {{"sleepMs", 60000}}}, {"sleepMs", 60000}});
  platform::SpawnOptions options;
  options.program = tool.string();
  auto child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error();
  pid_t grandchild = 0;
  // Waits up to about 4 seconds, 200 tries of 20 ms, for the tool to record the process it
  // started; killing earlier might leave no grandchild to check.
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    auto records = tools.records("runner");
    if (!records.empty() && records[0]["grandchildPid"].is_number()) grandchild = records[0]["grandchildPid"];
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(grandchild, 0);
  // Saved before the kill because the check below needs it once the child is reaped.
  const pid_t pid = child->pid();
  kill_process_tree(*child);
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(test::wait_process_gone(grandchild));
  // Signal 0 sends nothing and only tests that the process exists; a reaped child no longer does.
  EXPECT_NE(::kill(pid, 0), 0);

  // Already reaped: returns at once.
  kill_process_tree(*child);
}

}  // namespace
}  // namespace kovra::codex

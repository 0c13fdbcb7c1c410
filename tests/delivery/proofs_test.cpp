// The proofs of a task worktree in real repositories: the change lists, the
// branch check, the index tree and the verification of the run's commit.
#include "delivery/proofs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "delivery/task_repo.hpp"
#include "platform/run.hpp"

namespace kovra::delivery {
namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;

// Builds commits in the task worktree that match or miss the proof in one chosen respect. `record`
// is the task's record in memory, which verify_commit both reads and updates.
class Proofs : public test_support::TaskRepo {
 protected:
  // A commit of the index as it stands, made with git's plumbing and set as HEAD.
  std::string commit_index(const std::vector<std::string>& parents, const std::string& message) {
    // Plumbing is used because `git commit` would strip trailing blanks from the message and
    // choose the parents itself. Here both stay exactly as the case needs them.
    const std::string tree = trimmed(git(wt, {"write-tree"}));
    test::write_file(tmp / "message", message);
    std::vector<std::string> args = {"commit-tree", tree, "-F", (tmp / "message").string()};
    for (const auto& p : parents) args.insert(args.end(), {"-p", p});
    const std::string commit = trimmed(git(wt, args));
    // Moves the branch that HEAD points to and leaves the index and files alone, so they agree
    // with the new commit as long as nothing else was changed.
    git(wt, {"update-ref", "HEAD", commit});
    return commit;
  }
  // The index holding an edit of src/a.txt, its tree the run's commit tree.
  void stage_reviewed_edit() {
    test::write_file(wt / "src/a.txt", "two\n");
    git(wt, {"add", "src/a.txt"});
    // Records the tree the commit must have. A case that stages something else afterwards
    // therefore commits a tree that differs from the recorded one.
    record.commit_tree = *git_write_tree(wt);
  }
  std::string trailer() const { return commit_trailer(id) + "\n"; }
};

TEST_F(Proofs, ChangeLists) {
  EXPECT_EQ(*all_changes(wt), Paths{});
  test::write_file(wt / "src/a.txt", "staged\n");
  git(wt, {"add", "src/a.txt"});
  // Leaves src/a.txt both staged and changed again, so it could be reported twice; the lists are
  // sets and must hold it once.
  test::write_file(wt / "src/a.txt", "and changed again\n");
  fs::create_directories(wt / "docs");
  // The move is staged, so it is missing from the worktree list but present in the full one. The
  // blank in the new name checks that paths are split at NUL and not at spaces.
  git(wt, {"mv", "README.md", "docs/READ ME.md"});
  test::write_file(wt / "new/b.txt", "untracked\n");
  test::write_file(wt / "x.log", "ignored\n");
  // Unstaged and untracked only.
  EXPECT_EQ(*worktree_changes(wt), (Paths{"new/b.txt", "src/a.txt"}));
  // A move is its two paths; a path staged and changed again is one.
  EXPECT_EQ(*all_changes(wt), (Paths{"README.md", "docs/READ ME.md", "new/b.txt", "src/a.txt"}));
  // Lists the index: the moved file appears under its new name only, and the untracked file is
  // absent.
  EXPECT_EQ(*git_list_z(wt, {"ls-files", "-z"}), (Paths{".gitignore", "docs/READ ME.md", "src/a.txt"}));
  EXPECT_TRUE(git_list_z(tmp / "home", {"ls-files", "-z"}).error().starts_with("Git 无法读取工作树："));
}

TEST_F(Proofs, BranchCheck) {
  struct Case {
    std::string name;
    // Called only when the loop reaches the case, so the changes happen in table order on the same
    // worktree.
    std::function<fs::path()> prepare;  // the folder to check
    std::string want;                   // empty: passes
  };
  const std::string changed = "任务 Worktree 或分支已变化";
  const std::vector<Case> cases = {
      {"own branch", [&] { return wt; }, ""},
      {"switched branch", [&] {
         git(wt, {"switch", "-q", "-c", "other"});
         return wt;
       }, changed},
      {"detached", [&] {
         git(wt, {"checkout", "-q", "--detach", base});
         return wt;
       }, "Git 无法读取工作树：fatal: ref HEAD is not a symbolic ref"},
      {"other repository", [&] {
         // This repository has a branch with exactly the expected name, so the name alone must not
         // be enough to pass.
         const fs::path other = fs::canonical(repo_with_commit(tmp / "other"));
         git(other, {"switch", "-q", "-c", "kovra/delivery-" + id});
         return other;
       }, changed},
  };
  for (const auto& c : cases) {
    auto checked = check_task_branch(record, c.prepare());
    EXPECT_EQ(checked ? "" : checked.error(), c.want) << c.name;
  }
  Record bad_id = record;
  bad_id.task.id = "../main";
  EXPECT_FALSE(check_task_branch(bad_id, wt));
}

TEST_F(Proofs, WriteTreeUsesTheFoldersOwnIndex) {
  test::write_file(wt / "src/a.txt", "two\n");
  git(wt, {"add", "src/a.txt"});
  // Taken before the variable is set. If git_write_tree passed GIT_INDEX_FILE on to git, it would
  // read a file that does not exist and return the tree of an empty index.
  const std::string want = trimmed(git(wt, {"write-tree"}));
  test::ScopedEnv foreign{"GIT_INDEX_FILE", (tmp / "elsewhere").string()};
  EXPECT_EQ(*git_write_tree(wt), want);
}

TEST_F(Proofs, BaseHeadIsNoCommitEvenWithChanges) {
  test::write_file(wt / "src/a.txt", "two\n");
  test::write_file(wt / "src/new.txt", "new\n");
  const Record before = record;
  // HEAD still at the base means the run has not committed yet. That is a plain false, not an
  // error, whatever lies in the folder, and the record must stay untouched. An error would not
  // equal false here.
  EXPECT_EQ(verify_commit(record, wt), false);
  EXPECT_EQ(record, before);
}

TEST_F(Proofs, RunsOwnCommitIsConfirmed) {
  // Blank lines come first and the wanted line has blanks around it, so the subject must be the
  // first non-blank line, trimmed: "改 a.txt".
  record.request.goal = "\n  \n  改 a.txt  \n其余";
  stage_reviewed_edit();
  // Two -m options make two paragraphs, which puts the trailer on a line of its own after a blank
  // line.
  git(wt, {"commit", "-q", "-m", commit_subject(record.request.goal), "-m", commit_trailer(id)});
  auto confirmed = verify_commit(record, wt);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_TRUE(*confirmed);
  EXPECT_EQ(record.task.commit, head(wt));
  EXPECT_EQ(record.task.stage, "completed");
  EXPECT_EQ(record.task.detail, "已通过验证和独立审核，并提交到本地任务分支");
  // Confirming also saves the record: the stored row equals the one in memory, including the
  // commit id, stage and detail.
  EXPECT_EQ(stored(), record);
  EXPECT_EQ(trimmed(git(wt, {"log", "-1", "--format=%s"})), "改 a.txt");
  // Asked again after a restart: still the same commit.
  EXPECT_TRUE(*verify_commit(record, wt));
}

// A user who signs commits and has git show signatures in its log: the
// signature check's text must not become the commit id.
TEST_F(Proofs, ASignedCommitIsReadWhateverTheUsersLogSettings) {
  platform::RunOptions keygen;
  keygen.program = "ssh-keygen";
  keygen.args = {"-q", "-t", "ed25519", "-N", "", "-f", (tmp / "key").string()};
  auto made = platform::run(keygen);
  // Skips the test when the tool cannot be started or fails, since no key can then be made for
  // signing.
  if (!made || made->exit_code != 0) GTEST_SKIP() << "ssh-keygen is not available";
  test::write_file(tmp / "allowed", "test@example.invalid " + test::read_file(tmp / "key.pub"));
  // Set in the source repository, because a linked worktree reads the same repository
  // configuration.
  for (const std::vector<std::string>& setting : {std::vector<std::string>{"gpg.format", "ssh"},
                                                  {"user.signingkey", (tmp / "key").string()},
                                                  {"gpg.ssh.allowedSignersFile", (tmp / "allowed").string()},
                                                  {"log.showSignature", "true"}})
    git(source, {"config", setting[0], setting[1]});
  stage_reviewed_edit();
  git(wt, {"commit", "-q", "-S", "-m", "改 a.txt", "-m", commit_trailer(id)});
  // git log now prints the signature check before the id. Were the output still the bare id, the
  // test would prove nothing, so it stops here.
  ASSERT_NE(git(wt, {"log", "-1", "--format=%H"}), head(wt) + "\n");  // the settings are in force
  auto confirmed = verify_commit(record, wt);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_TRUE(*confirmed);
  EXPECT_EQ(record.task.commit, head(wt));
}

// A log re-encoded for a GBK terminal is no UTF-8: the message is read as stored.
TEST_F(Proofs, TheCommitIsReadInUtf8WhateverTheUsersLogEncoding) {
  // The Chinese character in the subject is what the setting changes: three bytes in UTF-8 become
  // two in GBK, and those two are not valid UTF-8.
  git(source, {"config", "i18n.logOutputEncoding", "GBK"});
  stage_reviewed_edit();
  git(wt, {"commit", "-q", "-m", "改 a.txt", "-m", commit_trailer(id)});
  auto confirmed = verify_commit(record, wt);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_TRUE(*confirmed);
  EXPECT_EQ(record.task.commit, head(wt));
}

TEST_F(Proofs, OtherCommitsAreNotConfirmed) {
  struct Case {
    std::string name;
    std::function<void()> commit;
  };
  // Each case breaks one condition of a commit that would otherwise pass: the recorded tree, the
  // trailer as an exact line for this task, the base as the only parent, or a clean index and
  // worktree afterwards.
  const std::vector<Case> cases = {
      {"hand commit of another tree", [&] {
         // The trailer and parent are right here; only the tree differs from the recorded one.
         test::write_file(wt / "src/a.txt", "by hand\n");
         git(wt, {"add", "src/a.txt"});
         commit_index({base}, "s\n\n" + trailer());
       }},
      {"no trailer", [&] { commit_index({base}, "s\n"); }},
      {"trailer with trailing blanks", [&] { commit_index({base}, "s\n\n" + commit_trailer(id) + "  \n"); }},
      {"trailer of another task", [&] { commit_index({base}, "s\n\n" + commit_trailer(std::string(32, 'a')) + "\n"); }},
      {"trailer inside a line", [&] { commit_index({base}, "s\n\nsee " + trailer()); }},
      {"merge commit", [&] {
         // A commit in the source repository supplies a second parent, which the worktree can use
         // because both share one object store.
         test::write_file(source / "other.txt", "x\n");
         commit_all(source, "second");
         commit_index({base, head(source)}, "s\n\n" + trailer());
       }},
      {"second commit on top", [&] {
         // The top commit has the right tree and trailer, but its parent is the run's commit and
         // not the base.
         const std::string own = commit_index({base}, "s\n\n" + trailer());
         commit_index({own}, "again\n\n" + trailer());
       }},
      {"untracked file after the commit", [&] {
         commit_index({base}, "s\n\n" + trailer());
         test::write_file(wt / "src/late.txt", "late\n");
       }},
      {"change staged after the commit", [&] {
         commit_index({base}, "s\n\n" + trailer());
         test::write_file(wt / "src/a.txt", "three\n");
         git(wt, {"add", "src/a.txt"});
       }},
  };
  for (const auto& c : cases) {
    git(wt, {"reset", "-q", "--hard", base});
    // A hard reset leaves untracked files in place, so src/late.txt from an earlier case has to be
    // removed separately or it would fail the cases after it.
    git(wt, {"clean", "-qfd"});
    stage_reviewed_edit();
    c.commit();
    const Record before = record;
    auto verified = verify_commit(record, wt);
    // Any returned value, true or false, becomes "confirmed" and fails the case. A foreign commit
    // must be an error, because false would mean that nothing has been committed yet.
    EXPECT_EQ(verified ? "confirmed" : verified.error(), "任务分支存在未经确认的提交或改动，请检查 Worktree") << c.name;
    EXPECT_EQ(record, before) << c.name;
  }
  // The run's own commit of the same tree passes where all of those failed.
  git(wt, {"reset", "-q", "--hard", base});
  stage_reviewed_edit();
  commit_index({base}, "s\n\n" + trailer());
  EXPECT_TRUE(*verify_commit(record, wt));
}

TEST_F(Proofs, WithoutCommitTreeNothingIsConfirmed) {
  stage_reviewed_edit();
  // The commit itself is correct in every part, but without a recorded tree there is nothing to
  // compare it with, so it is refused.
  record.commit_tree.reset();
  commit_index({base}, "s\n\n" + trailer());
  EXPECT_EQ(verify_commit(record, wt).error(), "任务分支存在未经确认的提交或改动，请检查 Worktree");
}

TEST(CommitMessage, SubjectAndTrailer) {
  const std::string long_line = std::string(80, 'a');
  std::string chinese;
  // Each character takes three bytes in UTF-8. The subject limit counts characters, so 72 of the
  // 100 remain, which is 216 bytes; cutting at 72 bytes would keep only 24.
  for (int i = 0; i < 100; ++i) chinese += "字";
  struct Case {
    std::string goal, subject;
  };
  // A goal with no text at all gets the fixed subject 自动任务. The carriage return in "a\r\nb" is
  // trimmed along with other blanks.
  const std::vector<Case> cases = {
      {"\n   \n\t 第一行  \n第二行", "第一行"},
      {"  \n\t\n \n", "自动任务"},
      {"", "自动任务"},
      {"a\r\nb", "a"},
      {long_line, std::string(72, 'a')},
      {chinese, chinese.substr(0, 72 * 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(commit_subject(c.goal), c.subject) << c.goal;
  EXPECT_EQ(commit_trailer("abc"), "KOVRA-Delivery: abc");

  EXPECT_EQ(first_nonblank_line("\n \n  x  \ny"), "  x  ");
  // Unlike commit_subject, this helper returns the line untrimmed, so the carriage return stays. A
  // line made only of blanks, tabs or carriage returns still counts as blank.
  EXPECT_EQ(first_nonblank_line("x\r\n"), "x\r");
  EXPECT_EQ(first_nonblank_line(" \r\n\t"), std::nullopt);
}

}  // namespace
}  // namespace kovra::delivery

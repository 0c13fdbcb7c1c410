/*
 * Turns a phone's diff request into a folder, then into one JSON reply, and checks both halves on
 * a temporary repository. The first tests call resolve_diff_dir with a tab or a project path and
 * compare the folder or the error text it gives. The later ones call git_diff_worker directly, on
 * a folder already chosen, and read the reply from an Outbox. The worker gets the request's epoch
 * by value beside a shared counter and a mutex; where the two epochs agree, the reply is on the
 * outbox when the call returns.
 */
#include "mobile_services/git_diff.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "git/git_repo.hpp"

namespace kovra::mobile {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PhoneGitDiff : public test::GitTest {
 protected:
  // A folder that does not exist stands before the real one in projects, so a successful lookup
  // has to get past an entry that cannot be resolved.
  PhoneGitDiff() {
    repo = repo_with_commit(tmp / "proj", "a.txt", "one\ntwo\n");
    fs::create_directories(repo / "sub");
    fs::create_directory_symlink(repo, tmp / "link");
    projects = {(tmp / "missing").string(), repo.string()};
  }
  // The reply queued on `outbox` within a generous limit; none when nothing came.
  static std::optional<json> next_reply(Outbox& outbox, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // The whole batch is taken and its first item parsed; the rest of the batch is lost. A test
      // that counts replies has to call take_all itself.
      auto [items, overflowed] = outbox.take_all();
      if (!items.empty()) return json::parse(items.front().payload);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  Path repo;
  std::vector<std::string> projects;
};

// A named tab decides alone: its worktree if it has one, otherwise its project path. Neither
// /p/proj nor /p/wt/feat is in projects, so the registered list plays no part here. Tab t3 has no
// path and fails although the request names a registered project, so there is no falling back to
// what the phone sent.
TEST_F(PhoneGitDiff, TheFolderOfAPublishedTab) {
  const std::vector<MobileSessionMeta> tabs = {
      {.tabId = "t1", .projectPath = "/p/proj", .worktreePath = "/p/wt/feat"},
      {.tabId = "t2", .projectPath = "/p/proj"},
      {.tabId = "t3"},
  };
  struct Case {
    std::string tab, project;
    Result<std::string> want;
  };
  const std::vector<Case> cases = {
      {"t1", repo.string(), "/p/wt/feat"},  // the worktree, whatever the phone sent
      {"t2", "", "/p/proj"},
      {"t3", repo.string(), fail("会话没有可用的工作目录")},
      {"T1", repo.string(), fail("会话已结束或不存在，请返回列表后重试")},  // byte for byte
      {"gone", "", fail("会话已结束或不存在，请返回列表后重试")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_diff_dir(c.tab, c.project, tabs, projects), c.want) << c.tab;
}

TEST_F(PhoneGitDiff, AProjectNamedWithoutATab) {
  // The answer is the resolved path, not the text sent, and the temporary folder may itself lie
  // behind a link; hence the expected value is canonical too.
  const std::string canonical = fs::canonical(repo).string();
  struct Case {
    std::string project;
    Result<std::string> want;
  };
  // The resolved path must equal a registered project: its subfolder and its parent are both
  // refused. Blank text is reported as no project named, not as a missing folder.
  const std::vector<Case> cases = {
      {repo.string(), canonical},
      {repo.string() + "/", canonical},
      {(repo / "sub" / "..").string(), canonical},
      {(tmp / "link").string(), canonical},  // a link resolves to the project
      {"   ", fail("未指定项目目录")},
      {"", fail("未指定项目目录")},
      {(tmp / "nowhere").string(), fail("目录不存在或无法访问")},
      {(repo / "sub").string(), fail("只能查看已登记项目的差异")},
      {tmp.path().string(), fail("只能查看已登记项目的差异")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_diff_dir("", c.project, {}, projects), c.want) << c.project;
}

TEST_F(PhoneGitDiff, TheWorkerAnswersWithTheDiff) {
  // The commit holds "one" and "two". Replacing the second line counts as one line added and one
  // deleted; new.txt is untracked and must still be listed.
  test::write_file(repo / "a.txt", "one\nTWO\n");
  test::write_file(repo / "new.txt", "fresh\n");
  auto outbox = std::make_shared<Outbox>();
  auto epoch = std::make_shared<std::atomic<uint64_t>>(4);
  git_diff_worker(outbox, repo.string(), "r1", "t1", epoch, 4, std::make_shared<std::mutex>());
  auto reply = next_reply(*outbox, std::chrono::seconds(1));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "gitDiff");
  EXPECT_EQ((*reply)["reqId"], "r1");
  EXPECT_EQ((*reply)["tabId"], "t1");
  EXPECT_EQ((*reply)["projectPath"], repo.string());
  const json& result = (*reply)["result"];
  EXPECT_EQ(result["isGitRepo"], true);
  EXPECT_EQ(result["noHead"], false);
  EXPECT_EQ(result["error"], "");
  ASSERT_EQ(result["files"].size(), 2u) << result.dump();
  // Indexed by path so that the checks do not depend on the order of the files.
  std::map<std::string, json> by_path;
  for (const auto& f : result["files"]) by_path[f["path"]] = f;
  EXPECT_EQ(by_path["a.txt"]["added"], 1);
  EXPECT_EQ(by_path["a.txt"]["deleted"], 1);
  EXPECT_EQ(by_path["new.txt"]["isNew"], true);
}

TEST_F(PhoneGitDiff, AFolderThatIsNoRepositoryIsAnsweredByGit) {
  fs::create_directories(tmp / "plain");
  auto outbox = std::make_shared<Outbox>();
  git_diff_worker(outbox, (tmp / "plain").string(), "", "", std::make_shared<std::atomic<uint64_t>>(0), 0,
                  std::make_shared<std::mutex>());
  auto reply = next_reply(*outbox, std::chrono::seconds(1));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["projectPath"], (tmp / "plain").string());
  // A folder without a repository still gets a full reply: files is an empty array, not null.
  EXPECT_EQ((*reply)["result"]["isGitRepo"], false);
  EXPECT_EQ((*reply)["result"]["files"], json::array());
}

TEST_F(PhoneGitDiff, ADiffTooLargeForThePhoneIsAnsweredWithAnError) {
  // Short changed lines cost the most per byte in the reply.
  std::string before, after;
  // Each text is 60,000 lines of 8 bytes, 480,000 bytes. Over 8 files that makes 480,000 lines
  // removed and 480,000 added.
  for (int i = 0; i < 60'000; ++i) {
    before += "aaaaaaa\n";
    after += "bbbbbbb\n";
  }
  for (int f = 0; f < 8; ++f) test::write_file(repo / ("big" + std::to_string(f) + ".txt"), before);
  // Committed first, so that the second round of writes changes tracked lines instead of adding
  // new files.
  commit_all(repo, "big files");
  for (int f = 0; f < 8; ++f) test::write_file(repo / ("big" + std::to_string(f) + ".txt"), after);
  auto outbox = std::make_shared<Outbox>();
  git_diff_worker(outbox, repo.string(), "r9", "t9", std::make_shared<std::atomic<uint64_t>>(0), 0,
                  std::make_shared<std::mutex>());
  auto [items, overflowed] = outbox->take_all();
  EXPECT_FALSE(overflowed);
  ASSERT_EQ(items.size(), 1u);
  // The error reply has to fit the limit as well. It gives up the whole file list instead of
  // cutting it, and keeps reqId and projectPath so the phone can match it to its request.
  ASSERT_LE(items[0].payload.size(), kMaxDiffReply);
  const json reply = json::parse(items[0].payload);
  EXPECT_EQ(reply["reqId"], "r9");
  EXPECT_EQ(reply["projectPath"], repo.string());
  EXPECT_EQ(reply["result"]["isGitRepo"], true);
  EXPECT_TRUE(reply["result"]["files"].empty());
  EXPECT_TRUE(reply["result"]["error"].get<std::string>().starts_with("改动过大"));
}

TEST_F(PhoneGitDiff, AResultForAPreviousPhoneIsDropped) {
  test::write_file(repo / "a.txt", "changed\n");
  auto outbox = std::make_shared<Outbox>();
  auto epoch = std::make_shared<std::atomic<uint64_t>>(0);
  auto lock = std::make_shared<std::mutex>();
  // The reset holds the lock while the diff runs: the worker finds the new epoch.
  std::unique_lock held(*lock);
  std::thread worker(git_diff_worker, outbox, repo.string(), "r", "", epoch, 0, lock);
  epoch->fetch_add(1);
  held.unlock();
  worker.join();
  EXPECT_FALSE(next_reply(*outbox, std::chrono::seconds(0)));
}

// An error by itself still fills in all four keys, so a reader need not handle missing ones.
TEST(PhoneGitDiffJson, AnErrorAlone) {
  EXPECT_EQ(git_diff_json("x"), json::parse(R"({"error":"x","files":[],"isGitRepo":false,"noHead":false})"));
}

}  // namespace
}  // namespace kovra::mobile

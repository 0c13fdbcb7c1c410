// A project repository with one commit, in private home, config and runtime
// folders, with the fake tools first on PATH: where a delivery run drives a
// fake Codex as implementer and reviewer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "delivery/record.hpp"
#include "git/runner.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"
#include "task_rows.hpp"

namespace kovra::delivery::test_support {

// Waits for a condition another thread brings about; false when it never
// came. The limit is generous for a loaded machine and the sanitizer build.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class CodexProject : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(tmp / "proj" / "src");
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "run");
    fs::permissions(tmp / "run", fs::perms::owner_all);
    repo = fs::canonical(tmp / "proj");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                                 {"config", "user.name", "Test"},
                                                 {"config", "user.email", "test@example.invalid"},
                                                 {"config", "commit.gpgsign", "false"}}) {
      auto done = git::run_git_in(repo, args);
      ASSERT_TRUE(done) << done.error();
    }
    test::write_file(repo / "src" / "a.txt", "one\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "-A"}, {"commit", "-q", "-m", "init"}}) {
      auto done = git::run_git_in(repo, args);
      ASSERT_TRUE(done) << done.error();
    }
    auto head = git::run_git_in(repo, {"rev-parse", "HEAD"});
    ASSERT_TRUE(head) << head.error();
    base = *head;
    while (!base.empty() && (base.back() == '\n' || base.back() == ' ')) base.pop_back();
  }

  // A task `id` on the project from `base`: Codex on both sides, asked to
  // write src/b.txt. Stage, detail and commands are the caller's.
  Record codex_record(const std::string& id) const {
    Record r;
    r.task.id = id;
    r.task.projectPath = repo.string();
    r.task.goal = "写入 b 文件";
    r.task.base = base;
    r.task.codingEngine = "codex";
    r.task.reviewEngine = "codex";
    r.request.goal = r.task.goal;
    r.request.scope = {"src/"};
    r.request.acceptance = {"写入 b"};
    r.request.codingEngine = "codex";
    r.request.reviewEngine = "codex";
    r.source = repo.string();
    r.base = base;
    return r;
  }

  // Codex that writes `touch` (a fake-tool touch rule) and `report` when it
  // implements, and answers `review` when it reviews read-only.
  void install_codex_rules(const nlohmann::json& touch, const nlohmann::json& report, const nlohmann::json& review,
                           const nlohmann::json& implement_extra) {
    nlohmann::json implement = {{"args", {"exec", "--sandbox", "workspace-write"}},
                                {"match", "prefix"},
                                {"touch", touch},
                                {"writeFile", {{"after", "-o"}, {"content", report.dump()}}}};
    implement.update(implement_extra);
    tools.install("codex", {{"rules",
                             {implement,
                              {{"args", {"exec", "--sandbox", "read-only"}},
                               {"match", "prefix"},
                               {"writeFile", {{"after", "-o"}, {"content", review.dump()}}}}}}});
  }

  // The row the start would have written for `r`.
  static void insert(const Record& r) { insert_task(r, "key-" + r.task.id); }

  test::TempDir tmp;
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp / "config").string()};
  test::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (tmp / "run").string()};
  test::ScopedEnv home{"HOME", (tmp / "home").string()};
  test::FakeTools tools;
  test::ScopedEnv path{"PATH", tools.path_with_bin()};
  std::filesystem::path repo;
  std::string base;
};

}  // namespace kovra::delivery::test_support

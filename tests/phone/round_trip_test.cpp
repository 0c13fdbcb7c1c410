// The scripted phone asks the gateway for diffs served by the phone services.
#include <gtest/gtest.h>

#include "mobile/creds.hpp"
#include "mobile/gateway_fixture.hpp"
#include "mobile_services/dispatch.hpp"

namespace kovra::test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void git(const fs::path& dir, std::vector<std::string> args) {
  platform::RunOptions o;
  o.program = "git";
  o.args = {"-C", dir.string(),          "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
            "-c", "commit.gpgsign=false"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.time_limit = std::chrono::seconds(30);
  auto out = platform::run(o);
  ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr : out.error());
}

class PhoneDiffRoundTrip : public GatewayTest {
 protected:
  PhoneDiffRoundTrip() {
    repo = dir / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    write_file(repo / "a.txt", "one\n");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "--no-verify", "-m", "first"});
    write_file(repo / "a.txt", "one\ntwo\n");
    fs::create_directories(dir / "outside");
    m.projects = [this] { return std::vector<mobile::ProjectRef>{{"repo", repo.string()}}; };
    m.services.serve = mobile::make_serve(m, {});
    m.published_tabs = {{.tabId = "t1", .projectPath = (dir / "outside").string(), .worktreePath = repo.string()}};
  }
  // The gateway's threads read the members below: they end first.
  ~PhoneDiffRoundTrip() override { stop_and_wait(); }

  fs::path repo;
  ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(PhoneDiffRoundTrip, DiffsOfATabAndOfAProjectAndARefusal) {
  start_gateway();
  auto out = run_phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(token())}},
      {{"count", "p"}, {"n", 3}},
      {{"send", "p"}, {"text", {{"type", "gitDiff"}, {"tabId", "t1"}, {"reqId", "r1"}}}},
      {{"send", "p"}, {"text", {{"type", "gitDiff"}, {"projectPath", (dir / "outside").string()}, {"reqId", "r2"}}}},
      {{"send", "p"}, {"text", {{"type", "gitDiff"}, {"projectPath", repo.string() + "/"}, {"reqId", "r3"}}}},
      {{"typed", "p"}, {"type", "gitDiff"}, {"n", 3}},
  }));
  std::map<std::string, json> by_req;
  for (const auto& message : out["received"]["p"])
    if (message["type"] == "gitDiff") by_req[message["reqId"]] = message;
  ASSERT_EQ(by_req.size(), 3u) << out.dump();

  EXPECT_EQ(by_req["r1"]["tabId"], "t1");
  EXPECT_EQ(by_req["r1"]["projectPath"], repo.string());
  const json& files = by_req["r1"]["result"]["files"];
  ASSERT_EQ(files.size(), 1u) << by_req["r1"].dump();
  EXPECT_EQ(files[0]["path"], "a.txt");
  EXPECT_EQ(files[0]["added"], 1);

  EXPECT_EQ(
      by_req["r2"],
      (json{
          {"projectPath", ""},
          {"reqId", "r2"},
          {"result",
           {{"error", "只能查看已登记项目的差异"}, {"files", json::array()}, {"isGitRepo", false}, {"noHead", false}}},
          {"tabId", ""},
          {"type", "gitDiff"}}));

  EXPECT_EQ(by_req["r3"]["projectPath"], fs::canonical(repo).string());
  EXPECT_EQ(by_req["r3"]["result"]["files"].size(), 1u);
}

}  // namespace
}  // namespace kovra::test

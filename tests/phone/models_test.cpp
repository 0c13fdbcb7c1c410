#include "mobile_services/models.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::mobile {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The workers against a fake agy named by its full path, in a private home.
class PhoneModels : public ::testing::Test {
 protected:
  std::vector<json> sent() {
    std::vector<json> out;
    for (auto& m : outbox->take_all().first) out.push_back(json::parse(m.payload));
    return out;
  }
  std::size_t runs(const std::string& name) { return tools.records(name).size(); }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv config_env{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  test::ScopedEnv path_env{"PATH", "/usr/bin:/bin"};
  test::ScopedEnv npm_env{"NPM_CONFIG_PREFIX", std::nullopt};
  test::FakeTools tools;
  OutboxPtr outbox = std::make_shared<Outbox>();
};

TEST_F(PhoneModels, TheListComesFromTheCacheWithinItsLifetime) {
  const fs::path agy =
      tools.install("agy", {{"stdout", "Fetching models...\n\nlonely\ngemini-3-pro  Gemini 3 Pro\nflash Flash\n"}});
  list_models_worker(outbox, agy.string());
  list_models_worker(outbox, agy.string());
  const json want = json::parse(R"({"mode":"official","models":[
      {"displayName":"Gemini 3 Pro","group":"native","id":"gemini-3-pro"},
      {"displayName":"Flash","group":"native","id":"flash"}],"type":"models"})");
  EXPECT_EQ(sent(), (std::vector<json>{want, want}));
  EXPECT_EQ(runs("agy"), 1u);
}

TEST_F(PhoneModels, AnEmptyListAsksAgainEveryTime) {
  const fs::path agy = tools.install("agy-empty", {{"stdout", "Fetching models...\n"}});
  list_models_worker(outbox, agy.string());
  list_models_worker(outbox, agy.string());
  const json want = json::parse(R"({"mode":"official","models":[],"type":"models"})");
  EXPECT_EQ(sent(), (std::vector<json>{want, want}));
  EXPECT_EQ(runs("agy-empty"), 2u);
}

TEST_F(PhoneModels, AMissingOrFailingToolGivesAnError) {
  const fs::path failing = tools.install("agy-fail", {{"stderr", "boom\n"}, {"exitCode", 3}});
  for (const fs::path& agy : {home.path() / "no-such-agy", failing}) {
    list_models_worker(outbox, agy.string());
    auto got = sent();
    ASSERT_EQ(got.size(), 1u) << agy;
    EXPECT_EQ(got[0]["type"], "models");
    EXPECT_EQ(got[0]["mode"], "official");
    EXPECT_EQ(got[0]["models"], json::array());
    ASSERT_TRUE(got[0]["error"].is_string());
    EXPECT_FALSE(got[0]["error"].get<std::string>().empty());
  }
}

TEST_F(PhoneModels, QuotaWithoutACache) {
  list_quota_worker(outbox);
  auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "quota");
  const json& q = got[0]["quota"];
  EXPECT_EQ(q["status"], "no_credentials");
  EXPECT_EQ(q["message"], "打开任意 agy 会话后自动同步账号配额");
  EXPECT_EQ(q["tiers"], json::array());
  EXPECT_TRUE(q["extraUsage"].is_null());
  EXPECT_TRUE(q["subscription"].is_null());
}

TEST_F(PhoneModels, OptimisingAPrompt) {
  const fs::path agy = tools.install("agy", {{"stdout", "  A better prompt\n"}});
  struct Case {
    std::string model, optimizer_model;
    std::optional<std::string> model_arg;
  };
  const std::vector<Case> cases = {{"", "opt-model", "opt-model"}, {"asked", "opt-model", "asked"}, {"", "", {}}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    optimize_prompt_worker(outbox, {.raw = "make it faster", .model = c.model}, "r" + std::to_string(i),
                           c.optimizer_model, agy.string(), std::nullopt);
    EXPECT_EQ(sent(),
              (std::vector<json>{
                  {{"reqId", "r" + std::to_string(i)}, {"text", "A better prompt"}, {"type", "optimizeResult"}}}));
    const auto records = tools.records("agy");
    ASSERT_EQ(records.size(), i + 1);
    const std::vector<std::string> args = records.back()["args"];
    auto at = std::find(args.begin(), args.end(), "--model");
    if (c.model_arg) {
      ASSERT_NE(at, args.end()) << json(args).dump();
      EXPECT_EQ(*(at + 1), *c.model_arg);
    } else {
      EXPECT_EQ(at, args.end()) << json(args).dump();
    }
  }
}

TEST_F(PhoneModels, ABlankIdeaIsRefusedWithoutRunningTheTool) {
  const fs::path agy = tools.install("agy", {{"stdout", "x\n"}});
  optimize_prompt_worker(outbox, {.raw = "  \n"}, "q", "", agy.string(), std::nullopt);
  EXPECT_EQ(sent(), (std::vector<json>{{{"error", "请先填写原始想法"}, {"reqId", "q"}, {"type", "optimizeResult"}}}));
  EXPECT_EQ(runs("agy"), 0u);
}

TEST_F(PhoneModels, ASilentToolIsAnError) {
  const fs::path agy = tools.install("agy", {{"stdout", "\n"}});
  optimize_prompt_worker(outbox, {.raw = "idea"}, "", "", agy.string(), std::nullopt);
  EXPECT_EQ(sent(), (std::vector<json>{{{"error", "agy 未返回优化文本，请确认已完成 Google 账号登录"},
                                        {"reqId", ""},
                                        {"type", "optimizeResult"}}}));
}

}  // namespace
}  // namespace kovra::mobile

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/quota_commands.hpp"
#include "quota/models_cache.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::quota {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<ModelEntry>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id + "|" + m.displayName + "|" + m.group);
  return out;
}

TEST(AgyModelsOutput, OnlyUsableLinesBecomeEntries) {
  const std::string output =
      "Fetching models...\r\n"
      "\n"
      "  gemini-3-pro      Gemini 3 Pro  \r\n"
      "tarvik/fast  Gateway fast\n"
      "* gemini-old  Starred\n"
      "| id | name |\n"
      "+-----+------+\n"
      "MODEL   NAME\n"
      "lonely\n"
      "Fetching\n"
      "models/gemini-2.5-flash@001:latest_x\u3000Flash (preview)\n"
      "gemini-\u00e9 Accented\n"
      "tarvik Gateway-name-alone\n"
      "Fetching  x\n"
      "Fetchingx y";
  EXPECT_EQ(texts(parse_agy_models(output)), (std::vector<std::string>{
                                                 "gemini-3-pro|Gemini 3 Pro|native",
                                                 "MODEL|NAME|native",
                                                 "models/gemini-2.5-flash@001:latest_x|Flash (preview)|native",
                                                 "tarvik|Gateway-name-alone|native",
                                                 "Fetchingx|y|native",
                                             }));
  EXPECT_TRUE(parse_agy_models("").empty());
}

// The cache around a real (fake) agy, with a clock the test moves.
class AgyModelCacheTest : public ::testing::Test {
 protected:
  AgyModelCacheTest() {
    a = tools.install("agy", {{"stdout", "Fetching models...\ngemini-3-pro  Gemini 3 Pro\n"}});
    b = tools.install("agy-b", {{"stdout", "gemini-3-flash Gemini 3 Flash\n"}});
  }
  std::size_t runs(const std::string& name) { return tools.records(name).size(); }
  Result<std::vector<std::string>> get(const fs::path& path) {
    auto r = cache.get(path.string());
    if (!r) return fail(r.error());
    return texts(*r);
  }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv path_env{"PATH", home.path().string()};  // no agy to find
  test::ScopedEnv npm_env{"NPM_CONFIG_PREFIX", std::nullopt};
  test::FakeTools tools;
  fs::path a, b;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  AgyModelCache cache{{}, [this] { return now; }};
};

TEST_F(AgyModelCacheTest, FreshForThreeHundredSecondsPerPath) {
  const std::vector<std::string> pro{"gemini-3-pro|Gemini 3 Pro|native"};
  EXPECT_EQ(get(a), pro);
  EXPECT_EQ(tools.records("agy").at(0)["args"], nlohmann::json({"models"}));
  now += 299s;
  EXPECT_EQ(get(a), pro);
  EXPECT_EQ(runs("agy"), 1u);
  now -= 600s;  // a stored moment in the future counts as fresh
  EXPECT_EQ(get(a), pro);
  EXPECT_EQ(runs("agy"), 1u);
  now += 601s;  // 300 s after the fetch
  EXPECT_EQ(get(a), pro);
  EXPECT_EQ(runs("agy"), 2u);

  // Another path replaces the entry; the first path then misses.
  EXPECT_EQ(get(b), (std::vector<std::string>{"gemini-3-flash|Gemini 3 Flash|native"}));
  EXPECT_EQ(get(b).value().size(), 1u);
  EXPECT_EQ(runs("agy-b"), 1u);
  EXPECT_EQ(get(a), pro);
  EXPECT_EQ(runs("agy"), 3u);
}

TEST_F(AgyModelCacheTest, FailuresAndEmptyListsAreNotStored) {
  EXPECT_TRUE(get(a));
  // A failure of another path leaves the entry: the first path still hits.
  tools.install("agy-b", {{"exitCode", 2}});
  EXPECT_EQ(get(b).error(), "执行失败，退出码 2");
  tools.install("agy-b", {{"stderr", "network unreachable\n"}, {"exitCode", 1}});
  EXPECT_EQ(get(b).error(), "network unreachable");
  now += 10s;
  EXPECT_TRUE(get(a));
  EXPECT_EQ(runs("agy"), 1u);

  // Nothing usable: an empty list, and agy is asked again every time.
  tools.install("agy-b", {{"stdout", "Fetching models...\nno-models\n"}});
  EXPECT_EQ(get(b).value(), std::vector<std::string>{});
  EXPECT_EQ(get(b).value(), std::vector<std::string>{});
  EXPECT_EQ(runs("agy-b"), 4u);
  EXPECT_TRUE(get(a));
  EXPECT_EQ(runs("agy"), 1u);

  EXPECT_TRUE(cache.get((tools.dir() / "missing-agy").string()).error().starts_with("无法启动 agy: "));
}

// --- list_models ----------------------------------------------------------------

class ListModels : public ::testing::Test {
 protected:
  ListModels() {
    app::register_quota_commands(table);
    loop.attach(app);
    state = &app.manage(std::make_unique<app::AppState>(app::Config{}));
  }
  void settings(bool gateway, std::string base, std::string agy) {
    state->with_config([&](app::Config& c) {
      c.settings.tarvik.enabled = gateway;
      c.settings.tarvik.baseUrl = std::move(base);
      c.settings.agyPath = std::move(agy);
    });
  }
  std::string call() { return test::answer_text(test::call_command(app, table, "list_models", "{}")); }
  void gateway_models() {
    server.route("GET /v1/models", test::json_response(200, R"({"data":[
      {"id":"fast","display_name":"Fast"},{"id":"tarvik/deep"},{"id":"fast","display_name":"Fast again"}]})"));
  }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv path_env{"PATH", home.path().string()};  // no agy to find
  test::ScopedEnv npm_env{"NPM_CONFIG_PREFIX", std::nullopt};
  test::FakeTools tools;
  test::FakeHttpServer server;
  app::App app;
  app::CommandTable table;
  test::MainLoop loop;
  app::AppState* state = nullptr;
  const std::string stopped = "http://127.0.0.1:" + std::to_string(test::closed_port());
};

TEST_F(ListModels, NativeFirstThenTheGateway) {
  const fs::path agy = tools.install("agy", {{"stdout", "gemini-3-pro  Gemini 3 Pro\ngemini-3-flash Flash\n"}});
  gateway_models();
  const std::string native = R"({"id":"gemini-3-pro","displayName":"Gemini 3 Pro","group":"native"},)"
                             R"({"id":"gemini-3-flash","displayName":"Flash","group":"native"})";

  // Switched off: the gateway is never asked, even with its address set.
  settings(false, server.url(), agy.string());
  EXPECT_EQ(call(), "ok [" + native + "]");
  EXPECT_EQ(server.request_count(), 0u);

  settings(true, " " + server.url() + "/ ", agy.string());
  EXPECT_EQ(call(), "ok [" + native +
                        R"(,{"id":"tarvik/fast","displayName":"Fast · Tarvik","group":"tarvik"},)"
                        R"({"id":"tarvik/deep","displayName":"tarvik/deep · Tarvik","group":"tarvik"},)"
                        R"({"id":"tarvik/fast","displayName":"Fast again · Tarvik","group":"tarvik"}])");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/models");
  EXPECT_EQ(tools.records("agy").size(), 1u);  // the agy list came from the cache

  // The gateway stopped: agy's list alone, no failure.
  settings(true, stopped, agy.string());
  EXPECT_EQ(call(), "ok [" + native + "]");
}

TEST_F(ListModels, FailsOnlyWhenBothSourcesGiveNothing) {
  const fs::path agy = tools.install("agy", {{"stderr", "not signed in\n"}, {"exitCode", 1}});
  settings(false, server.url(), agy.string());
  EXPECT_EQ(call(), "error 没有可用模型");
  tools.install("agy", {{"stdout", "Fetching models...\n"}});
  EXPECT_EQ(call(), "error 没有可用模型");

  // The gateway's own message when it is on and failing.
  settings(true, stopped + "/", agy.string());
  EXPECT_TRUE(call().starts_with("error 无法读取 Tarvik 模型清单（" + stopped + "）：")) << call();

  // agy failing, the gateway delivering.
  gateway_models();
  settings(true, server.url(), (tools.dir() / "no-such-agy").string());
  EXPECT_EQ(call(), R"(ok [{"id":"tarvik/fast","displayName":"Fast · Tarvik","group":"tarvik"},)"
                    R"({"id":"tarvik/deep","displayName":"tarvik/deep · Tarvik","group":"tarvik"},)"
                    R"({"id":"tarvik/fast","displayName":"Fast again · Tarvik","group":"tarvik"}])");
}

}  // namespace
}  // namespace kovra::quota

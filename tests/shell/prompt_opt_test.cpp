/*
 * Drives the prompt optimiser from the text it builds to the agy run it starts. The pure parts,
 * build_prompt and run_settings, are compared as strings. The rest installs a scripted agy in a
 * temporary folder, calls optimize and reads back the arguments and environment which that agy
 * recorded. A fake HTTP server plays the gateway where a model has to be looked up.
 */
#include "prompt_opt.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/fake_http_server.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::prompt_opt {
namespace {

using Json = nlohmann::json;

// Compared as compact text, so the order of the entries counts too. Each tool stands in the list
// twice, once with (*) and once bare.
constexpr std::string_view kDenyOnly =
    R"x({"permissions":{"deny":["read_file(*)","write_file(*)","edit_file(*)","run_command(*)","manage_task(*)",)x"
    R"x("search_web(*)","invoke_subagent(*)","call_mcp_tool(*)","read_file","write_file","edit_file","run_command",)x"
    R"x("manage_task","search_web","invoke_subagent","call_mcp_tool"]}})x";

// Cuts off the fixed instructions before the marker, so the tests don't depend on their wording. A
// missing marker gives a text that no expectation equals.
std::string tail_after(const std::string& prompt, std::string_view marker) {
  auto at = prompt.find(marker);
  return at == std::string::npos ? "<missing>" : prompt.substr(at);
}

TEST(PromptOptimiser, PromptSections) {
  OptimizeReq req{" idea \n", "", "", "earlier", ""};
  // A previous result without feedback is left out.
  EXPECT_EQ(tail_after(build_prompt(req), "<原始想法>"), "<原始想法>\nidea\n</原始想法>");
  // Without feedback nothing may follow the idea, neither the earlier result nor the closing
  // instruction.
  EXPECT_TRUE(build_prompt(req).ends_with("</原始想法>"));

  req.feedback = "shorter";
  EXPECT_EQ(tail_after(build_prompt(req), "<原始想法>"),
            "<原始想法>\nidea\n</原始想法>\n\n<上一版优化稿>\nearlier\n</上一版优化稿>\n\n<修改反馈>\nshorter\n</修改反馈>"
            "\n\n请按<修改反馈>调整上面的优化稿，仍只输出调整后的指令正文：");
  // An empty previous result drops its own section alone; the feedback and the closing instruction
  // stay.
  req.previous = "";
  EXPECT_EQ(tail_after(build_prompt(req), "</原始想法>"),
            "</原始想法>\n\n<修改反馈>\nshorter\n</修改反馈>\n\n请按<修改反馈>调整上面的优化稿，仍只输出调整后的指令正文：");
}

TEST(PromptOptimiser, ContextIsCutAtTwelveThousandCharacters) {
  std::string context;
  // The character takes three bytes in UTF-8, so 12001 of them are 36003 bytes. A limit counted in
  // bytes would keep 4000 characters, not 12000. The closing tag right behind the kept text in the
  // search below shows that the 12001st is gone.
  for (int i = 0; i < 12001; ++i) context += "语";
  OptimizeReq req{"x", context, "", "", ""};
  const std::string prompt = build_prompt(req);
  std::string kept;
  for (int i = 0; i < 12000; ++i) kept += "语";
  EXPECT_NE(prompt.find("<当前对话上下文>\n" + kept + "\n</当前对话上下文>\n\n<原始想法>"), std::string::npos);
}

TEST(PromptOptimiser, RunSettingsWithoutTheGatewayAreTheDenyList) {
  EXPECT_EQ(kovra::json::dump_compact(run_settings(std::nullopt)), kDenyOnly);
}

// Each optimize call that reaches agy adds a record, and last_args and last_env read the newest;
// they need at least one run before them. The member path is built from tools, so it must stay
// declared after it; PATH is then restored before the tools go.
class OptimiserRun : public ::testing::Test {
 protected:
  std::filesystem::path install(Json script) { return tools.install("agy", std::move(script)); }
  Json last_args() { return tools.records("agy").back()["args"]; }
  Json last_env() { return tools.records("agy").back()["env"]; }

  test::FakeTools tools;
  test::ScopedEnv path{"PATH", tools.path_with_bin()};
};

TEST_F(OptimiserRun, DirectRunArgumentsAndResult) {
  // The blanks and the line break around the output are trimmed, but the quotation marks belong to
  // the answer and stay.
  const auto agy = install({{"stdout", "  \"quoted\"\n"}, {"recordEnv", {"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL"}}});
  auto r = optimize(OptimizeReq{"idea", "", "", "", " m1 "}, "default-model", agy.string(), std::nullopt, "tok");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "\"quoted\"");
  Json args = last_args();
  // Two for -p and the prompt, six fixed ones, the settings text and two for the model make 11.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[0], "-p");
  // The model is absent from this request and the prompt is still the same: it travels in --model
  // alone.
  EXPECT_EQ(args[1], build_prompt(OptimizeReq{"idea", "", "", "", ""}));
  EXPECT_EQ(Json::array({args[2], args[3], args[4], args[5], args[6], args[7]}),
            Json::array({"--disable-slash-commands", "--output-format", "text", "--print-timeout", "90s", "--settings"}));
  EXPECT_EQ(args[8], kDenyOnly);
  EXPECT_EQ(args[9], "--model");
  EXPECT_EQ(args[10], "m1");
  // The token given to optimize is of no use without a gateway address and must not reach agy.
  EXPECT_TRUE(last_env()["GEMINI_API_KEY"].is_null());

  // Without a model anywhere: no --model.
  ASSERT_TRUE(optimize(OptimizeReq{"idea", "", "", "", ""}, " ", agy.string(), std::nullopt, "tok"));
  // 11 less the two for the model; a default of blanks counts as no model.
  EXPECT_EQ(last_args().size(), 9u);
}

TEST_F(OptimiserRun, Failures) {
  const auto agy = install({{"rules",
                             {{{"args", {"-p"}}, {"match", "prefix"}, {"name", "agy"}, {"stdout", " \n "}}}}});
  EXPECT_EQ(optimize(OptimizeReq{" \n ", "", "", "", ""}, "", agy.string(), std::nullopt, "").error(),
            "请先填写原始想法");
  // Checked before the next call, which does start agy: a blank idea is refused without a run.
  EXPECT_TRUE(tools.records("agy").empty());
  EXPECT_EQ(optimize(OptimizeReq{"idea", "", "", "", ""}, "", agy.string(), std::nullopt, "").error(),
            "agy 未返回优化文本，请确认已完成 Google 账号登录");

  // The error quotes what agy printed, cut from 300 to 240 characters.
  const auto failing = install({{"stdout", std::string(300, 'x') + "\n"}, {"exitCode", 2}});
  EXPECT_EQ(optimize(OptimizeReq{"idea", "", "", "", ""}, "", failing.string(), std::nullopt, "").error(),
            "agy 优化调用失败（退出码 2）：" + std::string(240, 'x'));

  // No agy anywhere: the start fails.
  test::ScopedEnv empty_path{"PATH", (tools.dir() / "empty").string()};
  const std::string missing = (tools.dir() / "nope").string();
  auto r = optimize(OptimizeReq{"idea", "", "", "", ""}, "", missing, std::nullopt, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法启动 agy CLI（")) << r.error();
}

// agy may leave a helper running that holds its output open: the answer comes
// once agy has ended, and the helper is left alone.
TEST_F(OptimiserRun, AHelperAgyLeftRunningDoesNotHoldTheAnswer) {
  test::adopt_orphans();
  // The helper would hold the output open for 300 s, far beyond the 60 s allowed below, so an
  // answer in time can't have come from its end.
  const auto agy = install({{"stdout", "better prompt\n"}, {"grandchild", {{"sleepMs", 300000}, {"keepStdio", true}}}});
  auto run = std::async(std::launch::async, [&] {
    return optimize(OptimizeReq{"idea", "", "", "", ""}, "", agy.string(), std::nullopt, "");
  });
  const bool answered = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The helper is ended before the first ASSERT that can leave the body. The future from
  // std::async blocks in its destructor until the task is done, so leaving earlier could hang for
  // as long as the helper sleeps.
  EXPECT_TRUE(test::end_grandchild(tools.records("agy"))) << "the helper was killed";
  ASSERT_TRUE(answered) << "the optimiser waited for the helper's end";
  auto r = run.get();
  EXPECT_EQ(r ? *r : r.error(), "better prompt");
}

TEST_F(OptimiserRun, GatewayRoutes) {
  const auto agy = install({{"stdout", "ok"}, {"recordEnv", {"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL"}}});
  test::FakeHttpServer gateway;
  gateway.route("GET /v1/models", test::json_response(200, R"({"data":[{"id":"gpt-x"}]})"));
  const std::string base = gateway.url();

  // A listed id without the prefix goes through the gateway.
  ASSERT_TRUE(optimize(OptimizeReq{"idea", "", "", "", "gpt-x"}, "", agy.string(), base + "/", "secret-token"));
  Json args = last_args();
  // The prefix is added to the listed id, and the settings stay at index 8 as in a direct run.
  EXPECT_EQ(args.back(), "tarvik/gpt-x");
  Json settings = Json::parse(args[8].get<std::string>());
  EXPECT_EQ(settings["modelProvider"], "gemini");
  EXPECT_TRUE(settings.contains("customModelsConfig"));
  EXPECT_EQ(last_env()["GEMINI_API_KEY"], "secret-token");
  // The address was passed with a slash at its end, which agy must not see.
  EXPECT_EQ(last_env()["GOOGLE_GEMINI_BASE_URL"], base);

  // No model: a direct run without the variables.
  ASSERT_TRUE(optimize(OptimizeReq{"idea", "", "", "", ""}, "", agy.string(), base, "secret-token"));
  EXPECT_EQ(last_args().size(), 9u);
  EXPECT_TRUE(last_env()["GEMINI_API_KEY"].is_null());

  // Gateway down: a prefixed model fails with the client's text, another runs direct.
  const std::string down = "http://127.0.0.1:1";
  // A prefixed model can only be served by the gateway, so there is no direct run to fall back on.
  // An unprefixed one that can't be looked up is passed on as it stands, with the deny list.
  auto r = optimize(OptimizeReq{"idea", "", "", "", "tarvik/gpt-x"}, "", agy.string(), down, "t");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  ASSERT_TRUE(optimize(OptimizeReq{"idea", "", "", "", "other"}, "", agy.string(), down, "t"));
  EXPECT_EQ(last_args().back(), "other");
  EXPECT_EQ(last_args()[8], kDenyOnly);
}

}  // namespace
}  // namespace kovra::prompt_opt

// The model draft of a request through the command, with a fake agy that
// answers scripted JSON in a real repository.
#include "delivery/draft.hpp"

#include <gtest/gtest.h>

#include "delivery_app.hpp"
#include "support/fake_tool.hpp"

namespace kovra::delivery {
namespace {

using json::Json;

// Runs every draft through the registered command table, so parsing, limits and the git checks are
// tested together. The base SetUp calls agy_path() after the whole object is built, so `tools`
// already exists when the override uses it.
class DraftCommand : public test_support::DeliveryApp {
 protected:
  std::string agy_path() override { return tools.install("agy", {{"stdout", "{}"}}).string(); }
  // The fake answers with this structured output (or exits with `code`).
  void answer(const Json& structured, int code = 0, bool with_output = true) {
    // The structured part sits inside an envelope beside status and response. With `with_output`
    // false the key is absent altogether, which is a different answer from a null value.
    Json out = {{"status", "SUCCESS"}, {"response", "ok"}};
    if (with_output) out["structured_output"] = structured;
    // A log line comes before the JSON, so the reader has to find the answer in mixed output. The
    // stderr text shows up in the error expected for a non-zero exit.
    tools.install("agy", {{"stdout", "log line\n" + out.dump() + "\n"}, {"stderr", "boom\n"}, {"exitCode", code}});
  }
  std::string draft(const std::string& goal, Json manual = nullptr, const Path& folder = {}) {
    // An empty `folder` stands for the registered project. A null `manual` is left out of the
    // arguments, while true and false are both sent.
    Json args = {{"sourcePath", (folder.empty() ? source : folder).string()}, {"goal", goal}};
    if (!manual.is_null()) args["manual"] = manual;
    return call("auto_delivery_draft", args);
  }
  // Counts starts of the fake agy, which is how the tests prove that a refusal or a manual draft
  // never reached the model.
  size_t runs() const { return tools.records("agy").size(); }
  // Run folders the runner left in the private temporary folder.
  size_t leftovers() const {
    size_t n = 0;
    std::error_code ec;
    // Uses the error_code forms so that a folder vanishing during the walk ends the count instead
    // of throwing. Each matching name adds 1, since the bool converts to an integer.
    for (std::filesystem::recursive_directory_iterator it(runtime.path(), ec), end; !ec && it != end; it.increment(ec))
      n += it->path().filename().string().starts_with("kovra-");
    return n;
  }

  test::FakeTools tools;
};

TEST_F(DraftCommand, ModelAnswersAreReadStrictly) {
  // Carries a `base` and an `extra` key that the schema does not allow, plus an empty command, to
  // show what is dropped and what is kept.
  const Json good = Json::parse(R"({"goal":"提示原因","scope":["src/"],"commands":[["git","status"],[]],)"
                                R"("questions":[],"acceptance":["失败时提示"],"base":"from-model","extra":1})");
  answer(good);
  const Json d = ok(draft("  登录失败时提示原因\n"));
  // The model's `base` is replaced by the real HEAD and `extra` is gone, but the empty command
  // stays. The goal is the model's wording, not the text the user typed.
  EXPECT_EQ(d.dump(), Json::parse(R"({"goal":"提示原因","scope":["src/"],"commands":[["git","status"],[]],)"
                                  R"("questions":[],"acceptance":["失败时提示"],"base":")" +
                                  base + "\"}")
                          .dump());
  // The read-only run in the canonical folder, with the fixed brief and schema.
  ASSERT_EQ(runs(), 1u);
  const auto record = tools.records("agy").at(0);
  EXPECT_EQ(record["cwd"], source.string());
  const auto args = record["args"].get<std::vector<std::string>>();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "-p");
  // The goal reaches the prompt untrimmed, with its leading blanks and final newline. The next two
  // checks pin literal text, because this one only compares the prompt with the function that
  // builds it.
  EXPECT_EQ(args[1], draft_prompt(source, "  登录失败时提示原因\n"));
  EXPECT_TRUE(args[1].starts_with("只读勘察目录 " + source.string() + " 中的项目，你没有写入权限"));
  EXPECT_TRUE(args[1].ends_with("否则返回空列表。\n\n需求：  登录失败时提示原因\n"));
  EXPECT_NE(std::find(args.begin(), args.end(), "--json-schema"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--add-dir"), args.end());
  // Pins the schema as text. It requires `acceptance`, yet the reader is more lenient: the first
  // case below omits it and gets an empty list.
  EXPECT_EQ(
      draft_schema().dump(),
      R"({"type":"object","additionalProperties":false,"required":["goal","scope","commands","questions","acceptance"],)"
      R"("properties":{"goal":{"type":"string"},"scope":{"type":"array","items":{"type":"string"}},)"
      R"("commands":{"type":"array","items":{"type":"array","items":{"type":"string"}}},)"
      R"("questions":{"type":"array","items":{"type":"string"}},)"
      R"("acceptance":{"type":"array","items":{"type":"string"}}}})");

  struct Case {
    std::string name;
    Json structured;
    int code;
    bool with_output;
    std::string expected;
  };
  // Only `acceptance` may be missing; a missing `questions` is an error. In the "too long" case
  // the goal alone has 131072 characters, so the draft around it is larger still. Exit code 3 is
  // reported together with the stderr text, without its final newline.
  const std::vector<Case> cases = {
      {"no acceptance", Json::parse(R"({"goal":"g","scope":[],"commands":[],"questions":["选哪种？"]})"), 0, true,
       R"(ok {"goal":"g","scope":[],"commands":[],"questions":["选哪种？"],"acceptance":[],"base":")" + base + "\"}"},
      {"commands as strings", Json::parse(R"({"goal":"g","scope":[],"commands":["npm test"],"questions":[]})"), 0, true,
       "error invalid type: string \"npm test\", expected a sequence"},
      {"no questions", Json::parse(R"({"goal":"g","scope":[],"commands":[]})"), 0, true,
       "error missing field `questions`"},
      {"not an object", Json::array(), 0, true, "error invalid type: sequence, expected struct Draft"},
      {"too long",
       Json::parse(R"({"goal":")" + std::string(131072, 'x') + R"(","scope":[],"commands":[],"questions":[]})"), 0,
       true, "error 整理结果超过大小上限"},
      {"no structured answer", nullptr, 0, false, "error 整理需求失败：模型没有返回结构化草稿"},
      {"agy failed", nullptr, 3, false, "error 整理需求失败：agy 执行失败（3）\nboom"},
  };
  for (const auto& c : cases) {
    answer(c.structured, c.code, c.with_output);
    EXPECT_EQ(draft("目标"), c.expected) << c.name;
  }
  // Checked after eight drafts, six of them failed, so the run folder must be removed on the error
  // paths too.
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(DraftCommand, RefusedBeforeAnyRunAndManualDrafts) {
  const Path plain = tmp / "plain";
  std::filesystem::create_directories(plain);
  const Path empty = init_repo(tmp / "empty");
  // The `manual` values vary on purpose: a manual draft also needs a repository, because its base
  // is the HEAD commit.
  const std::vector<std::tuple<std::string, std::string, Json, Path>> refusals = {
      {"blank", " \n\t", nullptr, {}},
      {"over the limit", std::string(32769, 'a'), nullptr, {}},
      {"not a repository", "目标", true, plain},
      {"no commit", "目标", nullptr, empty},
      {"no folder", "目标", false, tmp / "missing"},
  };
  for (const auto& [name, goal, manual, folder] : refusals)
    EXPECT_TRUE(draft(goal, manual, folder).starts_with("error ")) << name;
  EXPECT_EQ(draft(" \n", nullptr), "error 请填写任务需求");
  EXPECT_EQ(runs(), 0u);

  // The limit is inclusive: 32768 characters pass here and 32769 were refused above.
  const std::string at_limit(32768, 'a');
  EXPECT_EQ(draft(at_limit, true), "ok " + Json({{"goal", at_limit},
                                                 {"scope", Json::array()},
                                                 {"commands", Json::array()},
                                                 {"questions", Json::array()},
                                                 {"acceptance", Json::array()},
                                                 {"base", base}})
                                               .dump());
  // Blanks count only when deciding whether a goal is empty; a manual goal is returned exactly as
  // typed.
  EXPECT_EQ(ok(draft("  保留空白 \n", true))["goal"], "  保留空白 \n");
  EXPECT_EQ(runs(), 0u);
  // Null is not given: the model runs.
  answer(Json::parse(R"({"goal":"g","scope":[],"commands":[],"questions":[]})"));
  EXPECT_TRUE(draft("目标", nullptr).starts_with("ok "));
  EXPECT_EQ(runs(), 1u);
}

TEST_F(DraftCommand, ACommitWhileTheModelRunsFailsTheDraft) {
  // An agy that commits in the folder it was started in, then answers.
  const Path agy = tmp / "committing-agy";
  // The empty commit moves HEAD without touching a file, and the answer itself is valid, so only
  // the changed base can fail this draft. The identity is given inline, so no git configuration is
  // needed.
  test::write_file(agy,
                   "#!/bin/sh\n"
                   "git -c user.name=T -c user.email=t@example.invalid commit -q --allow-empty -m during\n"
                   "echo '{\"status\":\"SUCCESS\",\"structured_output\":"
                   "{\"goal\":\"g\",\"scope\":[],\"commands\":[],\"questions\":[]}}'\n");
  std::filesystem::permissions(agy, std::filesystem::perms::owner_all);
  // Replaces the path set in SetUp, so the command starts this script instead of the installed
  // fake.
  state->with_config([&](app::Config& c) { c.settings.agyPath = agy.string(); });
  EXPECT_EQ(draft("目标"), "error 来源工作区的基线提交已变化，请重新整理需求或重新填写任务后确认。");
  // Proves that the script's commit really happened, so the error above has its intended cause.
  EXPECT_NE(head(source), base);
}

}  // namespace
}  // namespace kovra::delivery

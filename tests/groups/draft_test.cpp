/*
 * Scripts a fake agy, sends draft requests through the command table or the functions behind it,
 * and compares the reply or refusal text. A test that expects a particular answer calls answer()
 * before draft(), since the installed script is what the next run executes. Refusals that must
 * come before a run are recognised by the fake tool having no records. Several tests also check
 * that a finished or refused draft leaves no running entry and no run folder behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "delivery/group_draft.hpp"
#include "group_app.hpp"
#include "support/fake_tool.hpp"

namespace kovra::delivery::groups::draft {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class GroupDraftRun : public test_support::GroupApp {
 protected:
  // answer() installs again under the same name and drops the returned path, so the path given
  // here has to stay valid for later scripts.
  std::string agy_path() override { return tools.install("agy", {{"stdout", "{}"}}).string(); }
  // The fake agy answers with this structured output (none when null).
  void answer(const Json& structured, Json extra = Json::object()) {
    Json out = {{"status", "SUCCESS"}, {"response", "ok"}};
    // For null the member is left out altogether, not sent as null.
    if (!structured.is_null()) out["structured_output"] = structured;
    Json script = {{"stdout", out.dump() + "\n"}};
    script.update(extra);
    tools.install("agy", script);
  }
  Json args(const std::string& goal = "拆分登录改造", const std::string& id = kId) {
    return {{"projectPath", source.string()}, {"sourcePath", source.string()}, {"goal", goal}, {"requestId", id}};
  }
  std::string draft(const Json& a) { return call("delivery_group_draft", a); }
  // A reply without the prefix fails here and yields an empty text, so the caller's comparison
  // with a real message fails too. The 6 is the length of "error ".
  std::string error(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("error ")) << answer;
    return answer.starts_with("error ") ? answer.substr(6) : "";
  }
  // Dependencies are written as the model numbers them, from 1. The commands need explicit arrays:
  // a braced list holding the pair "git", "status" would become an object with the key "git".
  static Json node(Json deps = Json::array(), std::string scope = "src/") {
    return {{"goal", "改动"},
            {"scope", {scope}},
            {"commands", Json::array({Json::array({"git", "status"})})},
            {"acceptance", {"行为正确"}},
            {"dependencies", deps}};
  }
  static Json plan(Json nodes, Json integration = Json::array({Json::array({"git", "diff"})}),
                   Json questions = Json::array()) {
    return {{"nodes", nodes}, {"integrationCommands", integration}, {"questions", questions}};
  }
  // Run folders of drafts left in the private temporary folder.
  std::size_t leftovers() const {
    std::size_t n = 0;
    std::error_code ec;
    // The walk reports errors through ec instead of throwing, and an error ends it with the count
    // so far.
    for (fs::recursive_directory_iterator it(runtime.path(), ec), end; !ec && it != end; it.increment(ec))
      n += it->path().filename().string().starts_with("kovra-");
    return n;
  }

  test::FakeTools tools;
};

TEST_F(GroupDraftRun, GoodAnswerIsRenumberedAndNothingIsStored) {
  answer(plan({node(), node({1}, "src/a.txt")}));
  const Json reply = ok(draft(args("  拆分登录改造\n")));
  // The model's dependency 1 means the first task and comes back as position 0. Comparing dumped
  // text pins the member order as well as the values.
  EXPECT_EQ(reply.dump(), Json({{"base", base},
                                {"nodes", {node(), node({0}, "src/a.txt")}},
                                {"integrationCommands", Json::array({Json::array({"git", "diff"})})},
                                {"questions", Json::array()}})
                              .dump());
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(running_count(*deliveries), 0u);
  EXPECT_EQ(leftovers(), 0u);
  // A read-only run that may read the source, started in a folder of its own.
  ASSERT_EQ(tools.records("agy").size(), 1u);
  const auto record = tools.records("agy")[0];
  EXPECT_NE(record["cwd"], source.string());
  const auto argv = record["args"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], "-p");
  EXPECT_TRUE(argv[1].starts_with("只读勘察项目 " + source.string() + "，来源提交 " + base + "。仅规划任务")) << argv[1];
  // The goal was sent with spaces before it and a newline after it, so this ending matches only if
  // it was trimmed. Two of the six newlines counted below are the ones before the goal.
  EXPECT_TRUE(argv[1].ends_with("仅返回约定 JSON。\n\n用户目标：拆分登录改造")) << argv[1];
  EXPECT_EQ(std::count(argv[1].begin(), argv[1].end(), '\n'), 6);
  const auto add_dir = std::find(argv.begin(), argv.end(), "--add-dir");
  ASSERT_NE(add_dir, argv.end());
  EXPECT_EQ(*(add_dir + 1), source.string());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--json-schema"), argv.end());
}

TEST_F(GroupDraftRun, SchemaIsFixed) {
  const auto task = draft_schema(source, tmp.path(), "目标", "abc");
  EXPECT_TRUE(task.read_only);
  EXPECT_EQ(task.task_folder, source);
  EXPECT_EQ(task.working_folder, tmp.path());
  EXPECT_FALSE(task.model);
  ASSERT_TRUE(task.output_schema);
  const Json& s = *task.output_schema;
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["required"], Json({"nodes", "integrationCommands", "questions"}));
  const Json& n = s["properties"]["nodes"]["items"];
  EXPECT_EQ(n["additionalProperties"], false);
  EXPECT_EQ(n["required"], Json({"goal", "scope", "commands", "acceptance", "dependencies"}));
  // The exact text shows that the schema sets no lower bound: 0 and -1 both satisfy it, so
  // refusing them is left to the reading of the answer.
  EXPECT_EQ(n["properties"]["dependencies"].dump(), R"({"type":"array","items":{"type":"integer"}})");
  EXPECT_EQ(s["properties"]["integrationCommands"].dump(),
            R"({"type":"array","items":{"type":"array","items":{"type":"string"}}})");
}

TEST_F(GroupDraftRun, AnswersAreReadStrictly) {
  Json extra_node = node();
  extra_node["why"] = "x";
  Json extra_top = plan({node(), node()});
  extra_top["notes"] = 1;
  Json multi_line = node();
  multi_line["acceptance"] = {"第一行\n第二行"};
  Json no_acceptance = node();
  no_acceptance["acceptance"] = Json::array();
  Json empty_scope = node();
  empty_scope["scope"] = Json::array();
  std::vector<Json> nine(9, node());
  // Scopes p/0/ to p/8/ keep the nine nodes apart, so their number, one above the limit of 8, is
  // what gets refused.
  for (std::size_t i = 0; i < nine.size(); ++i) nine[i]["scope"] = {"p/" + std::to_string(i) + "/"};
  struct Case {
    std::string name;
    Json structured;
    std::string error;  // a prefix; empty: accepted
  };
  // The messages show which check catches what. Dependencies -1 and 0.5 already fail as a format
  // error, while 0 can be read and is refused by the numbering rule. After renumbering, the cycle
  // {2}, {1} is {1}, {0}, and dependency 5 is position 4, outside a group of two. An answer
  // without nodes passes only as a pure question: adding an integration command brings back the
  // task count message.
  const std::vector<Case> cases = {
      {"no structured value", nullptr, "模型未返回结构化草稿，请补充需求后重试"},
      {"member of a node unknown", plan({node(), extra_node}), "任务草稿格式无效：unknown field `why` in struct DraftNode"},
      {"member unknown", extra_top, "任务草稿格式无效：unknown field `notes` in struct Proposal"},
      {"member missing", Json{{"nodes", Json::array()}, {"questions", {"?"}}}, "任务草稿格式无效："},
      {"negative dependency", plan({node(), node({-1})}), "任务草稿格式无效："},
      {"fractional dependency", plan({node(), node({0.5})}), "任务草稿格式无效："},
      {"not an object", Json::array({1, 2}), "任务草稿格式无效："},
      {"questions only", plan(Json::array(), Json::array(), {"用哪个库？"}), ""},
      {"nothing at all", plan(Json::array(), Json::array()), "请将目标拆为 2 至 8 个可独立验收的任务"},
      {"questions with integration", plan(Json::array(), Json::array({Json::array({"git", "diff"})}), {"?"}),
       "请将目标拆为 2 至 8 个可独立验收的任务"},
      {"one node", plan({node()}), "请将目标拆为 2 至 8 个可独立验收的任务"},
      {"nine nodes", plan(nine), "请将目标拆为 2 至 8 个可独立验收的任务"},
      {"nine questions", plan({node(), node()}, Json::array({Json::array({"git", "diff"})}), std::vector<std::string>(9, "?")),
       "待澄清问题格式无效"},
      {"question too long", plan({node(), node()}, Json::array({Json::array({"git", "diff"})}), {std::string(2049, 'q')}),
       "待澄清问题格式无效"},
      {"blank question", plan({node(), node()}, Json::array({Json::array({"git", "diff"})}), {"  "}), "待澄清问题格式无效"},
      {"dependency zero", plan({node(), node({0})}), "前置任务编号必须从 1 开始"},
      {"acceptance of two lines", plan({node(), multi_line}), "任务 2 缺少有效路径或验收标准"},
      {"no acceptance", plan({no_acceptance, node()}), "任务 1 缺少有效路径或验收标准"},
      {"node refused", plan({node(), node(Json::array(), "../out/")}), "任务 2：路径包含跳转或无效前缀"},
      {"cycle", plan({node({2}), node({1})}), "任务 1 存在循环依赖"},
      {"unknown task", plan({node(), node({5})}), "前置任务不存在"},
      {"no integration", plan({node(), node()}, Json::array()), "缺少集成验收命令"},
      {"integration refused", plan({node(), node()}, Json::array({Json::array({"git", std::string(12100, 'x')})})),
       "集成验收："},
  };
  for (const auto& c : cases) {
    answer(c.structured);
    const std::string got = draft(args());
    if (c.error.empty()) {
      EXPECT_TRUE(got.starts_with("ok ")) << c.name << ": " << got;
    } else {
      EXPECT_TRUE(got.starts_with("error " + c.error)) << c.name << ": " << got;
    }
  }
  // An empty scope is left to the request checks.
  answer(plan({empty_scope, node()}));
  // Only this one message is ruled out; the reply may still be a refusal with another text.
  EXPECT_FALSE(draft(args()).starts_with("error 任务 1 缺少有效路径或验收标准"));
  EXPECT_EQ(running_count(*deliveries), 0u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(GroupDraftRun, AnswerSizeIsMeasuredOnItsCompactText) {
  const std::string size_text = "拆解结果超过 128 KiB，请缩小目标";
  for (const std::size_t size : {std::size_t{131072}, std::size_t{131073}}) {
    Json long_node = node();
    long_node["goal"] = "";
    Json value = plan({long_node, node()});
    // With the goal empty, the compact text is all overhead. Each 'g' needs no escaping and adds
    // one byte, so the filled text has exactly the wanted size: 131072 is 128 * 1024, and 131073
    // is one more.
    const std::size_t fill = size - json::dump_compact(value).size();
    value["nodes"][0]["goal"] = std::string(fill, 'g');
    ASSERT_EQ(json::dump_compact(value).size(), size);
    auto got = validate_draft(value, source);
    ASSERT_FALSE(got);
    // Both sizes are refused, so only the message tells them apart: at the limit itself the reason
    // must be something other than the size.
    if (size == 131072) {
      EXPECT_NE(got.error(), size_text);
    } else {
      EXPECT_EQ(got.error(), size_text);
    }
  }
}

TEST_F(GroupDraftRun, RequestsAreCheckedBeforeAnyRun) {
  // The folder has to exist, so that the refusal is about registration and not about a missing
  // path.
  fs::create_directories(tmp / "unregistered");
  struct Case {
    std::string name;
    Json a;
    std::string error;
  };
  auto with = [&](const std::string& key, const std::string& value) {
    Json a = args();
    a[key] = value;
    return a;
  };
  // The first goal is 4096 letters and a space, 4097 bytes in all.
  const std::vector<Case> cases = {
      {"goal of 4097 bytes", args(std::string(4096, 'g') + " "), "请填写任务组目标，最多 4096 字节"},
      {"blank goal", args(" \n "), "请填写任务组目标，最多 4096 字节"},
      {"request id", args("g", "not-a-uuid"), "拆解请求编号无效"},
      {"unregistered project", with("projectPath", (tmp / "unregistered").string()), "项目已移除，请重新核对"},
      {"subfolder", with("sourcePath", (source / "src").string()), "请选择项目的 Git 根目录或关联工作树"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(draft(c.a)), c.error) << c.name;
  EXPECT_TRUE(tools.records("agy").empty());
  EXPECT_EQ(running_count(*deliveries), 0u);
  // The limit counts the goal before trimming.
  answer(plan(Json::array(), Json::array(), {"?"}));
  EXPECT_TRUE(draft(args(std::string(4096, 'g'))).starts_with("ok "));
}

TEST_F(GroupDraftRun, CancelStopsTheRunningDraft) {
  // The tool sleeps for 60 seconds but the wait after the cancel lasts at most 30, so a draft that
  // ends in time was stopped and did not simply finish.
  answer(plan({node(), node()}), {{"sleepMs", 60000}});
  DraftInput input{source.string(), source.string(), "目标", kId};
  // The task refers to input, which is declared before the future. The future's destructor waits
  // for the task, so input outlives it even when an assertion leaves the test early.
  auto running = std::async(std::launch::async, [&] { return draft_group(app, *deliveries, input); });
  // Up to 3000 * 10 ms = 30 seconds. A record shows that the tool has started, so the requests
  // below meet a running draft.
  for (int i = 0; i < 3000 && tools.records("agy").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(tools.records("agy").size(), 1u);
  // Another text form of the same identifier is the same draft.
  EXPECT_EQ(error(draft(args("目标", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"))), "此任务正在运行");
  EXPECT_EQ(error(call("delivery_group_draft_cancel", {{"requestId", "x"}})), "拆解请求编号无效");
  // The form without hyphens reaches the draft started under kId, so the identifier is normalised
  // before the lookup.
  EXPECT_EQ(ok(call("delivery_group_draft_cancel", {{"requestId", "0f8fad5bd9cb469fa16570867728950e"}})), nullptr);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "AI 拆解失败：用户取消了运行");
  EXPECT_EQ(running_count(*deliveries), 0u);
  EXPECT_EQ(leftovers(), 0u);
  // A cancel for a draft that is not running changes nothing.
  EXPECT_EQ(ok(call("delivery_group_draft_cancel", {{"requestId", kId}})), nullptr);
  answer(plan(Json::array(), Json::array(), {"?"}));
  // The same identifier runs again, so neither the canceled draft nor the late cancel leaves
  // anything that stops a new one.
  EXPECT_TRUE(draft(args()).starts_with("ok "));
}

TEST_F(GroupDraftRun, CancelBeforeTheRunAndQuitting) {
  auto flag = claim_running(*deliveries, "group-draft:" + std::string(kId)).value();
  EXPECT_EQ(error(draft(args())), "此任务正在运行");
  // The claim is given back first, so the next refusal can come only from quitting and not from a
  // draft that seems to run.
  release_running(*deliveries, "group-draft:" + std::string(kId));
  mark_quitting(*deliveries);
  EXPECT_EQ(error(draft(args())), "客户端正在退出");
  EXPECT_TRUE(tools.records("agy").empty());
}

TEST_F(GroupDraftRun, HeadMovedDuringTheRun) {
  // An agy that commits in the source, then answers.
  const fs::path agy = tmp / "committing-agy";
  Json out = {{"status", "SUCCESS"}, {"response", "ok"}, {"structured_output", plan({node(), node()})}};
  // The commit uses -a, which takes in tracked files only; lib/c.txt is one from the fixture's
  // set-up. Git's output is discarded so that stdout holds just the JSON, and the quoted EOF keeps
  // the shell from expanding anything in it.
  test::write_file(agy, "#!/bin/sh\ncd '" + source.string() +
                            "' && echo moved > lib/c.txt && git commit -qam moved >/dev/null 2>&1\ncat <<'EOF'\n" +
                            out.dump() + "\nEOF\n");
  fs::permissions(agy, fs::perms::owner_all);
  state->with_config([&](app::Config& c) { c.settings.agyPath = agy.string(); });
  EXPECT_EQ(error(draft(args())), "来源工作区的基线提交已变化，请重新整理需求或重新填写任务后确认。");
  // Confirms that the script's commit really happened; without it the refusal above would have
  // another cause.
  EXPECT_NE(head(source), base);
  EXPECT_EQ(running_count(*deliveries), 0u);
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace kovra::delivery::groups::draft

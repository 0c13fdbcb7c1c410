// The delivery report: its check against acceptance items, and the
// implementer run choosing its tool.
#include "runtime/report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engineering/implementer.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runtime::worker::check_report;
using runtime::worker::strip_list_marker;

TEST(Report, ListMarkers) {
  // A number with a dot needs a space or the end of the text after it, so "1.5 版" and "2.a" stay
  // whole while "7." becomes empty. Brackets need no space. The mark 、 counts before a Chinese
  // character but not before the letter z.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1. 项目", "项目"},  {"（2）项目", "项目"}, {"(3)  x", "x"}, {"4) y", "y"},
      {"5、z", "5、z"},     {"6、中文", "中文"},   {"- a", "a"},    {"· b", "b"},
      {"1.5 版", "1.5 版"}, {"2.a", "2.a"},        {"12", "12"},    {"7.", ""},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_list_marker(in), want) << in;
}

TEST(Report, CheckAgainstAcceptance) {
  const json report = {{"summary", " 完成 "},
                       {"acceptance",
                        {{{"item", "登录页面 支持 手机号"}, {"status", "done"}, {"evidence", " 测试 "}},
                         {{"item", "ok"}, {"status", "done"}, {"evidence", "  "}},
                         {{"item", "导出 CSV 文件功能"}, {"status", "partial"}, {"evidence", " 缺表头 "}},
                         {{"item", "其他"}, {"status", "Done"}, {"evidence", "e"}}}},
                       {"notes", {" 风险一 "}}};
  // The first item loses its marker and then matches the longer reported item that begins with it;
  // "导出 CSV 文件" matches in the same way. The last one has no counterpart in the report.
  const auto out = check_report(report, {"1.  登录页面 支持", "ok", "导出 CSV 文件", "其他", "不在报告里"});
  // Problems follow the order of the acceptance list and use its wording. Evidence made of spaces
  // counts as none, and "Done" is not "done", so that item is unfinished.
  EXPECT_EQ(out.problems, (std::vector<std::string>{
                              "验收条目标记完成但没有给出证据：ok",
                              "验收条目未完成（partial）：导出 CSV 文件。缺表头",
                              "验收条目未完成（Done）：其他。e",
                              "报告没有对照该验收条目：不在报告里",
                          }));
  // The summary uses the report's own wording and keeps each status as written, with the text
  // around it trimmed.
  EXPECT_EQ(
      out.summary,
      "完成\n\n验收对照\n- [done] 登录页面 支持 手机号：测试\n- [done] ok：\n- [partial] 导出 CSV 文件功能：缺表头\n- "
      "[Done] 其他：e\n\n风险与未验证\n- 风险一");
  // A report of the wrong shape is kept as its JSON text, quotes included, and gives a single
  // problem however the items read.
  const auto bad = check_report(json("text"), {"a"});
  EXPECT_EQ(bad.summary, "\"text\"");
  ASSERT_EQ(bad.problems.size(), 1u);
  EXPECT_TRUE(bad.problems[0].starts_with("交付报告格式无效：invalid type: string"));
  // With no acceptance items there is nothing to check, so the same malformed report raises no
  // problem.
  EXPECT_TRUE(check_report(json("text"), {}).problems.empty());
  EXPECT_TRUE(check_report(json::array({"s", json::array()}), {}).problems.empty());
  EXPECT_EQ(runtime::worker::missing_report_outcome(" t ", 1).problems,
            std::vector<std::string>{"实现者没有返回结构化交付报告，无法逐条核对验收条目"});
}

TEST(Implementer, AcceptanceItemsAndEngines) {
  using engineering::delivery::acceptance_items;
  // Without explicit items the goal supplies one: its first non-empty line, trimmed and cut to 120
  // characters. Given items replace the goal entirely.
  EXPECT_EQ(acceptance_items("\n\n  第一行  \n第二行", {}), std::vector<std::string>{"第一行"});
  EXPECT_EQ(acceptance_items(std::string(200, 'g'), {}), std::vector<std::string>{std::string(120, 'g')});
  EXPECT_EQ(acceptance_items("goal", {"a"}), std::vector<std::string>{"a"});

  test::TempDir runtime;
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  test::TempDir work;
  test::FakeTools tools;
  const json report = {{"summary", "s"}, {"acceptance", {{{"item", "goal"}, {"status", "done"}, {"evidence", "e"}}}}};
  // The fake writes the report into the file named after -o, which is where the codex runner picks
  // up the answer.
  auto codex = tools.install("codex", {{"writeFile", {{"after", "-o"}, {"content", report.dump()}}}});
  engineering::agy_headless::RunSettings settings;
  std::atomic<bool> cancel{false};
  // The spaces around the engine name are trimmed before it is compared, so this still selects
  // codex.
  engineering::delivery::ImplementerRequest request{"goal", {}, " codex ", std::nullopt};
  auto out =
      engineering::delivery::run_implementer(settings, request, work.path(), work.path(), "p", std::nullopt, codex,
                                             cancel, {std::chrono::seconds(60), std::chrono::milliseconds(10)});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->problems.empty());
  // Index 2 is the value after "exec" and "--sandbox"; an implementer has to be able to write.
  EXPECT_EQ(tools.records("codex").at(0)["args"][2], "workspace-write");
  EXPECT_NE(tools.records("codex").at(0)["args"].dump().find("--output-schema"), std::string::npos);
  // "Codex" in another case is not codex: the agy branch, which needs a worktree.
  request.codingEngine = "Codex";
  auto agy = engineering::delivery::run_implementer(settings, request, work.path(), work.path(), "p", std::nullopt,
                                                    codex, cancel);
  EXPECT_FALSE(agy);
  // Still one record: the failed agy branch did not fall back to codex.
  EXPECT_EQ(tools.records("codex").size(), 1u);
}

}  // namespace
}  // namespace kovra

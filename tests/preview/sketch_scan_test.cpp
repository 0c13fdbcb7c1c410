// The scan of a design file through the stub dump module and the real
// python3, the reading of its report, and the inspection command.
#include "preview/sketch_scan.hpp"

#include <string>

#include <gtest/gtest.h>

#include "preview/sketch_fixture.hpp"

namespace kovra::sketch {
namespace {

// The rules form an ordered list in which the first match wins. "封面" with no layers is reported as
// an empty board although its name also matches the cover rule. Cover names match as a part of the
// name and in any letter case, as "COVER" and "我的封面" show.
TEST(SketchSkip, FirstMatchingRuleGivesTheReason) {
  struct Case {
    std::string name;
    // An absent count gives the same reason as a count of 0, so "Home" without a count is skipped
    // while "Home" with 9 layers is kept.
    std::optional<uint64_t> layers;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"封面", 0, "空画板"},         {"Home", std::nullopt, "空画板"}, {"Cover Page", 3, "封面页"},
      {"COVER", 3, "封面页"},        {"我的封面", 1, "封面页"},        {"Symbols", 2, "规范/组件板"},
      {"Styleguide 2", 2, "规范/组件板"}, {"组件库", 2, "规范/组件板"}, {"设计规范", 2, "规范/组件板"},
      {"登录状态板", 2, "状态变体板"}, {"登录状态", 2, ""},           {"Home", 9, ""},
  };
  // An empty reason means the board is kept. "登录状态板" is skipped and "登录状态" is not, so the state
  // rule needs more than the word for state.
  for (const Case& c : cases) EXPECT_EQ(skip_reason(c.name, c.layers), c.reason) << c.name;
}

// Each odd member of the report exercises one fallback: a wrong type must cost that member alone,
// never the whole scan. Scalars and artboard members fall back to a default, while colour, font
// size and warning entries that don't fit are dropped from their lists.
TEST(SketchReport, IllTypedMembersTakeTheirDefaults) {
  auto report = json::parse(R"({
    "version": 136, "appVersion": "98.3", "imageCount": 3.0, "maskedCount": -1, "rotatedCount": 2,
    "classes": {"text": 2, "Zeta": 1, "bad": "x"}, "unknownClasses": [], "fonts": {"A": 1},
    "artboards": [
      {"index": 4, "name": "A", "page": "P", "width": 600, "height": 1200, "layerCount": 3},
      {"index": 1.5, "name": 7, "width": 959.5, "height": 1200.5, "layerCount": 2},
      {"width": "wide", "layerCount": 5},
      3],
    "colors": [{"color": "#a", "count": 5}, {"color": "#b", "count": 5.0}, {"color": "#c", "count": -2},
               {"color": "#d", "count": "9"}, {"count": 1}, {"color": "#e", "count": 1}],
    "fontSizes": [{"size": 14, "count": 3}, {"size": 12.5, "count": 2}, {"size": "16", "count": 1},
                  {"size": 18, "count": 1.0}],
    "warnings": ["w1", 3, "w2"]})");
  ASSERT_TRUE(report) << report.error();
  const SketchScan s = read_report(*report);
  // The report gives the version as the number 136, and a number is not turned into text, so the
  // field stays empty.
  EXPECT_EQ(s.version, "");
  EXPECT_EQ(s.appVersion, "98.3");
  // 3.0 is a float and -1 is negative. A count must be a non-negative integer, so both become 0
  // while the plain 2 is kept.
  EXPECT_EQ(s.imageCount, 0u);
  EXPECT_EQ(s.maskedCount, 0u);
  EXPECT_EQ(s.rotatedCount, 2u);
  // A class whose count is not a number keeps its key with 0, unlike a colour with a bad count,
  // which disappears. The array given for unknownClasses yields an empty map.
  EXPECT_EQ(s.classes, (CountMap{{"Zeta", 1}, {"bad", 0}, {"text", 2}}));
  EXPECT_TRUE(s.unknownClasses.empty());
  EXPECT_EQ(s.warnings, (std::vector<std::string>{"w1", "w2"}));

  // Comparing the written JSON checks the read members, the derived ones and the number format
  // together. A height of 1200 is not long but 1200.5 is, and the bare 3 in the list still becomes
  // a board of 375 by 812 with no layers, hence a suggested skip.
  const std::string boards = json::dump_compact(json::Codec<std::vector<SketchArtboard>>::write(s.artboards, {}));
  EXPECT_EQ(boards,
            R"([{"index":4,"name":"A","page":"P","width":600.0,"height":1200.0,"layerCount":3,"isLongPage":false,)"
            R"("suggestedSkip":false,"skipReason":"","deviceKind":"tablet"},)"
            R"({"index":0,"name":"","page":"","width":959.5,"height":1200.5,"layerCount":2,"isLongPage":true,)"
            R"("suggestedSkip":false,"skipReason":"","deviceKind":"tablet"},)"
            R"({"index":0,"name":"","page":"","width":375.0,"height":812.0,"layerCount":5,"isLongPage":false,)"
            R"("suggestedSkip":false,"skipReason":"","deviceKind":"phone"},)"
            R"({"index":0,"name":"","page":"","width":375.0,"height":812.0,"layerCount":0,"isLongPage":false,)"
            R"("suggestedSkip":true,"skipReason":"空画板","deviceKind":"phone"}])");
  // "#b" with 5.0, "#c" with -2, "#d" with "9" and the entry without a colour are dropped, which
  // leaves "#a" and "#e" in their order.
  ASSERT_EQ(s.colors.size(), 2u);
  EXPECT_EQ(s.colors[0].color, "#a");
  EXPECT_EQ(s.colors[1].color, "#e");
  // The integer size 14 is accepted as 14.0. The size given as text and the count given as 1.0
  // drop their entries.
  ASSERT_EQ(s.fontSizes.size(), 2u);
  EXPECT_EQ(s.fontSizes[0].size, 14.0);
  EXPECT_EQ(s.fontSizes[1].size, 12.5);

  // A report that is not an object is an empty scan.
  const SketchScan empty = read_report(*json::parse("[]"));
  EXPECT_TRUE(empty.artboards.empty() && empty.classes.empty() && empty.colors.empty());
}

// The lower bound belongs to the wider kind: 600 is already a tablet and 960 already a pc, while
// 599.9 and 959.5 stay below.
TEST(SketchDevice, KindByWidth) {
  for (auto [w, kind] : std::vector<std::pair<double, std::string>>{
           {599.9, "phone"}, {600, "tablet"}, {959.5, "tablet"}, {960, "pc"}, {1440, "pc"}, {0, "phone"}})
    EXPECT_EQ(device_kind(w), kind) << w;
}

using SketchInspect = SketchFixture;

TEST_F(SketchInspect, ScansTheDesignThroughTheSkill) {
  install_skill();
  const fs::path design = make_design("Home Screen.sketch");
  // The path is padded with blanks on purpose. The answer must carry it trimmed, and a null
  // projectPath must be accepted.
  auto r = call("sketch_inspect", {{"srcPath", "  " + design.string() + " "}, {"projectPath", nullptr}});
  ASSERT_TRUE(r) << r.error();
  const json::Json& s = *r;
  EXPECT_EQ(s["srcPath"], design.string());
  EXPECT_EQ(s["fileName"], "Home Screen.sketch");
  EXPECT_EQ(s["version"], "136");
  EXPECT_EQ(s["appVersion"], "98.3");
  EXPECT_EQ(s["imageCount"], 2);
  EXPECT_EQ(s["invisibleCount"], 1);

  // The count is asserted, not just expected, because the loop below indexes the list by position.
  ASSERT_EQ(s["artboards"].size(), 4u);
  struct Board {
    std::string name, page, skip, device;
    uint64_t layers;
    bool longPage;
  };
  const std::vector<Board> boards = {{"Home", "首页", "", "phone", 3, true},
                                     {"Cover Page", "首页", "封面页", "pc", 1, false},
                                     {"Empty", "首页", "空画板", "tablet", 0, false},
                                     {"Artboard 4", "", "", "tablet", 1, false}};
  for (std::size_t i = 0; i < boards.size(); ++i) {
    const json::Json& a = s["artboards"][i];
    EXPECT_EQ(a["index"], i);
    EXPECT_EQ(a["name"], boards[i].name);
    EXPECT_EQ(a["page"], boards[i].page);
    EXPECT_EQ(a["skipReason"], boards[i].skip);
    // The flag and the reason must agree: a board is suggested for skipping exactly when its
    // reason is not empty.
    EXPECT_EQ(a["suggestedSkip"], !boards[i].skip.empty());
    EXPECT_EQ(a["deviceKind"], boards[i].device);
    EXPECT_EQ(a["layerCount"], boards[i].layers);
    EXPECT_EQ(a["isLongPage"], boards[i].longPage);
  }
  const std::string text = json::dump_compact(s);
  // Searching the text pins what a comparison of values could let through: the width is written as
  // 375.0 and stands right before the height.
  EXPECT_NE(text.find(R"("width":375.0,"height":1400.0)"), std::string::npos) << text;
  // The keys come out in byte order, so "Zeta" with its capital precedes "group".
  EXPECT_NE(text.find(R"("classes":{"Zeta":1,"group":1,"oval":1,"rectangle":1,"text":2})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("unknownClasses":{"Zeta":1,"oval":1})"), std::string::npos) << text;
  // The pattern stops before the closing bracket of the list, so further colours may follow these
  // two. The font sizes below are closed and must be complete.
  EXPECT_NE(text.find(R"("colors":[{"color":"#111111","count":2},{"color":"#00ff00","count":2})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("fontSizes":[{"size":14.0,"count":2},{"size":20.0,"count":1}])"), std::string::npos)
      << text;
  EXPECT_EQ(s["warnings"], json::Json::parse(R"([
    "!! oval layer approximated",
    "存在未覆盖图层类（需按 SKILL.md 扩展脚本）: {\"oval\": 1, \"Zeta\": 1}",
    "检测到部分字体名可能已被导出工具剥离为 uniqueID，预览将回退系统字栈"])"));
}

TEST_F(SketchInspect, FailuresComeBackAsTheirTexts) {
  const fs::path design = make_design("a.sketch");
  const fs::path broken = make_design("broken.sketch", "{not json");
  // The design file exists here, so the skill folder is the one thing that can be refused. The
  // steps below remove one obstacle at a time, and their order matters.
  EXPECT_EQ(answer("sketch_inspect", {{"srcPath", design.string()}}),
            "error 未找到 sketch-to-web 技能目录，请先在「Skills」中导入 sketch-to-web");
  // A skill folder inside the project is not run.
  install_skill(root / "sketch-to-web");
  EXPECT_EQ(answer("sketch_inspect", {{"srcPath", design.string()}, {"projectPath", root.path().string()}}),
            "error 未找到 sketch-to-web 技能目录，请先在「Skills」中导入 sketch-to-web");
  install_skill();
  EXPECT_EQ(answer("sketch_inspect", {{"srcPath", (root / "missing.sketch").string()}}),
            "error 所选 .sketch 文件不存在");
  // A folder is answered like a path that does not exist.
  EXPECT_EQ(answer("sketch_inspect", {{"srcPath", root.path().string()}}), "error 所选 .sketch 文件不存在");
  // This file exists and passes the checks made before the script runs. The failure comes from
  // python parsing "{not json", and its traceback becomes the message, so just the start and the
  // exception name are compared.
  const std::string failed = answer("sketch_inspect", {{"srcPath", broken.string()}});
  EXPECT_TRUE(failed.starts_with("error 盘点 .sketch 失败: Traceback")) << failed;
  EXPECT_NE(failed.find("JSONDecodeError"), std::string::npos) << failed;
}

}  // namespace
}  // namespace kovra::sketch

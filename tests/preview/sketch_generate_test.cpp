// A design turned into pages by the stub scripts with the real python3, the
// index page over them, and both served on 127.0.0.1.
#include "preview/sketch_generate.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/json_document.hpp"
#include "preview/sketch_fixture.hpp"
#include "support/loopback_get.hpp"

namespace kovra::sketch {
namespace {

// Turns a small design archive into HTML pages and checks the page list, the files on disk, the
// served answers and the error texts. This test calls build_page_list directly; the others send
// the command through the dispatcher, with a skill and archive made in SetUp. The command dumps
// the archive with one script, narrows the dump to the selected artboards, generates pages from
// that and serves them with an index page. Expected counts and names rest on the design's four
// artboards, numbered from 0: Home, Cover Page, Empty and one without a name.
TEST(SketchPages, NumberedFromOneWithTwoDigitsAtLeast) {
  // A hundred entries, so that the numbering crosses from p99 to p100.
  std::vector<SelectedArtboard> selected(100, SelectedArtboard{"A", "P", 0, 375, 812});
  // The stored index 7 is passed through unchanged, while the file name comes from the position in
  // the list: index 7 becomes p01.html.
  selected[0] = {"Wide", "P", 7, 960, 700};
  // Just below the limit: a width of 960 counts as pc and 959.5 as tablet.
  selected[1] = {"Mid", "", 9, 959.5, 700};
  const auto pages = build_page_list(selected, 1, "http://127.0.0.1:9", 42);
  EXPECT_EQ(pages[0].file, "p01.html");
  EXPECT_EQ(pages[0].index, 7u);
  EXPECT_EQ(pages[0].deviceKind, "pc");
  EXPECT_EQ(pages[0].url, "http://127.0.0.1:9/pages/p01.html?t=42");
  EXPECT_EQ(pages[1].deviceKind, "tablet");
  EXPECT_EQ(pages[98].file, "p99.html");
  EXPECT_EQ(pages[99].file, "p100.html");
}

class SketchGenerate : public SketchFixture {
 protected:
  void SetUp() override {
    install_skill();
    // The file name without its extension, blank included, returns in the output folder names and
    // the default title.
    design = make_design("Home Screen.sketch");
  }
  fs::path design;
};

TEST_F(SketchGenerate, WritesTheSelectedPagesAndServesThem) {
  const fs::path project = root / "app";
  const fs::path pages = project / "产出" / "prototype-Home Screen" / "html" / "pages";
  // A leftover from an earlier, longer run. This run writes p01 and p02 only, so p07 has to be
  // removed, while old.HTML stays because of its upper-case extension.
  test::write_file(pages / "p07.html", "stale");
  test::write_file(pages / "old.HTML", "kept");
  // Of the indices 0, 0, 2 and 9, the repeated 0 counts once and 9 lies beyond the last artboard,
  // so Home and Empty remain. The blanks around the path and the title are there to be trimmed.
  auto r = call("sketch_generate_html", {{"req",
                                          {{"srcPath", " " + design.string()},
                                           {"projectPath", project.string()},
                                           {"title", " A&B <\"x\"> "},
                                           {"selectedIndices", {0, 0, 2, 9}}}}});
  ASSERT_TRUE(r) << r.error();
  const json::Json& g = *r;
  const fs::path out = project / "产出" / "prototype-Home Screen";
  EXPECT_EQ(g["outDir"], out.string());
  EXPECT_EQ(g["dumpPath"], (out / "design-dump.json").string());
  EXPECT_EQ(g["htmlDir"], (out / "html").string());
  const auto port = g["previewPort"].get<uint16_t>();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(g["previewBaseUrl"], base);
  EXPECT_TRUE(g["indexUrl"].get<std::string>().starts_with(base + "/index.html?t="));
  // The names of the artboards left out, 1 and 3, in design order; the second has an empty name.
  EXPECT_EQ(g["skippedNames"], json::Json::parse(R"(["Cover Page", ""])"));
  EXPECT_EQ(g["log"], "dumped 4 artboards\nwrote 2 pages");

  ASSERT_EQ(g["pages"].size(), 2u);
  const json::Json& first = g["pages"][0];
  EXPECT_EQ(first["index"], 0);
  EXPECT_EQ(first["file"], "p01.html");
  // Unlike the request's title, an artboard's name keeps its blanks.
  EXPECT_EQ(first["title"], " Home ");
  EXPECT_EQ(first["page"], "首页");
  EXPECT_EQ(first["deviceKind"], "phone");
  EXPECT_EQ(first["height"], 1400.0);
  EXPECT_TRUE(first["url"].get<std::string>().starts_with(base + "/pages/p01.html?t="));
  // The index is the artboard's place in the design, the file number its place in the selection,
  // so index 2 goes with p02.html.
  EXPECT_EQ(g["pages"][1]["index"], 2);
  EXPECT_EQ(g["pages"][1]["file"], "p02.html");
  EXPECT_EQ(g["pages"][1]["deviceKind"], "tablet");

  // Only the selected artboards reach the generator, every other member kept.
  const std::string selected = test::read_file(out / "design-dump-selected.json");
  // The dump must be written compactly, with no blank after a colon or comma.
  EXPECT_EQ(selected.find(": "), std::string::npos) << selected;
  EXPECT_EQ(selected.find(", "), std::string::npos) << selected;
  auto doc = json_document::parse(selected);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["meta"]["kept"], "yes");
  ASSERT_EQ((*doc)["artboards"].size(), 2u);
  EXPECT_EQ((*doc)["artboards"][1]["name"], "Empty");

  EXPECT_FALSE(fs::exists(pages / "p07.html"));
  EXPECT_EQ(test::read_file(pages / "old.HTML"), "kept");
  EXPECT_TRUE(fs::exists(out / "html" / "assets" / "img" / "logo.png"));

  auto index = test::loopback_get(port, "/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<title>A&amp;B &lt;&quot;x&quot;&gt; · 原型聚合页</title>"), std::string::npos);
  // The unnamed artboard leaves nothing after the last separator.
  EXPECT_NE(index.body.find("共 2 页 · 跳过画板：Cover Page、"), std::string::npos);
  // Two text layers of Home share this colour, which gives the count of 2.
  EXPECT_NE(index.body.find(R"({"color":"#111111","count":2})"), std::string::npos);
  auto page = test::loopback_get(port, "/pages/p02.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Empty</h1>"), std::string::npos);
}

TEST_F(SketchGenerate, ChoosesItsOwnFolderAndTitleWhenNoneIsGiven) {
  // With this variable set the generator stub prints nothing, so the log holds the dump line
  // alone, without an empty line after it.
  test::ScopedEnv quiet("FAKE_GEN_QUIET", "1");
  // An outDir of blanks counts as not given. With no project either, the output goes below
  // XDG_CONFIG_HOME, which the fixture points at root/cfg. Leaving out selectedIndices selects all
  // four artboards.
  auto r = call("sketch_generate_html", {{"req", {{"srcPath", design.string()}, {"outDir", "   "}}}});
  ASSERT_TRUE(r) << r.error();
  const fs::path out = root / "cfg" / "kovra" / "sketch-work" / "Home Screen";
  EXPECT_EQ((*r)["outDir"], out.string());
  EXPECT_EQ((*r)["skippedNames"], json::Json::array());
  EXPECT_EQ((*r)["pages"].size(), 4u);
  EXPECT_EQ((*r)["log"], "dumped 4 artboards");
  const std::string index = test::read_file(out / "html" / "index.html");
  EXPECT_NE(index.find("Home Screen · 像素级原型聚合页"), std::string::npos);
  EXPECT_NE(index.find("共 4 页 · 跳过画板：无"), std::string::npos);

  auto chosen = call("sketch_generate_html",
                     {{"req", {{"srcPath", design.string()}, {"outDir", (root / "mine").string()}, {"title", "T"}}}});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ((*chosen)["htmlDir"], (root / "mine" / "html").string());
}

TEST_F(SketchGenerate, LeavesTheOldPagesOfALinkedFolderAlone) {
  test::write_file(root / "elsewhere" / "keep.html", "mine");
  fs::create_directories(root / "o" / "html");
  // keep.html has the extension that the clean-up of old pages looks for, so it would be deleted
  // if that clean-up followed the link. The run itself still has to succeed.
  fs::create_directory_symlink(root / "elsewhere", root / "o" / "html" / "pages");
  auto r = call("sketch_generate_html", {{"req", {{"srcPath", design.string()}, {"outDir", (root / "o").string()}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(root / "elsewhere" / "keep.html"), "mine");
}

// A project whose output folder is a link out of it: nothing is made or
// written where the link leads.
TEST_F(SketchGenerate, MakesNothingThroughAProjectOutputFolderLinkedOutOfIt) {
  const fs::path project = root / "app";
  fs::create_directories(project);
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "outside", project / "产出");
  const std::string error =
      answer("sketch_generate_html", {{"req", {{"srcPath", design.string()}, {"projectPath", project.string()}}}});
  // Only the start is compared, because the offending path follows it.
  EXPECT_TRUE(error.starts_with("error 创建输出目录失败: 路径超出允许的目录: ")) << error;
  EXPECT_TRUE(fs::is_empty(root / "outside"));
}

TEST_F(SketchGenerate, FailuresComeBackAsTheirTexts) {
  const std::string src = design.string();
  struct Case {
    json::Json req;
    std::string expected;
  };
  // A folder given as srcPath gets the same text as a missing file. Index 5 is past the last
  // artboard, 3, so the selection ends up empty and is refused.
  const std::vector<Case> cases = {
      {{{"srcPath", (root / "none.sketch").string()}}, "error 所选 .sketch 文件不存在"},
      {{{"srcPath", root.path().string()}}, "error 所选 .sketch 文件不存在"},
      {{{"srcPath", src}, {"outDir", (root / "o1").string()}, {"selectedIndices", {5}}},
       "error 请至少勾选 1 个画板再生成"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer("sketch_generate_html", {{"req", c.req}}), c.expected) << c.req;
  // A negative or fractional index, a null title and a missing srcPath are refused as bad
  // arguments, whereas a whole number that is too large is merely ignored.
  for (const json::Json& bad : {json::Json{{"srcPath", src}, {"selectedIndices", {-1}}},
                                json::Json{{"srcPath", src}, {"selectedIndices", {1.5}}},
                                json::Json{{"srcPath", src}, {"title", nullptr}}, json::Json{{"outDir", "x"}}}) {
    const std::string a = answer("sketch_generate_html", {{"req", bad}});
    EXPECT_TRUE(a.starts_with("error ") && a.find("invalid args") != std::string::npos) << a;
  }
  {
    // The inner block limits the variable to this one call; the next case needs the stub to run
    // normally again. The newline at the end of the script's message is trimmed from the error.
    test::ScopedEnv fail_dump("FAKE_DUMP_FAIL", "bad archive\n");
    EXPECT_EQ(answer("sketch_generate_html", {{"req", {{"srcPath", src}, {"outDir", (root / "o2").string()}}}}),
              "error sketch_dump.py 执行失败: bad archive");
  }
  // The script's reason reaches the text.
  fs::create_directories(root / "o3" / "design-dump.json");
  // A folder now occupies the path where the dump should be written, so Python's open fails and
  // its traceback becomes the error text.
  const std::string unreadable =
      answer("sketch_generate_html", {{"req", {{"srcPath", src}, {"outDir", (root / "o3").string()}}}});
  EXPECT_TRUE(unreadable.starts_with("error sketch_dump.py 执行失败: Traceback")) << unreadable;
  EXPECT_NE(unreadable.find("IsADirectoryError"), std::string::npos) << unreadable;
  // Without the skill nothing runs.
  fs::remove_all(home / ".gemini");
  // This case comes last because it deletes the skill that the earlier ones need.
  EXPECT_EQ(answer("sketch_generate_html", {{"req", {{"srcPath", src}}}}), "error 未找到 sketch-to-web 技能目录");
}

}  // namespace
}  // namespace kovra::sketch

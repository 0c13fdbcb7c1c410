// Screenshots of generated pages: the stub shoot.py drives a real headless
// Chromium over its DevTools port and loads the pages from the preview server.
#include "preview/sketch_shoot.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "preview/chromium.hpp"
#include "preview/sketch_env.hpp"
#include "preview/sketch_fixture.hpp"
#include "support/loopback_get.hpp"

namespace kovra::sketch {
namespace {

// A mark counts at the very start of a line and opens a list. The lines after it are trimmed and
// blank ones dropped, until a line such as "shot p02.jpg", "FAIL p03" or "done: 2" closes it. Text
// outside a list is ignored, so "ignored" and "after" vanish.
TEST(SketchShootOutput, CollectsTheLinesUnderEachMark) {
  struct Case {
    std::string out;
    std::vector<std::string> bad, errors, failures;
  };
  // The third case has an indented mark inside an open list, which is kept as an ordinary entry.
  // The fourth shows that the closing words need their exact form: "shotx y" and "FAILED z" are
  // entries, not ends.
  const std::vector<Case> cases = {
      {"shot p01.jpg\n!! 资源加载失败 (2)\n   404 a.png  \r\n\t b.css\ndone: 2\n", {"404 a.png", "b.css"}, {}, {}},
      {"!! 页面 JS 异常\n  x\nshot p02.jpg\n  ignored\n!! 截图失败\n  p03\nFAIL p03\n  after\n", {}, {"x"}, {"p03"}},
      {"  !! 截图失败 inside\n!! 截图失败\n  !! 资源加载失败 kept\n\n   \nlast", {}, {}, {"!! 资源加载失败 kept", "last"}},
      {"outside\nshot\n!! 资源加载失败\nshotx y\nFAILED z", {"shotx y", "FAILED z"}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const ShootReport r = parse_shoot_output(c.out);
    EXPECT_EQ(r.badResponses, c.bad) << c.out;
    EXPECT_EQ(r.pageErrors, c.errors) << c.out;
    EXPECT_EQ(r.failures, c.failures) << c.out;
  }
}

// Names are trimmed and lose ".html" as often as it ends them, so "x.html.html" becomes "x", while
// "P.HTML" stays because the case differs. Names left empty are dropped without an error.
TEST(SketchShootNames, CleanedOrRefused) {
  using Names = std::vector<std::string>;
  struct Case {
    Names in;
    Result<Names> out;
  };
  // The check runs on the stripped name: "..html" becomes "." and "...html" becomes "..", and both
  // are refused, while "a..b" passes. One bad name refuses the whole list, as "ok" beside "a\b"
  // shows.
  const std::vector<Case> cases = {
      {{" home.html ", "about", "x.html.html", "P.HTML", ".html", "  ", "a..b"},
       Names{"home", "about", "x", "P.HTML", "a..b"}},
      {{"../x"}, fail("页面名须为单纯的文件名: ../x")},
      {{"a/b.html"}, fail("页面名须为单纯的文件名: a/b")},
      {{"ok", "a\\b"}, fail("页面名须为单纯的文件名: a\\b")},
      {{"..html"}, fail("页面名须为单纯的文件名: .")},
      {{"...html"}, fail("页面名须为单纯的文件名: ..")},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_page_names(c.in), c.out) << c.in[0];
}

// The width is held between 320 and 1920 and the height between 480 and 2400. Without a value they
// are 430 and 900, and 700 lies inside both ranges and is kept.
TEST(SketchShootSize, KeptWithinLimits) {
  const std::vector<std::tuple<std::optional<uint32_t>, uint32_t, uint32_t>> cases = {
      {100, 320, 480}, {5000, 1920, 2400}, {std::nullopt, 430, 900}, {700, 700, 700}, {3000, 1920, 2400}};
  for (auto [given, w, h] : cases) {
    EXPECT_EQ(shot_width(given), w);
    EXPECT_EQ(shot_height(given), h);
  }
}

class SketchShoot : public SketchFixture {
 protected:
  void SetUp() override {
    // An empty package is enough for python to import the name once its parent folder is on
    // PYTHONPATH.
    test::write_file(root / "pylib" / "playwright" / "__init__.py", "");
    html = root / "out" / "html";
    // This page breaks in two ways at once: its image does not exist and its script throws. The
    // Chromium test expects one bad response and one page error from it.
    test::write_file(html / "pages" / "p01.html",
                     "<!doctype html><body style='background:#c33'><h1>one</h1><img src='missing.png'>"
                     "<script>throw new Error('boom')</script></body>");
    test::write_file(html / "pages" / "p02.html", "<!doctype html><h1>two</h1>");
    test::write_file(html / "pages" / "noshot.html", "<!doctype html><h1>three</h1>");
  }
  SketchShootReq req(std::vector<std::string> pages) {
    return SketchShootReq{std::nullopt, html.string(), (root / "out").string(), std::move(pages), 100, 5000};
  }
  fs::path html;
  // The fixture's root belongs to the base class, so it is constructed before this initialiser
  // reads it.
  test::ScopedEnv pythonpath{"PYTHONPATH", (root / "pylib").string()};
};

// The refusals are reached one after another by removing the obstacle before them, so the order of
// the steps is part of the test. None of them may start the script or leave a screenshot folder
// behind.
TEST_F(SketchShoot, RefusesBeforeRunningAnything) {
  EXPECT_EQ(answer("sketch_shoot", {{"req", {{"htmlDir", html.string()}, {"outDir", "x"}, {"pages", {"p01"}}}}}),
            "error 未找到 sketch-to-web 技能目录");
  const fs::path skill = install_skill();
  struct Case {
    json::Json req;
    std::string expected;
  };
  const std::string out = (root / "out").string();
  // The second case mixes a good name with a bad one and still refuses the request. The third
  // passes an existing file as the folder, which gets the same answer as a folder that does not
  // exist.
  const std::vector<Case> cases = {
      {{{"htmlDir", html.string()}, {"outDir", out}, {"pages", json::Json::array()}},
       "error 没有可截图的页面，请先生成聚合页 HTML"},
      {{{"htmlDir", html.string()}, {"outDir", out}, {"pages", {"p01", "../../etc/passwd"}}},
       "error 页面名须为单纯的文件名: ../../etc/passwd"},
      {{{"htmlDir", (html / "pages" / "p01.html").string()}, {"outDir", out}, {"pages", {"p01"}}},
       "error HTML 产物目录不存在，请先生成聚合页 HTML"},
      {{{"htmlDir", (root / "nowhere").string()}, {"outDir", out}, {"pages", {"p01"}}},
       "error HTML 产物目录不存在，请先生成聚合页 HTML"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer("sketch_shoot", {{"req", c.req}}), c.expected) << c.req;
  EXPECT_FALSE(fs::exists(root / "out" / "screens"));

  // With the stub playwright package importable, the run gets as far as looking for the script.
  fs::remove(skill / "scripts" / "shoot.py");
  EXPECT_EQ(answer("sketch_shoot", {{"req", {{"htmlDir", html.string()}, {"outDir", out}, {"pages", {"p01"}}}}}),
            "error 技能目录缺少 scripts/shoot.py");
  // This inner value replaces the fixture's for the rest of the test. The script is still absent,
  // yet the answer below names Playwright, so that check comes before the one for the script.
  test::ScopedEnv no_lib("PYTHONPATH", (root / "nolib").string());
  // A python with its own playwright finds it whatever PYTHONPATH says, and then the refusal
  // cannot be provoked.
  if (has_playwright("python3")) GTEST_SKIP() << "this python3 has playwright itself";
  EXPECT_EQ(answer("sketch_shoot", {{"req", {{"htmlDir", html.string()}, {"outDir", out}, {"pages", {"p01"}}}}}),
            "error 未检测到 Playwright（请运行 pip install playwright && python3 -m playwright install chromium）");
}

// The message takes the error stream, trimmed, when the script wrote one, and falls back to
// standard output otherwise. The second script prints "word" as well, and the message still says
// "why".
TEST_F(SketchShoot, ScriptFailureCarriesItsOutput) {
  const fs::path skill = install_skill();
  test::write_file(skill / "scripts" / "shoot.py", "import sys\nprint('word')\nsys.exit(3)\n");
  EXPECT_EQ(sketch_shoot(req({"p01"})).error(), "截图自检失败: word");
  test::write_file(skill / "scripts" / "shoot.py", "import sys\nprint('word')\nsys.stderr.write(' why \\n')\nsys.exit(1)\n");
  EXPECT_EQ(sketch_shoot(req({"p01"})).error(), "截图自检失败: why");
}

// Four pages are asked for and the script leaves a regular file, a symlink that leads outside, a
// directory and nothing at all. The run still succeeds and lists the regular file alone.
TEST_F(SketchShoot, ListsOnlyThePicturesInsideTheScreenshotFolder) {
  const fs::path skill = install_skill();
  test::write_file(root / "outside.jpg", "secret");
  test::ScopedEnv outside("FAKE_OUTSIDE", (root / "outside.jpg").string());
  test::write_file(skill / "scripts" / "shoot.py",
                   "import os, sys\n"
                   "out = sys.argv[sys.argv.index('--out') + 1]\n"
                   "open(os.path.join(out, 'p01.jpg'), 'wb').write(b'jpg')\n"
                   "os.symlink(os.environ['FAKE_OUTSIDE'], os.path.join(out, 'p02.jpg'))\n"
                   "os.mkdir(os.path.join(out, 'p03.jpg'))\n"
                   "print('shot p01.jpg')\n");
  auto shot = sketch_shoot(req({"p01", "p02", "p03", "p04"}));
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(shot->shots.size(), 1u);
  EXPECT_EQ(shot->shots[0].file, "p01.jpg");
  EXPECT_EQ(shot->log, "shot p01.jpg");
  // The link is still in the folder, so its absence from the list comes from the listing and not
  // from a script that failed to create it.
  EXPECT_TRUE(fs::is_symlink(root / "out" / "screens" / "p02.jpg"));
}

// A comma in a page name stays part of it: the script never sees the name
// split, and the pictures and texts carry the name the page has.
TEST_F(SketchShoot, KeepsACommaInsideAPageName) {
  const fs::path skill = install_skill();
  // The pages "a" and "b" are decoys: were "a,b" split, both halves would be found and shot, and
  // the run would look successful.
  for (const char* name : {"a", "b", "a,b", "c"})
    test::write_file(html / "pages" / (std::string(name) + ".html"), std::string("page ") + name);
  // The script splits --pages at each comma as it stands. The name it receives for "a,b" must
  // therefore hold no comma, yet --base plus that name must still load the page.
  test::write_file(skill / "scripts" / "shoot.py",
                   "import os, sys, urllib.request\n"
                   "arg = lambda k: sys.argv[sys.argv.index(k) + 1]\n"
                   "names = [n for n in arg('--pages').split(',') if n]\n"
                   "for n in names:\n"
                   "    body = urllib.request.urlopen(arg('--base') + n + '.html').read()\n"
                   "    open(os.path.join(arg('--out'), n + '.jpg'), 'wb').write(body)\n"
                   "    print('shot %s.jpg' % n)\n"
                   "print('!! 页面 JS 异常')\n"
                   "for n in names: print('   %s: boom' % n)\n"
                   "print('done: %d pages' % len(names))\n");
  // One name comes with its extension and one without. Both are answered with it in page and
  // without it in the picture's name.
  auto r = sketch_shoot(req({"a,b.html", "c"}));
  ASSERT_TRUE(r) << r.error();
  const fs::path screens = root / "out" / "screens";
  ASSERT_EQ(r->shots.size(), 2u);
  EXPECT_EQ(r->shots[0].page, "a,b.html");
  EXPECT_EQ(r->shots[0].file, "a,b.jpg");
  EXPECT_EQ(r->shots[0].path, (screens / "a,b.jpg").string());
  // The script saves the fetched body as the picture, so this text proves that "a,b.html" was
  // loaded and not one of the decoys.
  EXPECT_EQ(test::read_file(screens / "a,b.jpg"), "page a,b");
  EXPECT_EQ(r->shots[1].page, "c.html");
  EXPECT_EQ(test::read_file(screens / "c.jpg"), "page c");
  // The script printed the names it was given, so the texts must have been mapped back to the
  // page's own name.
  EXPECT_EQ(r->pageErrors, (std::vector<std::string>{"a,b: boom", "c: boom"}));
  EXPECT_NE(r->log.find("shot a,b.jpg"), std::string::npos) << r->log;

  // Nothing but the two pictures, and the pages folder as it was.
  std::vector<std::string> pictures, pages;
  for (const auto& e : fs::directory_iterator(screens)) pictures.push_back(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(html / "pages")) pages.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order. Once sorted, "a,b.html" precedes "a.html" because
  // the comma sorts before the dot.
  std::sort(pictures.begin(), pictures.end());
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pictures, (std::vector<std::string>{"a,b.jpg", "c.jpg"}));
  EXPECT_EQ(pages, (std::vector<std::string>{"a,b.html", "a.html", "b.html", "c.html", "noshot.html", "p01.html",
                                             "p02.html"}));
}

// A page whose name an address would not carry as it is is still shot, and
// its picture's address serves that picture.
TEST_F(SketchShoot, ShootsPagesWhoseNamesNeedEscaping) {
  const fs::path skill = install_skill();
  // Each name means something else in a raw address: a broken escape, a fragment, a query, and an
  // escape that decodes to "A".
  const std::vector<std::string> names = {"50%", "a#b", "q?", "%41"};
  for (const std::string& name : names) test::write_file(html / "pages" / (name + ".html"), "page " + name);
  // The script joins the name to the base without escaping it, so the names it is handed must
  // already suit an address.
  test::write_file(skill / "scripts" / "shoot.py",
                   "import os, sys, urllib.request\n"
                   "arg = lambda k: sys.argv[sys.argv.index(k) + 1]\n"
                   "for n in [n for n in arg('--pages').split(',') if n]:\n"
                   "    body = urllib.request.urlopen(arg('--base') + n + '.html').read()\n"
                   "    open(os.path.join(arg('--out'), n + '.jpg'), 'wb').write(body)\n");
  auto r = sketch_shoot(req(names));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->shots.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(r->shots[i].file, names[i] + ".jpg");
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(r->shots[i].url.starts_with(prefix));
    // As a browser sends it: without the fragment.
    const std::string rest = r->shots[i].url.substr(prefix.size(), r->shots[i].url.find('#') - prefix.size());
    // stoi reads the digits of the port and stops at the slash, and the path starts at that slash.
    auto picture = test::loopback_get(static_cast<uint16_t>(std::stoi(rest)), rest.substr(rest.find('/')));
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(picture.body, "page " + names[i]);
  }
}

TEST_F(SketchShoot, ShootsThePagesThroughHeadlessChromium) {
  const char* path = std::getenv("PATH");
  // Without the browser the test is skipped, not failed. This comes before the skill is installed
  // and the browser started.
  if (!platform::find_program_on_path("chromium", path ? path : ""))
    GTEST_SKIP() << "no chromium on PATH to take the screenshots";
  install_skill();
  preview::Chromium browser("about:blank");
  ASSERT_NE(browser.port(), 0) << "chromium did not announce its debugging port";
  // The variable tells the stub script which running browser to drive, so it must be set before
  // the run starts.
  test::ScopedEnv cdp("FAKE_CDP_PORT", std::to_string(browser.port()));

  // Of the four names ".html" is dropped as empty, which leaves the three pages the log counts.
  // "noshot" is refused by the stub, so two pictures remain and the run as a whole still succeeds.
  auto r = sketch_shoot(req({" p01.html", "p02", "noshot", ".html"}));
  ASSERT_TRUE(r) << r.error();
  const fs::path screens = root / "out" / "screens";
  EXPECT_EQ(r->screensDir, screens.string());
  ASSERT_EQ(r->shots.size(), 2u);
  EXPECT_EQ(r->shots[0].page, "p01.html");
  EXPECT_EQ(r->shots[0].file, "p01.jpg");
  EXPECT_EQ(r->shots[0].path, (screens / "p01.jpg").string());
  EXPECT_EQ(r->shots[1].page, "p02.html");

  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(r->shots[1].url.starts_with(prefix));
  const std::string rest = r->shots[1].url.substr(prefix.size());
  const auto port = static_cast<uint16_t>(std::stoi(rest));
  // The value of t changes between runs, so the address is compared up to it.
  EXPECT_TRUE(rest.substr(rest.find('/')).starts_with("/__screens/p02.jpg?t=")) << r->shots[1].url;
  auto picture = test::loopback_get(port, rest.substr(rest.find('/')));
  EXPECT_EQ(picture.status, 200);
  EXPECT_NE(picture.head.find("image/jpeg"), std::string::npos);
  // FF D8 is the marker that opens a JPEG file.
  EXPECT_TRUE(picture.body.starts_with("\xFF\xD8")) << "not a JPEG";

  // The port is taken from the picture's address, so this also shows that the pages and the
  // pictures came from the same server.
  const std::string missing = "404 http://127.0.0.1:" + std::to_string(port) + "/pages/missing.png";
  EXPECT_EQ(r->badResponses, std::vector<std::string>{missing});
  // Just the start is compared, since a browser may add a stack to the message.
  ASSERT_EQ(r->pageErrors.size(), 1u);
  EXPECT_TRUE(r->pageErrors[0].starts_with("p01: Error: boom")) << r->pageErrors[0];
  EXPECT_EQ(r->failures, std::vector<std::string>{"noshot: refused by the test"});
  EXPECT_NE(r->log.find("done: 3 pages"), std::string::npos) << r->log;
  EXPECT_FALSE(fs::exists(screens / "noshot.jpg"));
}

}  // namespace
}  // namespace kovra::sketch

// The index page's script in headless Chromium: the page named by the hash,
// the device frame, the navigation, the overview grid and the design tokens.
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "preview/chromium.hpp"
#include "preview/index_page.hpp"
#include "preview/prototype_server.hpp"
#include "support/temp_dir.hpp"

namespace kovra::sketch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Width and height come last, after the device kind. `group` lands in the field `page`, the design
// page that the navigation groups by; fields not set here keep their defaults.
PrototypePage page(std::string file, std::string title, std::string group, std::string dev, double w, double h) {
  PrototypePage p;
  p.file = std::move(file);
  p.title = std::move(title);
  p.page = std::move(group);
  p.deviceKind = std::move(dev);
  p.width = w;
  p.height = h;
  return p;
}

// A folder with the index page over `pages` and one file per page, served.
uint16_t serve_index(const fs::path& dir, const std::vector<PrototypePage>& pages) {
  // Twenty colours and twelve sizes are more than the page shows, so the tests can see both
  // limits. Adding `i` to 100000 keeps each colour at six digits: "#100000" with count 40 down to
  // "#100019" with count 21.
  std::vector<SketchColorStat> colors;
  for (int i = 0; i < 20; ++i) colors.push_back({"#" + std::to_string(100000 + i), static_cast<uint64_t>(40 - i)});
  std::vector<SketchFontSizeStat> sizes;
  for (int i = 0; i < 12; ++i) sizes.push_back({12.0 + i, static_cast<uint64_t>(12 - i)});
  test::write_file(dir / "index.html", render_index_page("演示", pages, {}, colors, sizes));
  for (const PrototypePage& p : pages) test::write_file(dir / "pages" / p.file, "<h1>" + p.title + "</h1>");
  // A failed start is recorded here without ending the test, because a function that returns a
  // value cannot use ASSERT. The caller then gets port 0.
  auto port = start_preview_server(dir);
  EXPECT_TRUE(port) << port.error();
  return port.value_or(0);
}

// Each test gets its own folder, server, browser and DevTools session. Members are destroyed in
// reverse order, so `handle` goes before the browser it is connected to, and `tmp` goes last. Keep
// that order when adding members.
class IndexPageBrowser : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT in here keeps the test body from running, which is why the bodies
  // use `handle` without checking it.
  void SetUp() override {
    // getenv returns null for an unset variable, and a string must not be built from null, hence
    // the empty fallback below.
    const char* path = std::getenv("PATH");
    if (!platform::find_program_on_path("chromium", path ? path : ""))
      GTEST_SKIP() << "no chromium on PATH to run the page";
    // The pages are picked for the device frame and the groups: 1440x900 fits as it is, 200x3000
    // is both too narrow and too tall, and the blank group " " must end up under the default name.
    const uint16_t port = serve_index(tmp / "hub", {page("p01.html", "登录", "首页", "phone", 375, 812),
                                                    page("p02.html", "后台", "首页", "pc", 1440, 900),
                                                    page("p03.html", "长页", " ", "phone", 200, 3000)});
    url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
    // The hash names the third page. The first page is the fallback for unknown names, so it could
    // not show that the hash was read.
    browser = std::make_unique<preview::Chromium>(url + "#p03");
    ASSERT_NE(browser->port(), 0) << "chromium did not announce its debugging port";
    // connect receives nothing but `state` and the callback, so the port and the address have to
    // be stored before the loop below.
    state.cdp_port = browser->port();
    state.shared->url = url;
    // The debugging port can be open before the page's target is ready, so connecting is retried
    // up to 100 times with 200 ms between tries, about 20 seconds of waiting.
    for (int i = 0; i < 100 && !handle; ++i) {
      handle = preview::cdp::connect(state, marks.callback());
      if (!handle) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(handle) << "no DevTools session on the index page";
    // The target first holds about:blank, itself "complete": wait for the index page.
    const std::string loaded = "document.readyState === 'complete' && location.href.startsWith('" + url + "')";
    // A prefix test is used because location.href also carries "#p03". The wait ends after about
    // 10 seconds even if the page has not loaded; the expectations of the test then fail instead.
    for (int i = 0; i < 100 && eval(loaded) != true; ++i) std::this_thread::sleep_for(100ms);
  }

  // Runs an expression in the page and returns its value. returnByValue makes Chromium send arrays
  // and objects as JSON rather than as remote references, so they can be compared directly. A
  // protocol error or a script exception fails the test; an expression without a value, such as a
  // click, gives null.
  json::Json eval(const std::string& expr) {
    auto r = preview::cdp::call(handle->connection, "Runtime.evaluate",
                                {{"expression", expr}, {"returnByValue", true}}, handle->session_id);
    EXPECT_TRUE(r) << r.error();
    if (!r) return nullptr;
    EXPECT_FALSE(r->contains("exceptionDetails")) << expr << ": " << r->dump();
    return r->value("result", json::Json::object()).value("value", json::Json());
  }
  // The selector is placed between single quotes, so it must not contain one itself. If nothing
  // matches, the script throws and eval reports it.
  std::string text(const std::string& selector) {
    return eval("document.querySelector('" + selector + "').textContent").get<std::string>();
  }

  test::TempDir tmp;
  std::string url;
  std::unique_ptr<preview::Chromium> browser;
  preview::PreviewState state;
  preview::Marks marks;
  std::optional<preview::cdp::CdpHandle> handle;
};

TEST_F(IndexPageBrowser, OpensThePageOfTheHashInItsDeviceFrame) {
  EXPECT_EQ(text("#cur-title"), "长页");
  EXPECT_EQ(text("#cur-dim"), "p03.html · 200x3000");
  EXPECT_EQ(eval("document.querySelector('#single iframe').getAttribute('src')"), "pages/p03.html");
  // The frame is held within limits while the caption above keeps the page's own size: width 200
  // is raised to 320 and height 3000 is cut to 2400.
  EXPECT_EQ(eval("document.querySelector('.device').style.width"), "320px");
  EXPECT_EQ(eval("document.querySelector('.device').style.height"), "2400px");

  // The navigation groups pages by their design page, in order of first use.
  EXPECT_EQ(eval("[...document.querySelectorAll('.group-head')].map(e => e.textContent)"),
            json::Json::parse(R"(["首页2", "默认页面1"])"));
  // An item's text is its title followed directly by the device label, 手机 for "phone" and PC for
  // "pc", just as a group head is its name followed by its page count.
  EXPECT_EQ(eval("[...document.querySelectorAll('.item')].map(e => e.textContent)"),
            json::Json::parse(R"(["登录手机", "后台PC", "长页手机"])"));
  EXPECT_EQ(eval("document.querySelector('.item.on').textContent"), "长页手机");

  // Index 1 is p02. The click has to change the title, the hash and the frame together, and
  // 1440x900 lies within the limits, so it appears unchanged.
  eval("document.querySelectorAll('.item')[1].click()");
  EXPECT_EQ(text("#cur-title"), "后台");
  EXPECT_EQ(eval("location.hash"), "#p02");
  EXPECT_EQ(eval("document.querySelector('.device').style.width"), "1440px");
  EXPECT_EQ(eval("document.querySelector('.device').style.height"), "900px");

  // A name that no page has opens the first page.
  eval("openPage('nope')");
  // p02 was open just before, so this also shows that an unknown name does not simply leave the
  // current page in place.
  EXPECT_EQ(text("#cur-title"), "登录");
}

TEST_F(IndexPageBrowser, OverviewAndTokens) {
  // The cards are not built until the overview is first asked for, so the grid has no children
  // yet.
  EXPECT_EQ(eval("document.getElementById('grid').children.length"), 0);
  eval("document.getElementById('to-grid').click()");
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('grid')).display"), "grid");
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('single')).display"), "none");
  EXPECT_EQ(eval("[...document.querySelectorAll('.card-foot')].map(e => e.textContent)"),
            json::Json::parse(R"(["登录375x812", "后台1440x900", "长页200x3000"])"));
  // The overview does not cut the height as the single view does: the third page keeps its 3000px
  // here, against 2400px in the device frame.
  EXPECT_EQ(eval("document.querySelectorAll('.card iframe')[2].style.height"), "3000px");
  // p03 is open from the hash, so the title 登录 can only come from this click, which also has to
  // switch back to the single view.
  eval("document.querySelectorAll('.card')[0].click()");
  EXPECT_EQ(text("#cur-title"), "登录");
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('single')).display"), "flex");
  EXPECT_EQ(eval("document.getElementById('to-single').className"), "on");

  EXPECT_EQ(eval("getComputedStyle(document.getElementById('tokens')).display"), "none");
  eval("document.getElementById('toggle-tokens').click()");
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('tokens')).display"), "block");
  EXPECT_EQ(eval("document.querySelectorAll('.swatch').length"), 16);
  // The first swatch is "#100000": red is hexadecimal 10, which is 16, and green and blue are 0.
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('.swatch i')).backgroundColor"), "rgb(16, 0, 0)");
  // Ten of the twelve sizes remain, so 22px and 23px are missing. Whole sizes are written without
  // decimals, each with its count in brackets.
  EXPECT_EQ(text("#sizes"),
            "12px (12) · 13px (11) · 14px (10) · 15px (9) · 16px (8) · 17px (7) · 18px (6) · 19px (5) · "
            "20px (4) · 21px (3)");
}

TEST_F(IndexPageBrowser, WithoutPagesTheStageStaysEmpty) {
  // A second folder gets its own server on another port, and the tab that SetUp opened is sent
  // there.
  const uint16_t port = serve_index(tmp / "empty", {});
  auto nav = preview::cdp::call(handle->connection, "Page.navigate",
                                {{"url", "http://127.0.0.1:" + std::to_string(port) + "/index.html"}},
                                handle->session_id);
  ASSERT_TRUE(nav) << nav.error();
  // The old page is already "complete", so readyState alone would be true at once. Comparing the
  // port tells the new page from the old one.
  const std::string loaded = "location.port === '" + std::to_string(port) + "' && document.readyState === 'complete'";
  for (int i = 0; i < 100 && eval(loaded) != true; ++i) std::this_thread::sleep_for(100ms);
  // Checked again because the loop can also end by running out of tries, and the expectations
  // below would then read the page from SetUp.
  ASSERT_EQ(eval(loaded), true);
  EXPECT_EQ(text("#cur-title"), "—");
  EXPECT_EQ(text("#cur-dim"), "—");
  EXPECT_EQ(eval("document.getElementById('single').children.length"), 0);
  EXPECT_EQ(eval("document.querySelectorAll('.item').length"), 0);
}

}  // namespace
}  // namespace kovra::sketch

// The DevTools-protocol client and the picker script against headless Chromium.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "preview/chromium.hpp"
#include "preview/devtools_client.hpp"
#include "preview/picker_script.hpp"
#include "support/fake_http_server.hpp"

namespace kovra::preview {
namespace {

using namespace std::chrono_literals;

// Gives each test its own page server, browser and state. The server is also the hook port, so its
// request log shows what the page itself posts, while marks_ collects what the page writes to the
// console.
class DevToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("GET /page.html", test::FakeResponse{200, {{"Content-Type", "text/html"}}, std::string(kPage)});
    browser_ = std::make_unique<Chromium>(server_.url("/page.html"));
    ASSERT_NE(browser_->port(), 0) << "chromium did not announce its debugging port";
    state_.cdp_port = browser_->port();
    state_.hook_port = server_.port();
    state_.shared->url = server_.url("/page.html");
  }

  // Connects; the page target may take a moment to appear in the list.
  std::optional<cdp::CdpHandle> attach() {
    // Tries up to 100 times, 200 ms apart, and returns nothing if no session came about.
    for (int i = 0; i < 100; ++i) {
      if (auto h = cdp::connect(state_, marks_.callback())) {
        // The page target is listed before its document has loaded, at first
        // with about:blank, which is itself "complete".
        const std::string loaded =
            "document.readyState === 'complete' && location.href === '" + state_.shared->url + "'";
        // Waits at most 100 rounds of 100 ms. The handle is returned even if the page has not
        // loaded by then, so a page that fails to load shows up in the test's own checks.
        for (int j = 0; j < 100 && eval(*h, loaded) != true; ++j) std::this_thread::sleep_for(100ms);
        return h;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  // With returnByValue the result comes back as plain JSON and not as a reference to an object in
  // the page. A failed call, or a result without a value, gives null.
  json::Json eval(const cdp::CdpHandle& h, const std::string& expr) {
    auto r = cdp::call(h.connection, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}},
                       h.session_id);
    EXPECT_TRUE(r) << r.error();
    return r ? r->value("result", json::Json::object()).value("value", json::Json()) : json::Json();
  }

  // Takes viewport coordinates in CSS pixels, as getBoundingClientRect gives them. A failed
  // assertion leaves only this function, so the calling test runs on.
  void click_at(const cdp::CdpHandle& h, double x, double y) {
    for (std::string type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      json::Json p = {{"type", type}, {"x", x}, {"y", y}};
      if (type != "mouseMoved") p.update({{"button", "left"}, {"clickCount", 1}});
      auto r = cdp::call(h.connection, "Input.dispatchMouseEvent", p, h.session_id);
      ASSERT_TRUE(r) << r.error();
    }
  }

  test::FakeHttpServer server_;
  std::unique_ptr<Chromium> browser_;
  PreviewState state_;
  Marks marks_;
};

TEST_F(DevToolsTest, ClickOnThePickedElementGivesMarkPostAndElementScreenshot) {
  auto h = attach();
  ASSERT_TRUE(h);
  {
    std::lock_guard lock(*state_.lock);
    EXPECT_TRUE(state_.shared->cdp);
    EXPECT_EQ(state_.shared->cdp_session_id, h->session_id);
  }
  // A second connect reuses the session.
  auto again = cdp::connect(state_, marks_.callback());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, h->session_id);

  std::string script = inject_design_picker(state_.hook_port, "tok1");
  // The port placeholder must be filled in and the token must be part of the address the page
  // posts to.
  EXPECT_EQ(script.find("__HOOK_PORT__"), std::string::npos);
  EXPECT_NE(script.find("/kovra-design?t=tok1"), std::string::npos);
  eval(*h, script);
  // Run twice on the same page, the script must not set itself up twice: the checks below expect
  // one bar and one switch-on mark.
  eval(*h, script);
  ASSERT_TRUE(marks_.wait_for("__KOVRA_PICK_ON__"));
  EXPECT_EQ(eval(*h, "document.querySelectorAll('#__kovra_pick_bar__').length"), 1);
  EXPECT_EQ(marks_.count("__KOVRA_PICK_ON__"), 1u);

  json::Json box = eval(*h, "(() => { const r = document.getElementById('b').getBoundingClientRect();"
                            " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
  click_at(*h, box["x"].get<double>(), box["y"].get<double>());

  auto mark = marks_.wait_for("__KOVRA_PICK__tok1{");
  ASSERT_TRUE(mark);
  // Skips the 14 characters of "__KOVRA_PICK__" and the 4 of "tok1"; the JSON starts at 18.
  json::Json pick = json::Json::parse(mark->substr(18));
  EXPECT_EQ(pick["selector"], "#b");
  EXPECT_EQ(pick["tag"], "button");
  EXPECT_EQ(pick["text"], "Pick me");
  EXPECT_EQ(pick["rect"]["x"], 40);
  EXPECT_EQ(pick["rect"]["w"], 120);
  EXPECT_EQ(pick["dpr"], 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : pick.items()) keys.push_back(k);
  // Compared as a list, so this pins the order in which the page writes the keys, not just their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "selector", "tag", "text", "html", "styles", "rect", "dpr"}));
  EXPECT_NE(pick["styles"].get<std::string>().find("background-color: rgb(204, 51, 51)"), std::string::npos);
  ASSERT_TRUE(marks_.wait_for("__KOVRA_PICK_OFF__"));
  // One pick is enough: the picker switches itself off and leaves a notice element in the page.
  EXPECT_EQ(eval(*h, "window.__kovraPicker.isEnabled()"), false);
  EXPECT_EQ(eval(*h, "!!document.getElementById('__kovra_pick_done__')"), true);

  // The same pick arrives over HTTP, then the switch-off.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool posted = false, off = false;
  while (std::chrono::steady_clock::now() < deadline && !(posted && off)) {
    // The page posts on its own time, so the whole log is read again each round until both
    // requests are there or 20 s are over.
    for (auto& r : server_.requests()) {
      if (r.method == "POST" && r.path == "/kovra-design")
        posted = json::Json::parse(r.body, nullptr, false).value("id", "") == pick["id"];
      if (r.method == "POST" && r.path == "/kovra-design-off") off = r.target.ends_with("?t=tok1");
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(posted);
  EXPECT_TRUE(off);

  // The element alone, captured through the session.
  auto& rect = pick["rect"];
  // The clip uses the rect and dpr just as the page reported them, here 40, 300, 120 by 40 at
  // scale 1. This shows that a report fits the capture call without conversion.
  auto shot = cdp::call(h->connection, "Page.captureScreenshot",
                        {{"format", "png"},
                         {"clip", {{"x", rect["x"]}, {"y", rect["y"]}, {"width", rect["w"]}, {"height", rect["h"]},
                                   {"scale", pick["dpr"]}}}},
                        h->session_id);
  ASSERT_TRUE(shot) << shot.error();
  auto png = base64::decode(shot->at("data").get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

TEST_F(DevToolsTest, PickerSelectorsAndEscape) {
  auto h = attach();
  ASSERT_TRUE(h);
  eval(*h, inject_design_picker(state_.hook_port, "tok1"));
  ASSERT_TRUE(marks_.wait_for("__KOVRA_PICK_ON__"));
  // The third of four items gets its position; nothing with an id up to the root.
  json::Json li = eval(*h, "(() => { const r = document.querySelectorAll('li')[2].getBoundingClientRect();"
                           " return {x: r.left + 5, y: r.top + r.height / 2}; })()");
  click_at(*h, li["x"].get<double>(), li["y"].get<double>());
  auto mark = marks_.wait_for("__KOVRA_PICK__tok1{");
  ASSERT_TRUE(mark);
  // The item gets its classes and its position because it has siblings of the same tag; ul and
  // body stand alone and need neither. A button with an id, by contrast, is named by "#b" alone.
  EXPECT_EQ(json::Json::parse(mark->substr(18))["selector"], "body > ul > li.x.y:nth-of-type(3)");

  // Escape switches off without a pick or a done notice.
  eval(*h, "document.getElementById('__kovra_pick_done__').remove(); window.__kovraPicker.enable()");
  auto key = cdp::call(h->connection, "Input.dispatchKeyEvent",
                       {{"type", "keyDown"}, {"key", "Escape"}, {"code", "Escape"}, {"windowsVirtualKeyCode", 27}},
                       h->session_id);
  ASSERT_TRUE(key) << key.error();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The first switch-off mark came from the pick, so Escape has to bring the count to 2. Waiting
  // by prefix would return the first mark at once.
  while (marks_.count("__KOVRA_PICK_OFF__") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(marks_.count("__KOVRA_PICK_OFF__"), 2u);
  EXPECT_EQ(eval(*h, "window.__kovraPicker.isEnabled()"), false);
  EXPECT_EQ(eval(*h, "!!document.getElementById('__kovra_pick_done__')"), false);
}

TEST_F(DevToolsTest, ProtocolErrorsAndADeadBrowser) {
  auto h = attach();
  ASSERT_TRUE(h);
  auto bad = cdp::call(h->connection, "Nope.nothing", json::Json::object(), h->session_id);
  ASSERT_FALSE(bad);
  // -32601 is the JSON-RPC code for an unknown method. The error text must carry the code sent by
  // the browser.
  EXPECT_TRUE(bad.error().starts_with("CDP -32601: ")) << bad.error();

  browser_->stop();
  // The loop notices the closed socket; calls then fail at once.
  std::string last;
  // Calls made before the loop has noticed may end in another way, so only the final message stops
  // the polling, with up to 100 pauses of 100 ms.
  for (int i = 0; i < 100 && last != "CDP 事件循环已退出"; ++i) {
    auto r = cdp::call(h->connection, "Runtime.evaluate", {{"expression", "1"}}, h->session_id);
    last = r ? "" : r.error();
    if (last != "CDP 事件循环已退出") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(last, "CDP 事件循环已退出");
  // The dead connection is dropped; with nothing listening none is stored.
  EXPECT_FALSE(cdp::connect(state_, marks_.callback()));
  std::lock_guard lock(*state_.lock);
  // Both have to go together: a session id means nothing without the connection it was opened on.
  EXPECT_FALSE(state_.shared->cdp);
  EXPECT_FALSE(state_.shared->cdp_session_id);
}

TEST_F(DevToolsTest, EmptyUrlConnectsWithoutAttaching) {
  // Blanks count as no URL. The connection to the browser is made and kept, but no page can be
  // chosen, so there is no session and no handle is returned.
  state_.shared->url = "  ";
  EXPECT_FALSE(cdp::connect(state_, marks_.callback()));
  std::lock_guard lock(*state_.lock);
  EXPECT_TRUE(state_.shared->cdp);
  EXPECT_FALSE(state_.shared->cdp_session_id);
}

TEST(DevToolsConnect, NothingListeningLeavesNoConnection) {
  std::uint16_t port = test::closed_port();
  PreviewState state;
  state.cdp_port = port;
  state.shared->url = "http://127.0.0.1:5173/app";
  EXPECT_FALSE(cdp::connect(state, {}));
  EXPECT_FALSE(state.shared->cdp);
  auto version = cdp::http_get(port, "/json/version");
  ASSERT_FALSE(version);
  // The error names the path that was asked for, so a failed request can be told from others.
  EXPECT_TRUE(version.error().starts_with("CDP HTTP /json/version 失败: ")) << version.error();
}

TEST(DevToolsConnect, TargetNeedle) {
  struct Case {
    std::string url, needle;
  };
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:5173/app?x=1", "127.0.0.1:5173"},
                                         {"https://192.168.1.20:8443/", "192.168.1.20:8443"},
                                         {" about:blank ", "about:blank"},
                                         {"HTTP://x/y", "HTTP:"},
                                         {"", ""}})
    EXPECT_EQ(cdp::target_needle(c.url), c.needle) << c.url;
}

}  // namespace
}  // namespace kovra::preview

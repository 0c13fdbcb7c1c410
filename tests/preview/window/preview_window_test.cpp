// The preview window under a real X display: a local page in the page view,
// the commands of the bar, the design picker clicked with XTest, and the
// window's close and resize.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>

#include "../../desktop/harness.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/base64.hpp"
#include "lib/commands.hpp"
#include "lib/main_window.hpp"
#include "preview/page_session.hpp"
#include "platform/bridge.hpp"
#include "preview/window.hpp"
#include "shell/ws_client.hpp"
#include "support/fake_http_server.hpp"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace kovra::test::desktop {
namespace {

using ::testing::HasSubstr;

// The geometry and colour of the button are fixed because the pick test relies on them: its centre
// is at 40 + 60 = 100 and 300 + 20 = 320, and the screenshot must be 120 by 40 in rgb(204, 51,
// 51). Change them together with that test.
constexpr const char* kFirst = R"(<!doctype html><html><head><meta charset="utf-8"><title>first</title><style>
body { margin: 0; background: #fff; font: 16px sans-serif; }
#b { position: absolute; left: 40px; top: 300px; width: 120px; height: 40px; border: 0; background: rgb(204, 51, 51); color: #fff; }
</style></head><body><p>page one</p><button id="b">Pick me</button></body></html>)";
constexpr const char* kSecond = R"(<!doctype html><html><head><title>second</title></head><body>two</body></html>)";

// One application with the preview's state on the shared host; events are kept.
class PreviewWindowTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // A skip or failure inside the base SetUp does not end this function by itself, and the lines
    // below need the host it provides.
    if (IsSkipped() || HasFatalFailure()) return;
    server_.route("/one", respond(200, kFirst, "text/html; charset=utf-8"));
    server_.route("/two", respond(200, kSecond, "text/html; charset=utf-8"));
    app_.set_desktop(host);
    // The lambda holds its own copy of the host handle, so posting does not depend on the
    // fixture's member.
    app_.set_main_poster([h = host](std::function<void()> fn) { h->post(std::move(fn)); });
    // The sink and the reader both take the mutex, so events may be delivered from another thread
    // while a test reads them.
    app_.set_event_sink([this](std::string message) -> kovra::Status {
      std::lock_guard lock(mu_);
      events_.push_back(json::Json::parse(message));
      return {};
    });
    // The state starts from a default configuration, so an address found later under a project was
    // put there by the test's commands.
    app_.manage(std::make_unique<app::AppState>(app::Config{}));
    auto state = std::make_unique<preview::PreviewState>();
    state->hook_port = 1;  // no status server: the picks come through the page view
    state->session = preview::webview_page_session();
    // The app owns the state. The raw pointer is kept so that tests can swap the bar page or call
    // the session directly.
    state_ = &app_.manage(std::move(state));
    host->set_window_event_handler(
        [this](const std::string& label, platform::WindowEvent e) { app::on_window_event(app_, label, e); });
    // The host is shared, so sizes of other windows are filtered out by label.
    host->set_window_resize_handler([this](const std::string& label, double w, double h) {
      if (label == preview::kWindowLabel) preview::on_window_resized(app_, w, h);
    });
  }
  // GoogleTest calls this also after a skipped SetUp, hence the null check. The window goes while
  // the handlers still work, then the handlers are cleared because they capture this fixture, and
  // the pump runs what is still queued before the members are destroyed.
  void TearDown() override {
    if (host == nullptr) return;
    host->destroy_window(preview::kWindowLabel);
    host->set_window_event_handler(nullptr);
    host->set_window_resize_handler(nullptr);
    pump_for(50ms);
  }

  // A command through the dispatcher, pumping the main loop until it answers.
  Result<json::Json> call(std::string name, const json::Json& args) {
    // The promise is shared because a std::function needs a copyable callable, and because an
    // answer after the wait gave up must still find it alive.
    auto answer = std::make_shared<std::promise<Result<json::Json>>>();
    auto future = answer->get_future();
    // Writing and parsing the arguments again turns them into the kind of value an invocation
    // carries.
    auto node = json::parse(args.dump());
    app::Invocation inv{std::move(name), std::move(*node), "preview-bar",
                        [answer](Result<json::Json> r) { answer->set_value(std::move(r)); }};
    if (!app::dispatch_command(app_, app::command_table(), std::move(inv))) return fail("not handled");
    // The main loop has to run while waiting: a command that needs it would never answer if this
    // thread simply blocked on the future.
    if (!pump_until([&] { return future.wait_for(0s) == std::future_status::ready; })) return fail("no answer");
    return future.get();
  }
  // A failed command is recorded as a test failure and yields a null value, so callers inside a
  // wait need no error path of their own.
  json::Json state() {
    auto s = call("preview_get_state", json::Json::object());
    EXPECT_TRUE(s) << s.error();
    return s ? *s : json::Json();
  }

  // Copies are returned, so the caller can keep them after the lock is released while new events
  // arrive.
  std::vector<json::Json> events(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<json::Json> out;
    for (auto& e : events_)
      if (e.value("event", "") == name) out.push_back(e.at("payload"));
    return out;
  }

  // The window is looked up by title on every call and the result may be null, so tests notice
  // when it is destroyed or rebuilt.
  GtkWindow* window() { return find_window(std::string(preview::kWindowTitle)); }

  // The child views of the window: the bar first, then the page.
  std::vector<WebKitWebView*> views() {
    std::vector<WebKitWebView*> out;
    GtkWindow* w = window();
    if (w == nullptr) return out;
    GtkWidget* layout = gtk_bin_get_child(GTK_BIN(w));
    GList* children = gtk_container_get_children(GTK_CONTAINER(layout));
    for (GList* l = children; l != nullptr; l = l->next) out.push_back(WEBKIT_WEB_VIEW(l->data));
    // The caller owns the list nodes but not the widgets in them, so just the list is freed.
    g_list_free(children);
    return out;
  }
  // Null until both views are attached. Code that runs while the window is being built must check
  // for it.
  WebKitWebView* page() {
    auto v = views();
    return v.size() == 2 ? v[1] : nullptr;
  }
  bool page_shows(const std::string& title) {
    WebKitWebView* view = page();
    // A view that is still loading counts as not showing the page, so the title of the previous
    // document is not accepted too early.
    if (view == nullptr || webkit_web_view_is_loading(view)) return false;
    const char* t = webkit_web_view_get_title(view);
    return t != nullptr && title == t;
  }

  // Whether the page's document has the picker's instruction bar now.
  bool page_has_picker() { return page_says("!!document.getElementById('__kovra_pick_bar__')"); }

  // Whether `script` evaluates to true in the page's document now.
  bool page_says(const char* script) {
    struct Answer {
      bool done = false, yes = false;
    } answer;
    // The view must exist, so the window has to be open. The result arrives through a callback on
    // the main loop, which is why the function pumps instead of blocking.
    webkit_web_view_evaluate_javascript(
        page(), script, -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          // A script that throws gives a null value and therefore counts as false.
          a->yes = v != nullptr && jsc_value_to_boolean(v);
          if (v != nullptr) g_object_unref(v);
          a->done = true;
        },
        &answer);
    pump_until([&] { return answer.done; }, 5s);
    return answer.yes;
  }

  // Opens the window for tab "t1" of /proj on `path` and waits for its page.
  void open_on(const std::string& path, const std::string& title) {
    auto opened = call("preview_open", {{"tabId", "t1"},
                                        {"tabTitle", "Claude"},
                                        {"projectPath", "/proj"},
                                        {"url", server_.url(path).substr(7)}});  // without its scheme
    // ASSERT leaves this helper alone and not the test that called it, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_NE(window(), nullptr);
    gtk_window_move(window(), 0, 0);
    ASSERT_TRUE(pump_until([&] { return page_shows(title); })) << "the page did not load";
  }

  FakeHttpServer server_;
  app::App app_;
  preview::PreviewState* state_ = nullptr;
  std::mutex mu_;
  std::vector<json::Json> events_;
};

// The coordinates are those of the whole screen, not of the window. The pointer first goes one
// pixel above the target, so that a real movement reaches the page even if it already rested
// there. The pumps let the page handle the hover before the press.
void click_at(int x, int y) {
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(dpy, -1, x, y - 1, 0);
  XFlush(dpy);
  pump_for(100ms);
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XFlush(dpy);
  pump_for(150ms);
  XTestFakeButtonEvent(dpy, 1, True, 0);
  XTestFakeButtonEvent(dpy, 1, False, 0);
  // Xlib buffers requests, so without the flush the press could stay in the client until something
  // else is sent.
  XFlush(dpy);
}

TEST(PreviewUrls, NormalisedAndChecked) {
  EXPECT_EQ(preview::normalize_url("  localhost:5173/app "), "http://localhost:5173/app");
  EXPECT_EQ(preview::normalize_url("https://x.test"), "https://x.test");
  EXPECT_EQ(preview::normalize_url("HTTP://x.test"), "http://HTTP://x.test");  // schemes compare by case
  EXPECT_EQ(preview::normalize_url("about:blank"), "about:blank");
  EXPECT_EQ(preview::normalize_url(" \t"), "");
  EXPECT_EQ(preview::url_error("http://127.0.0.1:5173/x"), std::nullopt);
  EXPECT_EQ(preview::url_error("http://[::1]:80/"), std::nullopt);
  EXPECT_EQ(preview::url_error("http://:80/"), "empty host");
  EXPECT_EQ(preview::url_error("http://exa mple/"), "invalid domain character");
  EXPECT_EQ(preview::url_error("http://host:99999/"), "invalid port number");
  EXPECT_EQ(preview::url_error("http://host:8a/"), "invalid port number");
}

// The monitor is first converted to logical pixels. 1920x1080 at 1.5 is 1280x720, which gives 1280
// * 0.92 = 1177.6 wide and 720 - 140 = 580 high. The results are capped at 1280 by 840, and the
// height does not go below 480: 600 - 140 = 460 becomes 480.
TEST(PreviewWindowSize, FollowsThePrimaryMonitor) {
  struct Case {
    double w, h, scale, width, height;
  } cases[] = {{1920, 1080, 1, 1280, 840},
               {1920, 1080, 1.5, 1177.6, 580},
               {1366, 768, 1, 1256.72, 628},
               {1024, 600, 1, 942.08, 480},
               {800, 600, 0.25, 1280, 840}};
  for (const auto& c : cases) {
    auto size = preview::preview_window_size(platform::MonitorInfo{c.w, c.h, c.scale});
    EXPECT_NEAR(size.width, c.width, 1e-6) << c.w << "x" << c.h << "@" << c.scale;
    EXPECT_NEAR(size.height, c.height, 1e-6) << c.w << "x" << c.h << "@" << c.scale;
  }
  // Without a monitor the caps themselves are the size.
  auto none = preview::preview_window_size(std::nullopt);
  EXPECT_EQ(none.width, 1280);
  EXPECT_EQ(none.height, 840);
}

// Navigating and switching the picker need a window and are refused without one, while a history
// step is accepted and does nothing visible. A bad first address must be caught before anything is
// built.
TEST_F(PreviewWindowTest, CommandsBeforeTheWindowExistsAndABadFirstAddress) {
  EXPECT_EQ(state(), json::Json::parse(R"({"open":false,"url":"","pickerOn":false,"target":null,"cdpOk":false})"));
  auto nav = call("preview_navigate", {{"url", "x.test"}});
  ASSERT_FALSE(nav);
  EXPECT_EQ(nav.error(), "预览窗口未打开");
  auto picker = call("preview_set_picker", {{"on", true}});
  ASSERT_FALSE(picker);
  EXPECT_EQ(picker.error(), "预览窗口未打开");
  EXPECT_TRUE(call("preview_history", {{"action", "back"}}));

  auto bad = call("preview_open", {{"tabId", "t9"}, {"tabTitle", ""}, {"projectPath", "/p"}, {"url", "exa mple:1"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("URL 无效: "));
  // The refusal came before the build, so no half-made window remains.
  EXPECT_EQ(window(), nullptr);
  // The target is replaced all the same.
  EXPECT_EQ(state()["target"], json::Json::parse(R"({"tabId":"t9","tabTitle":"","projectPath":"/p"})"));

  // Without an address the window shows a blank page and remembers nothing.
  ASSERT_TRUE(call("preview_open", {{"tabId", "t9"}, {"tabTitle", ""}, {"projectPath", "/p"}, {"url", nullptr}}));
  ASSERT_NE(window(), nullptr);
  EXPECT_TRUE(state()["open"]);
  EXPECT_TRUE(pump_until([&] {
    // Both the view and its address can still be null while the window is coming up.
    const char* uri = page() ? webkit_web_view_get_uri(page()) : nullptr;
    return uri != nullptr && std::string(uri) == "about:blank";
  }));
  // count is used because the index operator would insert the very key whose absence is checked.
  EXPECT_EQ(app_.try_state<app::AppState>()->with_config([](app::Config& c) { return c.previewUrls.count("/p"); }), 0u);
}

TEST_F(PreviewWindowTest, OpensALocalPageNavigatesAndGoesBack) {
  ASSERT_NO_FATAL_FAILURE(open_on("/one", "first"));
  const std::string one = server_.url("/one");
  json::Json s = state();
  EXPECT_EQ(s["open"], true);
  EXPECT_EQ(s["url"], one);
  EXPECT_EQ(s["target"], json::Json::parse(R"({"tabId":"t1","tabTitle":"Claude","projectPath":"/proj"})"));
  // The bar learns of changes through this event, so opening must send it at least once.
  EXPECT_FALSE(events("preview-ui-refresh").empty());
  // The window, its bar above the page, and the address kept for the project.
  ASSERT_EQ(views().size(), 2u);
  GtkAllocation bar, page_box;
  gtk_widget_get_allocation(GTK_WIDGET(views()[0]), &bar);
  gtk_widget_get_allocation(GTK_WIDGET(views()[1]), &page_box);
  EXPECT_EQ(bar.y, 0);
  // The bar is 46 pixels high and the page starts right below it. The resize test derives its
  // height from the same number.
  EXPECT_EQ(bar.height, 46);
  EXPECT_EQ(page_box.y, 46);
  EXPECT_EQ(app_.try_state<app::AppState>()->with_config([](app::Config& c) { return c.previewUrls["/proj"]; }), one);

  ASSERT_TRUE(call("preview_navigate", {{"url", server_.url("/two")}}));
  ASSERT_TRUE(pump_until([&] { return page_shows("second"); }));
  // The address is updated by the navigation command itself, and the remembered one for the
  // project follows it.
  EXPECT_EQ(state()["url"], server_.url("/two"));
  EXPECT_EQ(app_.try_state<app::AppState>()->with_config([](app::Config& c) { return c.previewUrls["/proj"]; }),
            server_.url("/two"));

  ASSERT_TRUE(call("preview_history", {{"action", "back"}}));
  ASSERT_TRUE(pump_until([&] { return page_shows("first"); }));
  // After a step back the address is learned from the page, which can be later than the title, so
  // it is polled.
  EXPECT_TRUE(pump_until([&] { return state()["url"] == one; }));
  ASSERT_TRUE(call("preview_history", {{"action", "forward"}}));
  ASSERT_TRUE(pump_until([&] { return page_shows("second"); }));

  // A second open of the same address reuses the window without navigating.
  ASSERT_TRUE(
      call("preview_open", {{"tabId", "t2"}, {"tabTitle", "B"}, {"projectPath", "/q"}, {"url", server_.url("/two")}}));
  // Still two views, so no second bar or page was added, while the target moved to the new tab.
  EXPECT_EQ(views().size(), 2u);
  EXPECT_EQ(state()["target"]["tabId"], "t2");
  // A blank address navigates nowhere and empties the url.
  ASSERT_TRUE(call("preview_navigate", {{"url", "  "}}));
  EXPECT_EQ(state()["url"], "");
  // The old document stays in view: the blank address clears the stored url and loads nothing.
  EXPECT_TRUE(page_shows("second"));
}

// Both commands that take an address are tried with the same four bad ones while a good page is
// showing. The stored url, the remembered address and the document itself must survive each
// refusal.
TEST_F(PreviewWindowTest, ANavigationToAnAddressThatDoesNotParseIsRefusedAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(open_on("/one", "first"));
  const std::string one = server_.url("/one");
  auto remembered = [&] {
    return app_.try_state<app::AppState>()->with_config([](app::Config& c) { return c.previewUrls["/proj"]; });
  };
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {{"exa mple:1", "URL 无效: invalid domain character"},
               {"  localhost:99999/x ", "URL 无效: invalid port number"},
               {"http://:5173/", "URL 无效: empty host"},
               {"https://[::1/", "URL 无效: invalid IPv6 address"}};
  for (const Case& c : cases) {
    auto nav = call("preview_navigate", {{"url", c.url}});
    ASSERT_FALSE(nav) << c.url;
    EXPECT_EQ(nav.error(), c.error) << c.url;
    EXPECT_EQ(state()["url"], one) << c.url;
  }
  // Nor does the open that shows the window again.
  for (const Case& c : cases) {
    auto open = call("preview_open", {{"tabId", "t1"}, {"tabTitle", "Claude"}, {"projectPath", "/proj"}, {"url", c.url}});
    ASSERT_FALSE(open) << c.url;
    EXPECT_EQ(open.error(), c.error) << c.url;
    EXPECT_EQ(state()["url"], one) << c.url;
  }
  EXPECT_EQ(remembered(), one);
  // A navigation started by mistake would need a moment to show, so the loop runs before the page
  // is checked.
  pump_for(300ms);
  EXPECT_TRUE(page_shows("first"));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(page())), one);

  // A good address without its scheme still goes through.
  ASSERT_TRUE(call("preview_navigate", {{"url", server_.url("/two").substr(7)}}));
  ASSERT_TRUE(pump_until([&] { return page_shows("second"); }));
  EXPECT_EQ(remembered(), server_.url("/two"));
}

// A bar's token must live exactly as long as its bar. The test follows it through reuse of the
// window, destruction and rebuild, and a build that fails halfway, and probes each token by
// opening a socket with it.
TEST_F(PreviewWindowTest, ABarThatGoesAwayTakesItsBridgeTokenWithIt) {
  platform::bridge::Handlers handlers;
  // Nothing but the bar's page is served, and other paths have no answer.
  handlers.assets = [](std::string_view path) -> std::optional<platform::bridge::AssetResponse> {
    if (path != "/preview.html") return std::nullopt;
    return platform::bridge::AssetResponse{"<!doctype html><title>bar</title>", "text/html; charset=utf-8", ""};
  };
  auto started = platform::bridge::Server::start(std::move(handlers));
  ASSERT_TRUE(started) << started.error();
  // Shared ownership lets the cleanup callbacks below keep the server alive for as long as a bar
  // still holds one.
  std::shared_ptr<platform::bridge::Server> bridge = std::move(*started);
  std::vector<std::string> tokens;
  // The callback runs once for each bar that is built, so the length of tokens counts the builds.
  state_->bar_page = [&] {
    tokens.push_back(bridge->add_window("preview-bar"));
    // The second member is the cleanup for the bar. It copies its token, because a reference into
    // the vector would dangle once the vector grows.
    return preview::BarPage{bridge->page_url("preview.html", tokens.back()),
                            [bridge, token = tokens.back()] { bridge->remove_window(token); }};
  };
  auto connect = [&](const std::string& token) {
    // The socket presents the host and origin of the bridge's own pages, so that a refusal can be
    // put down to the token.
    return std::make_unique<test::WsClient>(
        bridge->port(), "/bridge?token=" + token,
        test::WsClient::Options{fmt::format("127.0.0.1:{}", bridge->port()), bridge->origin()});
  };

  ASSERT_NO_FATAL_FAILURE(open_on("/one", "first"));
  ASSERT_EQ(tokens.size(), 1u);
  // This connection is kept open across the destruction of the window, to see later whether it is
  // cut.
  auto first_bar = connect(tokens[0]);
  ASSERT_TRUE(first_bar->open());
  // Shown again, the window keeps its bar and the bar its token.
  ASSERT_TRUE(call("preview_open", {{"tabId", "t1"}, {"tabTitle", "Claude"}, {"projectPath", "/proj"}}));
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(connect(tokens[0])->open());

  // The window went away: the next open builds a new bar with a new token.
  host->destroy_window(preview::kWindowLabel);
  ASSERT_NO_FATAL_FAILURE(open_on("/one", "first"));
  ASSERT_EQ(tokens.size(), 2u);
  // The token of the destroyed bar is refused at the handshake with 403, before any message is
  // exchanged.
  auto old = connect(tokens[0]);
  EXPECT_FALSE(old->open());
  EXPECT_EQ(old->status(), 403u);
  // A read fails both when the connection is closed and when time runs out. The text of the error
  // tells them apart, and a timeout would mean the socket is still open.
  auto after = first_bar->read(10s);
  ASSERT_FALSE(after);
  EXPECT_NE(after.error(), "no message in time") << "the old bar's connection stayed open";
  EXPECT_TRUE(connect(tokens[1])->open());

  // A build that fails after the bar was attached drops the new bar's token.
  host->destroy_window(preview::kWindowLabel);
  // A second window takes the label meant for the page view. The next open can attach its bar but
  // then fails on the page, which is the halfway state wanted here.
  platform::WindowOptions other;
  other.label = "other";
  other.title = "other";
  ASSERT_TRUE(host->create_view_window(other));
  platform::WebviewOptions taken;
  taken.label = std::string(preview::kPageLabel);
  taken.url = "about:blank";
  ASSERT_TRUE(host->add_webview("other", taken));
  auto failed = call("preview_open", {{"tabId", "t1"}, {"tabTitle", "Claude"}, {"projectPath", "/proj"}});
  // The helper window goes before the assertions, so a failing one cannot leave it behind on the
  // shared host.
  host->destroy_window("other");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("预览页面挂载失败: "));
  // The window that went away is not named as open.
  EXPECT_EQ(state()["open"], false);
  EXPECT_EQ(call("preview_navigate", {{"url", server_.url("/two")}}).error(), "预览窗口未打开");
  // Three tokens prove that the failed build did create a bar. The loop then finds none of them
  // accepted.
  ASSERT_EQ(tokens.size(), 3u);
  for (const std::string& token : tokens) EXPECT_FALSE(connect(token)->open());
  // The callback captures locals of this test by reference and must not outlive them.
  state_->bar_page = nullptr;
}

// The whole path of a pick is driven from a real pointer: the page reports the element, the host
// takes its picture, and the main window gets an event with the data and the path of a file.
TEST_F(PreviewWindowTest, AClickWithThePickerOnReachesTheMainWindowWithTheElementScreenshot) {
  ASSERT_NO_FATAL_FAILURE(open_on("/one", "first"));
  ASSERT_TRUE(call("preview_set_picker", {{"on", true}}));
  EXPECT_TRUE(state()["pickerOn"]);
  // This turns true some time after the command has answered, so it is polled.
  EXPECT_TRUE(pump_until([&] { return state()["cdpOk"] == true; }));
  // The picker's bar shows in the page once the script ran.
  ASSERT_TRUE(
      pump_until([&] { return !webkit_web_view_is_loading(page()) && gtk_widget_get_mapped(GTK_WIDGET(window())); }));
  ASSERT_TRUE(pump_until([&] { return page_has_picker(); }));
  pump_for(300ms);

  gint x = 0, y = 0;
  // The click needs screen coordinates, so the origin of the page view is added to the position
  // inside the page.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(page())), &x, &y);
  // On a loaded display a click can arrive before the page takes input:
  // the picker turns itself off after one pick, so clicking again is safe.
  bool picked = false;
  // Up to four clicks of eight seconds each. The loop ends at the first pick.
  for (int attempt = 0; attempt < 4 && !picked; ++attempt) {
    gtk_window_present(window());
    click_at(x + 100, y + 320);  // the button's centre
    picked = pump_until([&] { return !events("design-picked").empty(); }, 8s);
  }
  ASSERT_TRUE(picked) << "no pick arrived";
  // The extra time would let a second event from the repeated clicks arrive, and the count below
  // would show it.
  pump_for(300ms);
  auto picks = events("design-picked");
  ASSERT_EQ(picks.size(), 1u);
  const json::Json& pick = picks[0];
  EXPECT_EQ(pick["targetTabId"], "t1");
  EXPECT_EQ(pick["tag"], "button");
  EXPECT_EQ(pick["selector"], "#b");
  EXPECT_EQ(pick["text"], "Pick me");
  EXPECT_EQ(pick["url"], server_.url("/one"));
  // x, y, width and height, straight from the button's style.
  EXPECT_EQ(pick["rect"], json::Json::parse("[40,300,120,40]"));
  EXPECT_EQ(pick["screenshotError"], "");
  EXPECT_THAT(pick["screenshot"].get<std::string>(), ::testing::StartsWith("data:image/png;base64,"));
  // 22 is the length of "data:image/png;base64,", so the rest is the encoded picture.
  const auto shown = base64::decode(pick["screenshot"].get<std::string>().substr(22));
  ASSERT_TRUE(shown);

  // The file holds the button alone: its size and its colour.
  const std::string path = pick["screenshotPath"];
  ASSERT_TRUE(fs::exists(path)) << path;
  {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == *shown) << "the file is not the picture shown";
  }
  EXPECT_EQ(fs::path(path).filename().string(), "pick-" + pick["id"].get<std::string>() + ".png");
  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_NE(shot, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(shot), 120);
  EXPECT_EQ(gdk_pixbuf_get_height(shot), 40);
  // The first pixel is the top left corner. The button has no border and no rounding, so the
  // corner already shows the background.
  const guint8* px = gdk_pixbuf_read_pixels(shot);
  EXPECT_EQ(px[0], 204);
  EXPECT_EQ(px[1], 51);
  EXPECT_EQ(px[2], 51);
  g_object_unref(shot);
  // The pick leaves its file on disk, so the test removes it.
  fs::remove(path);

  // The page switched itself off after the pick, and the bar heard of it.
  EXPECT_TRUE(pump_until([&] { return state()["pickerOn"] == false; }));
}

// The four opens are dispatched before the loop is pumped for any of them, so they overlap. All
// must succeed, and they must end up sharing one window.
TEST_F(PreviewWindowTest, OpensAtOnceLeaveOneWorkingWindow) {
  std::vector<std::future<Result<json::Json>>> answers;
  for (int i = 0; i < 4; ++i) {
    auto answer = std::make_shared<std::promise<Result<json::Json>>>();
    answers.push_back(answer->get_future());
    json::Json args = {{"tabId", "t1"}, {"tabTitle", "Claude"}, {"projectPath", "/proj"}, {"url", server_.url("/one")}};
    app::Invocation inv{"preview_open", std::move(*json::parse(args.dump())), "preview-bar",
                        [answer](Result<json::Json> r) { answer->set_value(std::move(r)); }};
    ASSERT_TRUE(app::dispatch_command(app_, app::command_table(), std::move(inv)));
  }
  ASSERT_TRUE(pump_until([&] {
    return std::all_of(answers.begin(), answers.end(),
                       [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
  }));
  for (auto& f : answers) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error();
  }
  pump_for(200ms);
  int windows = 0;
  // The list holds every top-level window of the process, so the preview's are picked out by
  // title. The nodes belong to the caller.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && preview::kWindowTitle == std::string_view(t)) ++windows;
  }
  g_list_free(all);
  EXPECT_EQ(windows, 1);
  // Counting windows is not enough: the survivor must also be the one the commands act on.
  auto nav = call("preview_navigate", {{"url", server_.url("/two")}});
  ASSERT_TRUE(nav) << nav.error();
  EXPECT_TRUE(pump_until([&] { return page_shows("second"); }));
}

// The clip comes from page data, so absurd values must be cut down before a picture is allocated.
TEST_F(PreviewWindowTest, AScreenshotClipStaysOnThePageAndItsScaleIsCapped) {
  ASSERT_NO_FATAL_FAILURE(open_on("/one", "first"));
  // The size of the picture of `clip`, taken off the main thread as a pick does.
  auto shot_size = [&](const json::Json& clip) -> std::pair<int, int> {
    // The screenshot call waits for work done by the main loop. It runs on another thread while
    // this one pumps, otherwise the two would wait for each other.
    auto shot = std::async(std::launch::async, [&] { return state_->session->screenshot(*state_, app_, clip); });
    EXPECT_TRUE(pump_until([&] { return shot.wait_for(0s) == std::future_status::ready; }));
    auto png = shot.get();
    // The result has two layers: an empty outer value means there is no session, and an inner
    // error means the picture failed.
    if (!png || !*png) {
      ADD_FAILURE() << (png ? png->error() : "no session");
      return {0, 0};
    }
    const std::string& bytes = (*png)->png;
    EXPECT_EQ((*png)->base64, base64::encode(bytes)) << "the two forms of the picture differ";
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pic = gdk_pixbuf_loader_get_pixbuf(loader);
    // The picture belongs to the loader, so its size is read before the loader is released.
    std::pair<int, int> size{pic ? gdk_pixbuf_get_width(pic) : 0, pic ? gdk_pixbuf_get_height(pic) : 0};
    g_object_unref(loader);
    return size;
  };
  const auto page = shot_size({{"x", 0}, {"y", 0}, {"width", 100000}, {"height", 100000}, {"scale", 1}});
  EXPECT_GT(page.first, 100);
  EXPECT_LT(page.first, 4000);
  EXPECT_LT(page.second, 4000);
  // A clip that starts far outside and covers everything must shrink to the same page size as the
  // first.
  EXPECT_EQ(shot_size({{"x", -1e9}, {"y", -1e9}, {"width", 1e12}, {"height", 1e12}, {"scale", 1}}), page);
  // A clip of 10 by 5 at scale 1000 comes out as 40 by 20, so the scale is capped at 4.
  EXPECT_EQ(shot_size({{"x", 40}, {"y", 300}, {"width", 10}, {"height", 5}, {"scale", 1000}}), std::make_pair(40, 20));
}

// The page itself writes log lines in the form of a pick, with no token and with two wrong ones.
// They must be ignored with the picker off and also with it on.
TEST_F(PreviewWindowTest, PickMarksThePageLogsItselfAreNoPicks) {
  ASSERT_NO_FATAL_FAILURE(open_on("/one", "first"));
  const std::string forge =
      "for (const t of ['', 'ffff', 'x']) console.log('__KOVRA_PICK__' + t + JSON.stringify({id: 'forged' + t,"
      " tag: 'div', selector: '#x', html: '<b>x</b>', text: 'x', styles: '', url: location.href,"
      " rect: {x: 0, y: 0, w: 10, h: 10}, dpr: 1}));";
  // Picker off, then on: the page knows no token either way.
  webkit_web_view_evaluate_javascript(page(), forge.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  pump_for(500ms);
  ASSERT_TRUE(call("preview_set_picker", {{"on", true}}));
  // The second attempt must wait until the picker is in the page, otherwise it would repeat the
  // case with the picker off.
  ASSERT_TRUE(pump_until([&] { return page_has_picker(); }));
  webkit_web_view_evaluate_javascript(page(), forge.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  pump_for(1500ms);
  EXPECT_TRUE(events("design-picked").empty());
  // A real pick would have switched the picker off, so this confirms that nothing was taken for
  // one.
  EXPECT_TRUE(state()["pickerOn"]);
}

// The picker lives in the document and is lost with it on navigation. While it is on, the host has
// to inject it into each new document, and after it is switched off it must not.
TEST_F(PreviewWindowTest, ThePickerComesBackInTheNextDocumentWhileItIsOn) {
  ASSERT_NO_FATAL_FAILURE(open_on("/one", "first"));
  ASSERT_TRUE(call("preview_set_picker", {{"on", true}}));
  ASSERT_TRUE(pump_until([&] { return page_has_picker(); }));
  ASSERT_TRUE(call("preview_navigate", {{"url", server_.url("/two")}}));
  ASSERT_TRUE(pump_until([&] { return page_shows("second"); }));
  EXPECT_TRUE(pump_until([&] { return page_has_picker(); })) << "the picker was not injected again";

  // Switched off, the next document stays without it.
  ASSERT_TRUE(call("preview_set_picker", {{"on", false}}));
  EXPECT_FALSE(state()["pickerOn"]);
  EXPECT_TRUE(pump_until([&] { return !page_has_picker(); }));
  ASSERT_TRUE(call("preview_navigate", {{"url", server_.url("/one")}}));
  ASSERT_TRUE(pump_until([&] { return page_shows("first"); }));
  // An absence cannot be polled for, so the test gives a late injection time to show up first.
  pump_for(1800ms);
  EXPECT_FALSE(page_has_picker());
}

TEST_F(PreviewWindowTest, ChangesInsideTheDocumentLeaveThePickerAloneAndAReloadBringsItBack) {
  ASSERT_NO_FATAL_FAILURE(open_on("/one", "first"));
  ASSERT_TRUE(call("preview_set_picker", {{"on", true}}));
  ASSERT_TRUE(pump_until([&] { return page_has_picker(); }));
  // Counts the evaluations of the picker script from here on.
  ASSERT_TRUE(
      page_says("window.__evaluations = 0; const enable = window.__kovraPicker.enable;"
                " window.__kovraPicker.enable = function () { window.__evaluations++; return enable.apply(this); };"
                " true"));

  // A fragment and a history entry of the same document: the bar follows, the picker is left alone.
  const std::string one = server_.url("/one");
  webkit_web_view_evaluate_javascript(page(), "location.hash = 'part'", -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  EXPECT_TRUE(pump_until([&] { return state()["url"] == one + "#part"; }));
  // pushState changes the address without loading anything: the document is still the first page,
  // although its url now says /two.
  webkit_web_view_evaluate_javascript(page(), "history.pushState({}, '', '/two')", -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  EXPECT_TRUE(pump_until([&] { return state()["url"] == server_.url("/two"); }));
  // Long enough for a mistaken injection to happen. The wrapped enable function would have counted
  // it.
  pump_for(2500ms);
  EXPECT_TRUE(page_says("window.__evaluations === 0")) << "a change inside the document injected the picker again";
  EXPECT_TRUE(page_has_picker());

  // A reload is a new document: the picker is installed in it again.
  ASSERT_TRUE(call("preview_history", {{"action", "reload"}}));
  // The reload fetches the address set by pushState, so the second page appears and not the first.
  ASSERT_TRUE(pump_until([&] { return page_shows("second"); }));
  // The counter was set on the old document's window. Its absence proves the document is new, and
  // the picker must be there as well.
  EXPECT_TRUE(pump_until([&] { return page_says("window.__evaluations === undefined") && page_has_picker(); }))
      << "the reloaded page has no picker";
  EXPECT_TRUE(state()["pickerOn"]);
  // Off again, so that the pending injection ends before the test does.
  ASSERT_TRUE(call("preview_set_picker", {{"on", false}}));
  pump_for(1600ms);
}

// The close button hides the window and keeps it, so the next open is a matter of showing it
// again. The picker must not stay armed behind a hidden window.
TEST_F(PreviewWindowTest, ClosingHidesAndSwitchesThePickerOffAndResizingLaysOut) {
  ASSERT_NO_FATAL_FAILURE(open_on("/one", "first"));
  gtk_window_resize(window(), 900, 600);
  EXPECT_TRUE(pump_until([&] {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(page()), &a);
    // 600 minus the 46 of the bar leaves 554 for the page.
    return a.width == 900 && a.height == 554 && a.y == 46;
  })) << "the page was not laid out for the new size";

  ASSERT_TRUE(call("preview_set_picker", {{"on", true}}));
  // The count is taken after the picker's own refreshes, so a larger one later belongs to the
  // close.
  const size_t refreshes = events("preview-ui-refresh").size();
  gtk_window_close(window());
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }));
  json::Json s = state();
  // The window still exists while hidden, and the state counts it as open.
  EXPECT_EQ(s["open"], true);
  EXPECT_EQ(s["pickerOn"], false);
  EXPECT_GT(events("preview-ui-refresh").size(), refreshes);

  // The next open shows the same window again.
  ASSERT_TRUE(call("preview_open", {{"tabId", "t1"}, {"tabTitle", "Claude"}, {"projectPath", "/proj"}}));
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window())); }));
  // The document was never unloaded, so it is there at once without another load.
  EXPECT_TRUE(page_shows("first"));
}

}  // namespace
}  // namespace kovra::test::desktop

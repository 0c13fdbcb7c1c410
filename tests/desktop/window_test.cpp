// The window layer's event loop and windows, driven under a real X display.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>

#include "harness.hpp"
#include "platform/process.hpp"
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

using platform::WindowEvent;
using ::testing::HasSubstr;

// Drives a real desktop host against a page from a local fake server and checks the result through
// GTK, X11 and WebKit. open() creates a window and pumps events until the page has loaded, while
// reported window events gather in events_ for saw() to search. Cases that need their own process
// (no display, an ended loop, a drag from another client) run this same binary again. run_probe
// sets KOVRA_DESKTOP_PROBE, and the namespace-scope initialiser that matches its value does the
// work and exits before any test starts. With the variable unset, those initialisers just return
// false.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Kovra 测试页</title>
<style>html,body{margin:0;height:100%;background:rgb(20,140,220);color:#fff;font:28px sans-serif}</style></head>
<body><p>显示主窗口 · Velindrox Code</p>
<script>fetch('/ping?hash=' + encodeURIComponent(location.hash) + '&token=' + window.__KOVRA_BRIDGE_TOKEN__);</script></body></html>)";

struct Event {
  std::string label;
  WindowEvent event;
};

// A window on a page of the fake server, with the events it reports.
class WindowTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so both are
    // checked here before host is used.
    if (IsSkipped() || HasFatalFailure()) return;
    server_.route("/index.html", respond(200, kPage, "text/html; charset=utf-8"));
    // The handler captures this fixture, so TearDown must take it off before events_ is destroyed.
    host->set_window_event_handler([this](const std::string& label, WindowEvent e) { events_.push_back({label, e}); });
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp skipped or failed, so there may be no host.
    if (host == nullptr) return;
    host->destroy_window("main");
    host->set_window_event_handler(nullptr);
    host->set_file_drop_handler(nullptr);
    pump_for(50ms);
  }

  // Creates a window titled `title` and waits for its page.
  GtkWindow* open(const std::string& label, const std::string& title) {
    platform::WindowOptions options;
    options.label = label;
    options.title = title;
    // The token sits in the fragment, which a browser does not send to the server. The page's
    // script reports both location.hash and the token it was given, so a test can tell the two
    // apart.
    options.url = server_.url("/index.html#token=abc");
    options.width = 480;
    options.height = 320;
    options.min_width = 300;
    options.min_height = 200;
    auto made = host->create_window(options);
    // This function returns a value, so it can't use ASSERT macros. Callers must check for null
    // themselves. made.error() is evaluated only when the expectation fails.
    EXPECT_TRUE(made) << made.error();
    GtkWindow* window = find_window(title);
    EXPECT_NE(window, nullptr);
    if (window == nullptr) return nullptr;
    // At the screen's origin, window and root coordinates agree. The drag test relies on this: its
    // drop point 240,160 is the middle of a 480x320 window.
    gtk_window_move(window, 0, 0);
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    // Both conditions are needed: a view that has not begun to load is not loading either, and a
    // title can be set while the page is still loading.
    EXPECT_TRUE(pump_until([&] {
      const char* page_title = webkit_web_view_get_title(view);
      return !webkit_web_view_is_loading(view) && page_title != nullptr && std::string(page_title) == "Kovra 测试页";
    })) << "the page did not load";
    return window;
  }

  // Pass an earlier events_.size() as `from` to ignore what was reported before that point.
  bool saw(WindowEvent e, size_t from = 0) {
    for (size_t i = from; i < events_.size(); ++i)
      if (events_[i].event == e) return true;
    return false;
  }

  FakeHttpServer server_;
  std::vector<Event> events_;
};

bool mapped(GtkWindow* window) {
  return gtk_widget_get_mapped(GTK_WIDGET(window));
}

TEST(DesktopLoad, NamesWhatIsMissing) {
  int argc = 0;
  char** argv = nullptr;
  auto missing = platform::load_desktop_host("/nonexistent/libkovra_desktop.so", argc, argv);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("/nonexistent/libkovra_desktop.so"));
  auto foreign = platform::load_desktop_host("libz.so.1", argc, argv);  // loads, but is not ours
  ASSERT_FALSE(foreign);
  // The text must name the entry point, since the library itself can be opened.
  EXPECT_THAT(foreign.error(), HasSubstr("kovra_desktop_create"));
}

// Run as a helper process: loading without a display fails with a text.
const bool no_display_probe = [] {
  const char* probe = std::getenv("KOVRA_DESKTOP_PROBE");
  if (probe == nullptr || std::string_view(probe) != "no-display") return false;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // An array, because a string literal can't be passed as a writable char*. The list ends in a
  // null pointer, as a real argv does.
  static char name[] = "probe";
  static char* args[] = {name, nullptr};
  int argc = 1;
  char** argv = args;
  auto host = platform::load_desktop_host(kLibrary, argc, argv);
  // Here a failed load is the expected outcome and exits with 0. The error text goes to stdout,
  // where run_probe collects it.
  std::fputs(host ? "loaded" : host.error().c_str(), stdout);
  // _exit does not flush stdio, so without this the parent would read nothing.
  std::fflush(stdout);
  ::_exit(host ? 1 : 0);
}();

// Runs this program as the helper `probe`; its exit code and output.
std::pair<int, std::string> run_probe(const std::string& probe,
                                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
  platform::SpawnOptions options;
  // The link leads to the running binary, so the helper contains the same probes.
  options.program = fs::read_symlink("/proc/self/exe").string();
  // The helper inherits DISPLAY with the rest; the no-display probe removes it for itself.
  options.env = platform::current_environment();
  platform::environment_set(*options.env, "KOVRA_DESKTOP_PROBE", probe);
  for (const auto& [name, value] : env) platform::environment_set(*options.env, name, value);
  // The helper's diagnostics go to the test log, and `out` holds its stdout alone.
  options.stderr_mode = platform::Stdio::kInherit;
  auto child = platform::spawn(options);
  if (!child) return {-1, child.error()};
  std::string out;
  char buf[4096];
  while (child->has_stream(platform::ChildStream::kStdout)) {
    // Keep our own windows answering while the helper runs (a drag needs them).
    pump_for(5ms);
    auto n = child->read(platform::ChildStream::kStdout, buf);
    // An error ends the loop. A result without a count means nothing arrived this time, so the
    // loop pumps and reads again.
    if (!n) break;
    if (*n) out.append(buf, **n);
  }
  auto status = child->wait();
  // -1 stands for a failed spawn, a failed wait or a status without an exit code. The probes
  // themselves exit with 0, 1 or 2, so it can't be mistaken for their answer.
  return {status && status->exit_code ? *status->exit_code : -1, out};
}

// Run as a helper process: once the event loop has ended, calls from other
// threads answer (as failed) instead of waiting for a loop that is gone.
const bool loop_ended_probe = [] {
  const char* probe = std::getenv("KOVRA_DESKTOP_PROBE");
  if (probe == nullptr || std::string_view(probe) != "loop-ended") return false;
  ::alarm(20);  // stuck: killed, and the test fails instead of hanging
  static char name[] = "probe";
  static char* args[] = {name, nullptr};
  int argc = 1;
  char** argv = args;
  auto host = platform::load_desktop_host(kLibrary, argc, argv);
  if (!host) ::_exit(2);
  platform::DesktopHost& h = **host;
  // Posted rather than called directly, so that the loop really starts and then ends.
  h.post([&h] { h.quit(0); });
  h.run();
  std::string out;
  // The main thread sits in join() and pumps nothing, so a call that waited for the loop would
  // hang until the alarm. `out` needs no lock because it is read only after the join.
  std::thread late([&] {
    const auto ran = h.evaluate_script("preview-page", "1");
    // Three calls give three fields: the script's error text, then false for the window and false
    // for the clipboard.
    out = fmt::format("{}|{}|{}", ran ? "ok" : ran.error(), h.has_window("main"), h.clipboard_text().has_value());
  });
  late.join();
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  ::_exit(0);
}();

TEST(DesktopLoad, CallsFromOtherThreadsAfterTheEventLoopEndedAnswer) {
  auto [code, out] = run_probe("loop-ended");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "窗口事件循环已结束|false|false");
}

TEST(DesktopLoad, FailsWithoutADisplay) {
  auto [code, out] = run_probe("no-display");
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("没有可用的显示"));
}

TEST_F(WindowTest, LoadsThePageAndHandsItItsToken) {
  GtkWindow* window = open("main", "Velindrox Code");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(mapped(window));
  // The first request is the page and the second is the ping its script sends; the list is copied
  // only once both are in.
  ASSERT_TRUE(server_.wait_for_requests(2));
  const auto requests = server_.requests();
  EXPECT_EQ(requests[0].path, "/index.html");
  // The script ran and found the token, which is in no address of the page.
  EXPECT_EQ(requests[1].target, "/ping?hash=&token=abc");
  // The label is taken, so this must fail even though title and URL differ.
  EXPECT_FALSE(host->create_window({.label = "main", .title = "again", .url = "about:blank"}));
}

TEST_F(WindowTest, KeepsItsMinimumSize) {
  GtkWindow* window = open("main", "Velindrox Code");
  ASSERT_NE(window, nullptr);
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 480);
  EXPECT_EQ(height, 320);
  gtk_window_resize(window, 100, 80);
  // The result is ignored on purpose: the wait ends once the width drops below 480, and the checks
  // below decide. The request for 100x80 must end at the minimum, 300x200.
  pump_until(
      [&] {
        gtk_window_get_size(window, &width, &height);
        return width < 480;
      },
      3s);
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 200);
}

TEST_F(WindowTest, ShowsThePageOnScreen) {
  GtkWindow* window = open("main", "Velindrox Code");
  ASSERT_NE(window, nullptr);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkPixbuf* shot = nullptr;
  // Each poll takes a new picture and releases the one before. The last one stays in `shot` for
  // saving and is released at the end.
  auto page_colour = [&] {
    if (shot != nullptr) g_object_unref(shot);
    shot = gdk_pixbuf_get_from_window(gdk_window, 0, 0, 480, 320);
    if (shot == nullptr) return false;
    // Looks at the pixel at x 470, y 300, near the bottom right corner and away from the text,
    // where only the background shows. Rows are stepped by the rowstride because they may be
    // padded.
    const guint8* p =
        gdk_pixbuf_get_pixels(shot) + 300 * gdk_pixbuf_get_rowstride(shot) + 470 * gdk_pixbuf_get_n_channels(shot);
    return p[0] == 20 && p[1] == 140 && p[2] == 220;
  };
  EXPECT_TRUE(pump_until(page_colour, 15s)) << "the window never showed the page's background";
  ASSERT_NE(shot, nullptr);
  const fs::path file = kShotDir / "desktop-window.png";
  EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
  std::fprintf(stderr, "screenshot: %s\n", file.c_str());
}

TEST_F(WindowTest, PostRunsOnTheMainThreadInOrder) {
  const auto main_id = std::this_thread::get_id();
  std::vector<int> order;
  // Atomic because a closure run on the wrong thread would write it there. `order` has no lock: it
  // depends on the very rule this test checks.
  std::atomic<bool> off_main = false;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i)
      host->post([&, i] {
        if (std::this_thread::get_id() != main_id) off_main = true;
        order.push_back(i);
      });
    // Posted last, so if order is kept, run() can't return before the 50 numbers are in.
    host->post([&] { host->quit(0); });
  });
  host->run();  // returns after quit()
  poster.join();
  EXPECT_FALSE(off_main);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST_F(WindowTest, QuitBeforeRunEndsAtOnce) {
  // The quit must be remembered until run() starts; if it were lost, run() would not return and
  // the test would hang.
  host->quit(3);
  host->run();
  SUCCEED();
}

TEST_F(WindowTest, CloseIsReportedAndTheWindowStays) {
  GtkWindow* window = open("main", "Velindrox Code");
  ASSERT_NE(window, nullptr);
  // What a window manager sends when the user clicks the close button.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = GDK_WINDOW_XID(gdk_window);
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, X delivers the event to the client that created the window.
  XSendEvent(display, ev.xclient.window, False, NoEventMask, &ev);
  XFlush(display);

  EXPECT_TRUE(pump_until([&] { return saw(WindowEvent::CloseRequested); }, 10s));
  // Gives a window that was wrongly destroyed or hidden time to disappear before the checks.
  pump_for(100ms);
  EXPECT_EQ(find_window("Velindrox Code"), window);
  EXPECT_TRUE(mapped(window));
  const auto close = std::find_if(events_.begin(), events_.end(),
                                  [](const Event& e) { return e.event == WindowEvent::CloseRequested; });
  ASSERT_NE(close, events_.end());
  EXPECT_EQ(close->label, "main");
}

TEST_F(WindowTest, HideAndShowFromAnyThread) {
  GtkWindow* window = open("main", "Velindrox Code");
  ASSERT_NE(window, nullptr);
  host->hide_window("main");
  EXPECT_FALSE(mapped(window));  // on the main thread: at once
  host->hide_window("nope");     // unknown labels are ignored

  // open() may already have caused a focus event, so only those from here on count.
  const size_t before = events_.size();
  // join() runs no events, so show_window must return without waiting for the main loop. The
  // window is mapped while pumping below.
  std::thread([&] { host->show_window("main"); }).join();
  EXPECT_TRUE(pump_until([&] { return mapped(window); }, 10s));
  EXPECT_TRUE(pump_until([&] { return saw(WindowEvent::Focused, before); }, 10s)) << "no focus event";

  gtk_window_iconify(window);
  pump_for(200ms);
  host->show_window("main");
  EXPECT_TRUE(pump_until([&] { return mapped(window); }, 10s));
}

TEST_F(WindowTest, ThemeNeedsAKnownWindowAndTheme) {
  GtkWindow* window = open("main", "Velindrox Code");
  ASSERT_NE(window, nullptr);
  // Reads GTK's setting for the whole process, not one belonging to the window.
  auto dark = [] {
    gboolean v = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &v, nullptr);
    return bool(v);
  };
  // The default depends on the machine, so it is noted first; an empty theme must bring it back.
  const bool system = dark();
  ASSERT_TRUE(host->set_window_theme("main", "dark"));
  EXPECT_TRUE(dark());
  ASSERT_TRUE(host->set_window_theme("main", "light"));
  EXPECT_FALSE(dark());
  ASSERT_TRUE(host->set_window_theme("main", ""));
  EXPECT_EQ(dark(), system);
  EXPECT_FALSE(host->set_window_theme("nope", "dark"));
  EXPECT_FALSE(host->set_window_theme("main", "blue"));
}

// From another thread the call waits for nothing; the change comes on the
// main thread after what was posted before and after it.
TEST_F(WindowTest, ThemeFromAnotherThreadWaitsForNothing) {
  GtkWindow* window = open("main", "Velindrox Code");
  ASSERT_NE(window, nullptr);
  auto dark = [] {
    gboolean v = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &v, nullptr);
    return bool(v);
  };
  ASSERT_TRUE(host->set_window_theme("main", "light"));
  std::vector<bool> seen;
  host->post([&] { seen.push_back(dark()); });
  // The main thread does not run its loop meanwhile: a call that waited for it would not return.
  auto call = std::async(std::launch::async, [&] {
    Status set = host->set_window_theme("main", "dark");
    // The bad name must be refused on the calling thread, as the main loop is not running to do
    // it.
    Status unknown = host->set_window_theme("main", "blue");
    host->post([&] { seen.push_back(dark()); });
    return std::pair(set, unknown);
  });
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  auto [set, unknown] = call.get();
  EXPECT_TRUE(set);
  EXPECT_FALSE(unknown);
  // Nothing has been pumped since the call, so the change can't have been applied yet.
  EXPECT_FALSE(dark());
  EXPECT_TRUE(pump_until(dark));
  // Both posted closures saw light: the one posted before the call, and the one posted after it
  // but run ahead of the change.
  EXPECT_EQ(seen, (std::vector<bool>{false, false}));
  // The setting is shared by the process, so it is put back for later tests.
  ASSERT_TRUE(host->set_window_theme("main", ""));
}

// --- file drops ------------------------------------------------------------

constexpr int kSourceX = 700, kSourceY = 100, kSourceSize = 120;

// Run as a helper process: drags the URIs of KOVRA_DRAG_URIS (one a line)
// from a window of its own to KOVRA_DRAG_TO ("x,y") with the XTest pointer.
const bool drag_source_probe = [] {
  const char* probe = std::getenv("KOVRA_DESKTOP_PROBE");
  if (probe == nullptr || std::string_view(probe) != "drag-source") return false;
  if (!gtk_init_check(nullptr, nullptr)) ::_exit(2);
  // Static, like the flags below, because the signal callbacks are plain functions and can't
  // capture locals.
  static std::vector<std::string> uris;
  std::string all = std::getenv("KOVRA_DRAG_URIS");
  // For "a\nb" the first pass takes "a" and moves to 2. The second finds no newline, so substr's
  // length is cut to the rest and `at` becomes the size, which ends the loop.
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    uris.push_back(all.substr(at, nl - at));
    at = nl == std::string::npos ? all.size() : nl + 1;
  }
  int to_x = 0, to_y = 0;
  std::sscanf(std::getenv("KOVRA_DRAG_TO"), "%d,%d", &to_x, &to_y);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kSourceSize, kSourceSize);
  gtk_window_move(GTK_WINDOW(window), kSourceX, kSourceY);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     std::vector<gchar*> list;
                     for (auto& u : uris) list.push_back(u.data());
                     // GTK finds the end of the list by this null.
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   nullptr);
  static bool ended = false, failed = false;
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { ended = true; }), nullptr);
  // A failed drag also reaches drag-end, so `ended` alone does not prove a drop. FALSE leaves
  // GTK's own handling in place.
  g_signal_connect(box, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
                     failed = true;
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  pump_until([&] { return gtk_widget_get_mapped(window); }, 5s);
  pump_for(300ms);

  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // Flushing sends the request at once, and pumping lets GTK act on it before the next move.
  auto move = [&](int x, int y, std::chrono::milliseconds settle) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    pump_for(settle);
  };
  const int from_x = kSourceX + kSourceSize / 2, from_y = kSourceY + kSourceSize / 2;
  move(from_x, from_y, 100ms);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  pump_for(100ms);
  // GTK starts a drag only after some movement, and the target must see the pointer arrive. From
  // 760,160 to 240,160 each step moves 26 pixels left, and step 20 lands exactly on the target.
  for (int step = 1; step <= 20; ++step)
    move(from_x + (to_x - from_x) * step / 20, from_y + (to_y - from_y) * step / 20, 30ms);
  // One more motion over the target, with time for it to answer before the button is released.
  move(to_x + 1, to_y + 1, 300ms);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  pump_until([] { return ended; }, 10s);
  std::fputs(!ended ? "no drag-end" : failed ? "drag failed" : "dropped", stdout);
  std::fflush(stdout);
  ::_exit(ended && !failed ? 0 : 1);
}();

TEST_F(WindowTest, DroppedFilesReachTheHandlerAsPaths) {
  std::vector<std::pair<std::string, std::vector<std::string>>> drops;
  host->set_file_drop_handler(
      [&](const std::string& label, std::vector<std::string> paths) { drops.emplace_back(label, std::move(paths)); });
  GtkWindow* window = open("main", "Velindrox Code");
  ASSERT_NE(window, nullptr);
  pump_for(300ms);

  TempDir files;
  // A space, Chinese characters and an emoji must survive the URI encoding, and `b` is a folder
  // rather than a file.
  const std::string a = (files / "a b.txt").string();
  const std::string b = (files / "项目 😀").string();
  write_file(a, "a");
  fs::create_directories(b);
  auto uri = [](const std::string& path) {
    gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string s(u);
    g_free(u);
    return s;
  };
  // A synthetic drag can lose its pointer grab on a loaded display; it is tried
  // again only when nothing at all arrived.
  std::string outcomes;
  for (int attempt = 0; attempt < 3 && drops.empty(); ++attempt) {
    auto [code, out] = run_probe("drag-source", {{"KOVRA_DRAG_URIS", uri(a) + "\nhttps://example.invalid/x\n" + uri(b)},
                                                 {"KOVRA_DRAG_TO", "240,160"}});
    // Kept only to explain a failure, as exit code and text of each attempt.
    outcomes += std::to_string(code) + ":" + out + " ";
    pump_until([&] { return !drops.empty(); }, 10s);
  }
  ASSERT_EQ(drops.size(), 1u) << outcomes;
  EXPECT_EQ(drops[0].first, "main");
  EXPECT_EQ(drops[0].second, (std::vector<std::string>{a, b}));  // the link is not a file
  // The page stayed where it was rather than opening the file.
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  EXPECT_THAT(webkit_web_view_get_uri(view), HasSubstr("/index.html"));
}

}  // namespace
}  // namespace kovra::test::desktop

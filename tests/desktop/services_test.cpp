// The window layer's desktop services: clipboard image, tray, file choosers,
// notifications and the sleep inhibitor, against fake D-Bus services.
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <gmock/gmock.h>
#include <poll.h>

#include <algorithm>
#include <atomic>

#include "harness.hpp"

namespace kovra::test::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// --- clipboard ---------------------------------------------------------------

GdkPixbuf* make_pixbuf(bool alpha, int width, int height) {
  // The caller owns the single reference returned and must unref it. gdk_pixbuf_new leaves the
  // pixels uninitialised, so the loops have to set each channel of every pixel before anything
  // reads them.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows start a rowstride apart, which can be more than width times channels. In a 5-pixel
      // RGB image pixel (1, 1) sits at 16 + 3 = byte 19, not 18.
      guint8* p = pixels + y * gdk_pixbuf_get_rowstride(pixbuf) + x * channels;
      // The channels depend on x and y in different ways, so swapped channels, swapped axes or a
      // wrong stride change the bytes. The sizes used here stay in range (x = 4 gives 170), while
      // x = 7 would give 290 and wrap to 34.
      p[0] = guint8(10 + x * 40);
      p[1] = guint8(20 + y * 60);
      p[2] = guint8(x * y * 7);
      if (alpha) p[3] = guint8(255 - (x + y) * 30);
    }
  return pixbuf;
}

// The RGBA rows the pixbuf stands for (alpha 255 where it has none).
std::vector<uint8_t> expected_rgba(GdkPixbuf* pixbuf) {
  // The result holds width * height * 4 bytes with no row padding. The 5x3 RGB image has 45 colour
  // bytes and yields 60 here, one added alpha per pixel.
  std::vector<uint8_t> out;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guint8* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * channels;
      out.insert(out.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guint8(255)});
    }
  return out;
}

using ClipboardTest = DesktopTest;

// The cases cover an image with alpha, one whose rows carry padding and has no alpha, and the
// smallest possible image. Each round replaces the clipboard content of the one before.
TEST_F(ClipboardTest, ImageComesBackAsRgbaRows) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  struct Case {
    bool alpha;
    int width, height;
  };
  // 5 pixels of RGB make rows of 15 bytes, padded to a stride of 16.
  for (const Case& c : {Case{true, 3, 2}, Case{false, 5, 3}, Case{true, 1, 1}}) {
    GdkPixbuf* pixbuf = make_pixbuf(c.alpha, c.width, c.height);
    gtk_clipboard_set_image(clipboard, pixbuf);
    // The result is asserted before its fields are read, as an empty result has no width, height
    // or pixels to compare.
    auto image = host->clipboard_image();
    ASSERT_TRUE(image) << c.width << "x" << c.height;
    EXPECT_EQ(image->width, uint32_t(c.width));
    EXPECT_EQ(image->height, uint32_t(c.height));
    EXPECT_EQ(image->pixels, expected_rgba(pixbuf)) << c.width << "x" << c.height;
    // Our reference is dropped only now because expected_rgba above still reads the pixels.
    g_object_unref(pixbuf);
  }
}

TEST_F(ClipboardTest, TextOrNothingIsNoImage) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The -1 lets GTK measure the string. This case has a clipboard owner that offers no image,
  // while the clear further down leaves no content at all, and both must give an empty result.
  gtk_clipboard_set_text(clipboard, "just text", -1);
  EXPECT_FALSE(host->clipboard_image());
  gtk_clipboard_clear(clipboard);
  EXPECT_FALSE(host->clipboard_image());
}

TEST_F(ClipboardTest, ReadFromAnotherThreadRunsOnTheMainThread) {
  GdkPixbuf* pixbuf = make_pixbuf(true, 2, 2);
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  // Plain storage is enough here: the reader writes it before it sets `done`, and this thread
  // reads it only after the join.
  std::optional<platform::RgbaImage> image;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    image = host->clipboard_image();
    done = true;
  });
  // This thread has to pump while the reader waits, since a read handed to the main loop could not
  // finish if we went straight to join. The check is EXPECT rather than ASSERT so that the join is
  // still reached, because destroying a joinable std::thread ends the process.
  EXPECT_TRUE(pump_until([&] { return bool(done); }, 10s));
  reader.join();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, expected_rgba(pixbuf));
  g_object_unref(pixbuf);
}

// --- file choosers -------------------------------------------------------------

// Works the file chooser that is open, from a timer, as a user would: `act`
// is called every 50 ms while one is shown, with the count of its calls.
// After 15 s the chooser is cancelled, so a stuck test fails rather than hangs.
class ChooserDriver {
 public:
  using Act = std::function<void(GtkFileChooserDialog*, int calls)>;

  // The timer is how the test acts while its own thread is inside open_dialog or save_dialog. It
  // keeps a raw `this`, so a driver must stay at its address for as long as it lives.
  explicit ChooserDriver(Act act) : act_(std::move(act)) {
    timer_ = g_timeout_add(
        50,
        +[](gpointer self) -> gboolean {
          static_cast<ChooserDriver*>(self)->tick();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // The callback always asks to continue, so the source still exists here and its id is valid.
  // Without the removal a later tick would run on a destroyed driver.
  ~ChooserDriver() { g_source_remove(timer_); }
  // The title and filters are those seen at the last tick that found a chooser. They stay after it
  // closes, so tests read them once the dialog call has returned.
  std::string title;
  std::vector<std::string> filters;

 private:
  void tick() {
    GtkFileChooserDialog* dialog = nullptr;
    GList* all = gtk_window_list_toplevels();
    // Only a visible chooser counts, since a toplevel can stay listed while hidden. If several
    // were visible the last one in the list would be driven.
    for (GList* l = all; l != nullptr; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        dialog = GTK_FILE_CHOOSER_DIALOG(l->data);
    // Only the list cells are ours, as the windows still belong to GTK. The filter list below
    // follows the same rule.
    g_list_free(all);
    if (dialog == nullptr) return;
    title = gtk_window_get_title(GTK_WINDOW(dialog));
    // Each tick reads the filters afresh, and without the clear two ticks would turn "Images",
    // "All" into four entries.
    filters.clear();
    GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = list; l != nullptr; l = l->next)
      filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
    g_slist_free(list);
    // Only ticks that found a chooser are counted, so time spent before it opens is not part of
    // the 300 * 50 ms. From the 301st on, every tick sends the cancel and `act_` is no longer
    // called.
    if (++calls_ > 300) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    else act_(dialog, calls_);
  }

  Act act_;
  guint timer_ = 0;
  // Runs over the driver's whole life and is not reset between dialogs, so a test that opens a
  // second chooser makes a second driver for it.
  int calls_ = 0;
};

// Clicks the button that accepts the choice. A chooser still listing its
// folder ignores the click, so a driver repeats it until the chooser is gone.
void accept(GtkFileChooserDialog* dialog) {
  // The lookup gives null when the dialog has no widget for the accept response, and the click is
  // then skipped.
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (button != nullptr) gtk_button_clicked(GTK_BUTTON(button));
}

std::vector<std::string> selected(GtkFileChooserDialog* dialog) {
  std::vector<std::string> out;
  // Here both the list and the strings in it belong to the caller, so each name is copied into the
  // result and then freed, unlike the filter list in tick().
  GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* l = names; l != nullptr; l = l->next) {
    out.emplace_back(static_cast<char*>(l->data));
    g_free(l->data);
  }
  g_slist_free(names);
  return out;
}

class ChooserTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before files are written for a test that will not run.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"a.txt", "b.png", "c.PNG"}) write_file(dir_ / name, "x");
    fs::create_directories(dir_ / "sub");
  }
  // Builds the absolute path that the choosers are expected to return for a name in the test's
  // folder.
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
};

TEST_F(ChooserTest, OpensSeveralFilesThroughTheFilters) {
  platform::FileDialogOptions options;
  options.title = "选择图片";
  options.multiple = true;
  options.default_path = dir_.path().string();
  options.filters = {{"Images", {"png"}}, {"All", {"*"}}};
  // Once the folder is listed, select everything the first filter ("Images")
  // shows: "c.PNG" only if it matches "png", "a.txt" and folders not at all.
  bool all = false;
  ChooserDriver driver([&](GtkFileChooserDialog* dialog, int calls) {
    // This takes three stages over separate ticks. A non-empty selection is the sign that the
    // folder is listed, then everything is selected once, and later ticks click accept until the
    // dialog goes. After 100 calls, about 5 s, it selects anyway, so a chooser that never
    // preselects a file still gets its turn.
    if (!all && (!selected(dialog).empty() || calls > 100)) {
      gtk_file_chooser_select_all(GTK_FILE_CHOOSER(dialog));
      all = true;
    } else if (all) {
      accept(dialog);
    }
  });
  // The driver works during this call. `all` is declared before the driver because the callback
  // refers to it on every tick.
  auto chosen = host->open_dialog("main", options);
  EXPECT_EQ(driver.title, "选择图片");
  EXPECT_EQ(driver.filters, (std::vector<std::string>{"Images", "All"}));
  ASSERT_TRUE(chosen);
  // The order of the returned files is not part of the check, only that both PNG names are there
  // and nothing else is.
  EXPECT_THAT(*chosen, UnorderedElementsAre(at("b.png"), at("c.PNG")));
}

TEST_F(ChooserTest, ChoosesAFolder) {
  platform::FileDialogOptions options;
  options.directory = true;
  options.default_path = dir_.path().string();
  ChooserDriver driver([&](GtkFileChooserDialog* dialog, int calls) {
    // The selection is requested once and may take effect only after the folder has loaded, so
    // accepting waits until it reads back as "sub". Past 100 calls it accepts whatever is chosen,
    // and the comparison below then shows what came back.
    if (calls == 1) gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), at("sub").c_str());
    if (selected(dialog) == std::vector<std::string>{at("sub")} || calls > 100) accept(dialog);
  });
  auto chosen = host->open_dialog("main", options);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, std::vector<std::string>{at("sub")});
}

TEST_F(ChooserTest, CancelGivesNone) {
  {
    // The inner scope ends this driver before the next one starts. If both timers ran, this one
    // could cancel the save dialog first and closing the window would go untested.
    ChooserDriver driver(
        [](GtkFileChooserDialog* dialog, int) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
    EXPECT_FALSE(host->open_dialog("main", {}));
  }
  ChooserDriver driver([](GtkFileChooserDialog* dialog, int) {
    gtk_window_close(GTK_WINDOW(dialog));  // as the window manager's close button
  });
  EXPECT_FALSE(host->save_dialog("main", {}));
}

TEST_F(ChooserTest, SavesUnderTheSuggestedName) {
  platform::FileDialogOptions options;
  // The default path here names a file that SetUp does not create, so there is nothing to
  // overwrite. The name has a space and non-ASCII letters to show that it survives both ways.
  options.default_path = at("report 报告.md");
  std::string suggested;
  ChooserDriver driver([&](GtkFileChooserDialog* dialog, int) {
    // The name is a copy that must be freed, and it may be null, which std::string cannot take.
    // Each tick stores it again before accepting, so `suggested` ends up as the name at the last
    // click.
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    suggested = name != nullptr ? name : "";
    g_free(name);
    accept(dialog);
  });
  auto chosen = host->save_dialog("main", options);
  EXPECT_EQ(suggested, "report 报告.md");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, at("report 报告.md"));
}

// --- notifications -------------------------------------------------------------

constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

using NotifyTest = DesktopTest;

TEST_F(NotifyTest, ReachesTheNotificationServer) {
  // Nobody serves notifications yet.
  auto unserved = host->notify("标题", "正文");
  ASSERT_FALSE(unserved);
  EXPECT_FALSE(unserved.error().empty());

  std::mutex mu;
  std::vector<std::string> shown;  // app, summary, body
  FakeService server(session_bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     kNotificationsXml, [&](const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
                       if (method == "Notify") {
                         const gchar *app, *icon, *summary, *body;
                         guint32 replaces;
                         // "&s" borrows the string from `params`, so the pointers are valid only
                         // during this handler, and `shown` stores copies. The indexes follow the
                         // Notify arguments in the XML: 0 is the application name, 3 the summary
                         // and 4 the body.
                         g_variant_get_child(params, 0, "&s", &app);
                         g_variant_get_child(params, 1, "u", &replaces);
                         g_variant_get_child(params, 2, "&s", &icon);
                         g_variant_get_child(params, 3, "&s", &summary);
                         g_variant_get_child(params, 4, "&s", &body);
                         std::lock_guard lock(mu);
                         shown = {app, summary, body};
                         // A reply must be a tuple matching the method's out arguments in the XML,
                         // here a single "u". GDBus refuses a value of another type.
                         g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 7u));
                       } else if (method == "GetCapabilities") {
                         // This server does not list "body-markup", so the body is expected back
                         // exactly as it was given.
                         const gchar* caps[] = {"body", nullptr};
                         g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
                       } else if (method == "GetServerInformation") {
                         g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "fake", "t", "1", "1.2"));
                       } else {
                         // CloseNotification returns nothing, and a null value stands for the
                         // empty tuple.
                         g_dbus_method_invocation_return_value(call, nullptr);
                       }
                     });
  ASSERT_TRUE(server.ok());
  auto shown_now = host->notify("终端已完成", "项目 a: 运行结束");
  ASSERT_TRUE(shown_now) << shown_now.error();
  // Taken only after notify has returned, because the Notify handler needs the same mutex to
  // answer.
  std::lock_guard lock(mu);
  EXPECT_EQ(shown, (std::vector<std::string>{"KOVRA", "终端已完成", "项目 a: 运行结束"}));
}

// Texts from a tool's output ("<Button>", "a & b", a link) reach a server that
// reads markup as the text itself.
TEST_F(NotifyTest, TheBodyIsEscapedForAServerThatReadsMarkup) {
  std::mutex mu;
  bool markup = false;
  std::string title, body;
  FakeService server(session_bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     kNotificationsXml, [&](const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
                       std::lock_guard lock(mu);
                       if (method == "Notify") {
                         const gchar *summary, *text;
                         g_variant_get_child(params, 3, "&s", &summary);
                         g_variant_get_child(params, 4, "&s", &text);
                         title = summary;
                         body = text;
                         g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 8u));
                       } else if (method == "GetCapabilities") {
                         // Both answers come from one server that stays up through the loop. A
                         // host that remembered the capabilities from the first case would send
                         // the raw text in the second and fail.
                         const gchar* plain[] = {"body", nullptr};
                         const gchar* rich[] = {"body", "body-markup", "body-hyperlinks", nullptr};
                         g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", markup ? rich : plain));
                       } else if (method == "GetServerInformation") {
                         g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "fake", "t", "1", "1.2"));
                       } else {
                         g_dbus_method_invocation_return_value(call, nullptr);
                       }
                     });
  ASSERT_TRUE(server.ok());
  const std::string text = "修复 <Button> & <a href=\"http://x\">链接</a>";
  struct Case {
    bool markup;
    std::string body;
  };
  const Case cases[] = {
      {false, text},
      {true, "修复 &lt;Button&gt; &amp; &lt;a href=&quot;http://x&quot;&gt;链接&lt;/a&gt;"},
  };
  for (const auto& c : cases) {
    {
      // The lock must end before notify is called. The handler takes it on entry, so holding it
      // across the call would leave the request without an answer.
      std::lock_guard lock(mu);
      markup = c.markup;
    }
    auto shown = host->notify("a <b> & c", text);
    ASSERT_TRUE(shown) << shown.error();
    std::lock_guard lock(mu);
    // The title is expected raw in both cases, as only the body may be read as markup.
    EXPECT_EQ(title, "a <b> & c");
    EXPECT_EQ(body, c.body) << c.markup;
  }
}

// --- sleep inhibitor -------------------------------------------------------------

constexpr const char* kLogindXml = R"(<node><interface name="org.freedesktop.login1.Manager">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="h" direction="out"/></method></interface></node>)";

// Inhibit returns a plain number here, not a descriptor as in the logind interface above. Closing
// something cannot release it, so the holder has to send that number back through UnInhibit.
constexpr const char* kScreenSaverXml = R"(<node><interface name="org.freedesktop.ScreenSaver">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
<method name="UnInhibit"><arg type="u" direction="in"/></method></interface></node>)";

// Waits until nobody holds the write end of a pipe any more.
bool hung_up(int fd, std::chrono::milliseconds limit) {
  // poll reports POLLHUP even when it is not asked for, once every copy of the write end is
  // closed. A timeout or a failed poll gives false, so false means only that no hang-up was seen
  // within the limit.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(limit.count())) == 1 && (p.revents & POLLHUP) != 0;
}

class InhibitTest : public DesktopTest {
 protected:
  // Guards `calls_`, which the service handlers fill and the test body reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // "Method arg arg ..."

  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  // Returns a copy of all calls so far, which can be more than `n`. After 10 s it returns what
  // there is, so a missing call shows up as a readable mismatch instead of a hang.
  std::vector<std::string> wait_calls(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
    return calls_;
  }
};

TEST_F(InhibitTest, LogindLockIsHeldUntilTheDescriptorCloses) {
  int held = -1;  // logind's end of the lock
  FakeService logind(system_bus(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                     [&](const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
                       const gchar *what, *who, *why, *mode;
                       g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
                       record(fmt::format("{} {} {} {} {}", method, what, who, why, mode));
                       // The read end stays with the test and the write end goes to the host. As
                       // long as the host keeps its copy open the lock counts as held, and the
                       // read end hangs up when the last copy closes.
                       int ends[2];
                       if (::pipe2(ends, O_CLOEXEC) != 0) return;
                       held = ends[0];
                       GUnixFDList* list = g_unix_fd_list_new();
                       // The list stores a duplicate, so our own write end is still open and has
                       // to be closed as well. If it were left open, `held` would never hang up
                       // and the last check would fail. The 0 in the "(h)" reply is the index of
                       // the descriptor in this list.
                       g_unix_fd_list_append(list, ends[1], nullptr);
                       ::close(ends[1]);
                       g_dbus_method_invocation_return_value_with_unix_fd_list(call, g_variant_new("(h)", 0), list);
                       g_object_unref(list);
                     });
  ASSERT_TRUE(logind.ok());
  auto fd = host->inhibit_idle_sleep("编码工具正在运行");
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(wait_calls(1), std::vector<std::string>{"Inhibit sleep KOVRA 编码工具正在运行 block"});
  ASSERT_GE(held, 0);
  // When all is well this poll runs its full 200 ms, because silence on the pipe is the expected
  // result.
  EXPECT_FALSE(hung_up(held, 200ms)) << "released before the descriptor was closed";
  ::close(*fd);
  EXPECT_TRUE(hung_up(held, 10s)) << "still held after the descriptor was closed";
  ::close(held);
}

// No logind fake is set up in this test, so the host has to turn to the screensaver on the session
// bus.
TEST_F(InhibitTest, FallsBackToTheScreensaverAndReleasesIt) {
  FakeService screensaver(session_bus(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", kScreenSaverXml,
                          [&](const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
                            if (method == "Inhibit") {
                              const gchar *who, *why;
                              g_variant_get(params, "(&s&s)", &who, &why);
                              record(fmt::format("Inhibit {} {}", who, why));
                              g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 42u));
                            } else {
                              // The other method is UnInhibit. Recording the number it carries
                              // shows that the host returned the 42 it was given and not some
                              // other value.
                              guint32 cookie = 0;
                              g_variant_get(params, "(u)", &cookie);
                              record(fmt::format("UnInhibit {}", cookie));
                              g_dbus_method_invocation_return_value(call, nullptr);
                            }
                          });
  ASSERT_TRUE(screensaver.ok());
  auto fd = host->inhibit_idle_sleep("自动任务");
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(wait_calls(1), std::vector<std::string>{"Inhibit KOVRA 自动任务"});
  // The pause gives a premature UnInhibit time to arrive. The wait that follows returns at once,
  // since one call is already recorded, and a second one would make the size 2.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wait_calls(1).size(), 1u) << "released while the descriptor is open";
  ::close(*fd);
  // The caller only closes a descriptor, so the host has to notice that by itself and then make
  // the call. This may come a little later, hence the wait for two calls.
  EXPECT_EQ(wait_calls(2), (std::vector<std::string>{"Inhibit KOVRA 自动任务", "UnInhibit 42"}));
}

TEST_F(InhibitTest, FailsWhenNeitherServiceAnswers) {
  auto fd = host->inhibit_idle_sleep("x");
  ASSERT_FALSE(fd);
  // The error must name both services, so that the text tells which attempts were made.
  EXPECT_THAT(fd.error(), HasSubstr("logind"));
  EXPECT_THAT(fd.error(), HasSubstr("screensaver"));
}

// --- tray ------------------------------------------------------------------------

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// Waits for a reply while the main loop keeps the tray answering.
GVariant* reply_of(std::shared_future<GVariant*> reply) {
  // The zero-length waits only ask whether the reply is there. Calling get() on an unready future
  // would block this thread and stop the main loop that the tray needs to answer. The result is
  // null after 10 s, and otherwise the caller unrefs it.
  pump_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, 10s);
  return reply.wait_for(0s) == std::future_status::ready ? reply.get() : nullptr;
}

using TrayTest = DesktopTest;

TEST_F(TrayTest, MenuAndClicksReachTheHandlers) {
  // 32 * 32 * 4 = 4096 bytes of one value. The icon is set before the tray is made, and its width
  // of 32 is looked for in the written file further down.
  platform::RgbaImage icon{32, 32, std::vector<uint8_t>(32 * 32 * 4, 200)};
  host->set_default_icon(icon);
  // `picked` and `left_clicks` have no lock, so this test relies on the handlers running on the
  // thread that pumps the loop.
  std::vector<std::string> picked;
  int left_clicks = 0;
  // No tray host yet: creating the icon must neither fail nor wait.
  auto made = host->create_tray(
      "KOVRA", {{"show", "显示主窗口"}, {"quit", "退出"}}, [&](const std::string& id) { picked.push_back(id); },
      [&] { ++left_clicks; });
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(host->create_tray("KOVRA", {}, nullptr, nullptr));  // only one
  pump_for(200ms);

  // A tray host appears; the icon registers with it.
  std::mutex mu;
  std::string item_service, item_path;
  FakeService watcher(
      session_bus(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
      [&](const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
        if (method == "RegisterStatusNotifierItem") {
          const gchar* arg = nullptr;
          g_variant_get(params, "(&s)", &arg);
          std::lock_guard lock(mu);
          // An item may register with a bus name or with an object path. Given "/a/b" from sender
          // ":1.5", the service is ":1.5" and the path "/a/b". Given a name, that is the service
          // and the path is the default "/StatusNotifierItem".
          const bool is_path = arg[0] == '/';
          item_service = is_path ? g_dbus_method_invocation_get_sender(call) : arg;
          item_path = is_path ? arg : "/StatusNotifierItem";
        }
        g_dbus_method_invocation_return_value(call, nullptr);
      },
      [](const std::string& name) -> GVariant* {
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        // The remaining property is the list of registered items, answered as an empty string
        // array.
        return g_variant_new_strv(nullptr, 0);
      });
  ASSERT_TRUE(watcher.ok());
  // This is fatal on failure because every later call is addressed with the service and path
  // recorded here.
  ASSERT_TRUE(pump_until(
      [&] {
        std::lock_guard lock(mu);
        return !item_service.empty();
      },
      10s))
      << "the icon never registered with the tray host";

  auto property = [&](const char* name) -> GVariant* {
    // Get wraps its answer in a variant inside a tuple. `inner` is a reference of its own that
    // outlives `r`, and the caller must unref it. Null means that no reply came.
    GVariant* r = reply_of(watcher.call(item_service, item_path, "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name)));
    if (r == nullptr) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    g_variant_unref(r);
    return inner;
  };
  GVariant* id = property("Id");
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "KOVRA");
  g_variant_unref(id);
  // The tooltip (the item's title) follows what it is told, and comes back.
  auto title_is = [&](const std::string& want) {
    // The change may reach the bus after set_tray_tooltip returns, so the property is asked for
    // again until it matches or 5 s pass. reply_of pumps the loop inside this condition, so the
    // tray can answer while it is being checked.
    return pump_until(
        [&] {
          GVariant* title = property("Title");
          const bool same = title != nullptr && want == g_variant_get_string(title, nullptr);
          if (title != nullptr) g_variant_unref(title);
          return same;
        },
        5s);
  };
  host->set_tray_tooltip("KOVRA · 手机正在远控：编辑器");
  EXPECT_TRUE(title_is("KOVRA · 手机正在远控：编辑器"));
  // An empty tooltip brings back the name that create_tray was given.
  host->set_tray_tooltip("");
  EXPECT_TRUE(title_is("KOVRA"));
  GVariant* icon_name = property("IconName");
  GVariant* theme_path = property("IconThemePath");
  ASSERT_TRUE(icon_name && theme_path);
  // Named in the icon folder, or by its file when no host answered at start.
  const std::string name = g_variant_get_string(icon_name, nullptr);
  // A name "x" with the theme path "/t" gives "/t/x.png", while an absolute name is used as it
  // stands.
  const fs::path icon_file =
      name.starts_with('/') ? fs::path(name) : fs::path(g_variant_get_string(theme_path, nullptr)) / (name + ".png");
  GdkPixbuf* written = gdk_pixbuf_new_from_file(icon_file.c_str(), nullptr);
  ASSERT_NE(written, nullptr) << icon_file;
  EXPECT_EQ(gdk_pixbuf_get_width(written), 32);
  g_object_unref(written);
  g_variant_unref(icon_name);
  g_variant_unref(theme_path);

  // The menu: two visible items in order, and the hidden left-click item.
  GVariant* menu_path = property("Menu");
  ASSERT_NE(menu_path, nullptr);
  const std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  const gchar* all_properties[] = {nullptr};
  // Parent 0 is the root of the menu, depth -1 asks for all levels, and the empty list asks for
  // all properties.
  GVariant* layout = reply_of(watcher.call(item_service, menu, "com.canonical.dbusmenu", "GetLayout",
                                           g_variant_new("(ii^as)", 0, -1, all_properties)));
  ASSERT_NE(layout, nullptr);
  std::vector<std::pair<int, std::string>> visible;
  // The reply is a revision followed by the root item, and an item is a tuple of id, properties
  // and children. Index 1 is therefore the root and index 2 within it the children, each boxed in
  // a variant.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 child_id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &child_id);
    props = g_variant_get_child_value(child, 1);
    // The menu protocol lets an item leave out properties that have their default value, and
    // g_variant_lookup does not touch its output when the key is missing. These starting values
    // are therefore what an absent entry means.
    const gchar* label = "";
    gboolean shown = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "visible", "b", &shown);
    // `label` points into `props`, so it has to be copied into the vector before `props` is
    // released.
    if (shown) visible.emplace_back(child_id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  // The hidden item was dropped in the loop, so two are left. The check is fatal because both are
  // indexed below.
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0].second, "显示主窗口");
  EXPECT_EQ(visible[1].second, "退出");

  // The click goes to the second visible item, by the id the layout gave it. The reply itself is
  // not checked, as what counts is that the handler receives "quit".
  GVariant* clicked =
      reply_of(watcher.call(item_service, menu, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", visible[1].first, "clicked", g_variant_new_int32(0), 0u)));
  if (clicked != nullptr) g_variant_unref(clicked);
  EXPECT_TRUE(pump_until([&] { return !picked.empty(); }, 5s));
  EXPECT_EQ(picked, std::vector<std::string>{"quit"});

  // A left click (hosts that do not open the menu on it) and a middle click.
  for (const char* method : {"Activate", "SecondaryActivate"}) {
    GVariant* done = reply_of(
        watcher.call(item_service, item_path, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 0, 0)));
    EXPECT_NE(done, nullptr) << method << " was not answered";
    if (done != nullptr) g_variant_unref(done);
  }
  // Both methods lead to the same handler, so the count goes from 0 to 2. The pump is needed
  // because the replies may come before the handler has run.
  EXPECT_TRUE(pump_until([&] { return left_clicks == 2; }, 5s));
  EXPECT_EQ(left_clicks, 2);
  EXPECT_EQ(picked.size(), 1u);  // no menu item fired
}

// Shown means a host displays the icon: a watcher alone, one without a host,
// or none at all is not enough.
TEST_F(TrayTest, ShownOnlyWhileTheWatcherHasAHost) {
  // One tray per host: a test run before this one in the same process may have made it.
  if (auto made = host->create_tray("KOVRA", {{"quit", "退出"}}, nullptr, nullptr); !made) {
    ASSERT_EQ(made.error(), "the tray icon exists already");
  }
  EXPECT_FALSE(host->tray_shown());  // no watcher on the session
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "a host registered" : "no host registered");
    // The watcher lives for one round of the loop, so its name is given up before the next one
    // claims it and before the final check.
    FakeService watcher(
        session_bus(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
        [](const std::string&, GVariant*, GDBusMethodInvocation* call) { g_dbus_method_invocation_return_value(call, nullptr); },
        [registered](const std::string& name) -> GVariant* {
          if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(registered);
          if (name == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        });
    ASSERT_TRUE(watcher.ok());
    // Gives the host time to see the new watcher and ask it for its properties.
    pump_for(100ms);
    EXPECT_EQ(host->tray_shown(), registered);
  }
  pump_for(100ms);
  EXPECT_FALSE(host->tray_shown());  // the watcher went away
}

}  // namespace
}  // namespace kovra::test::desktop

// Reveal through org.freedesktop.FileManager1 on a private session bus with
// a stand-in file manager, and the fallback when nobody answers there.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_manager.hpp"
#include "platform/process.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

// GDBus uses this description to register the object and to check the arguments of incoming calls.
// It names just the one method the tests need.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// A bus daemon of our own and a file manager on it that records ShowItems.
class PrivateBus {
 public:
  // --nofork keeps the daemon as our direct child, so the destructor can end it, and
  // --print-address=1 makes it write its address to standard output. If a step fails, address
  // stays empty or service_ready false, and the test asserts on both.
  PrivateBus() {
    platform::SpawnOptions options;
    options.program = "dbus-daemon";
    options.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
    auto child = platform::spawn(options);
    if (!child) return;
    daemon_ = std::move(*child);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The address may arrive in pieces, so output is collected until a newline shows that it is
    // complete. The deadline keeps a daemon that prints nothing from hanging the test.
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      (void)daemon_.wait_ready(false, false, std::chrono::milliseconds(100));
      char buf[512];
      auto n = daemon_.read(platform::ChildStream::kStdout, buf);
      if (n && *n && **n > 0) out.append(buf, **n);
    }
    if (auto nl = out.find('\n'); nl != std::string::npos) address = out.substr(0, nl);
    if (address.empty()) return;
    // The thread refers to this local promise, so the constructor must not return before the
    // result is in. The wait also guarantees that loop_ is set before another method or the
    // destructor looks at it.
    std::promise<bool> ready;
    auto ready_future = ready.get_future();
    service_ = std::thread([this, &ready] { serve(ready); });
    service_ready = ready_future.get();
  }
  // The order matters: the loop is stopped and the thread joined first, so the service closes its
  // connection while the daemon is still running. The quit is queued in the loop's own context,
  // because a direct g_main_loop_quit before g_main_loop_run has started would be lost. If the
  // service failed, loop_ is null and only the join is needed.
  ~PrivateBus() {
    if (loop_ != nullptr) {
      GMainContext* context = g_main_loop_get_context(loop_);
      g_main_context_invoke(context, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    if (service_.joinable()) service_.join();
    daemon_.kill();
    (void)daemon_.wait();
  }

  std::vector<std::string> shown() {
    // on_call appends from the service thread, so the test gets a copy made under the lock.
    std::lock_guard lock(mu_);
    return shown_;
  }

  std::string address;
  bool service_ready = false;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* bus = static_cast<PrivateBus*>(self);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      // The iterator is ours to free, while the "&s" strings still belong to params. They are
      // copied into shown_ before the call is answered.
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(bus->mu_);
      while (g_variant_iter_next(iter, "&s", &uri)) bus->shown_.emplace_back(uri);
      g_variant_iter_free(iter);
    }
    // Without a reply the caller would wait for its timeout, so unknown methods get an empty one
    // too.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls in the context that is the thread's default when the object is
    // registered, so this has to come before registration for on_call to run in this thread.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool ok = conn != nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever finds the name on the bus
    // also finds the object behind it.
    if (ok)
      ok = g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                             this, nullptr, nullptr) > 0;
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
          nullptr);
      ok = reply != nullptr;
      if (reply) g_variant_unref(reply);
    }
    g_clear_error(&error);
    if (ok) loop_ = g_main_loop_new(context, FALSE);
    // Reported on failure too, since the constructor would otherwise wait for ever. The loop
    // already exists at this point, so a successful start leaves it ready for the destructor to
    // stop.
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (loop_) g_main_loop_unref(loop_);
    g_dbus_node_info_unref(node);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  platform::Child daemon_;
  std::thread service_;
  // Set only when the service has started; null tells the destructor that there is no loop to
  // stop.
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> shown_;
};

TEST(FileManager, ShowItemsOverTheSessionBus) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  ASSERT_TRUE(bus.service_ready);
  // The code under test looks for the session bus in this variable, which now leads to the private
  // daemon.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address);
  TempDir dir;
  write_file(dir / "with space.txt", "x");
  // The opener does not exist: the bus answered, so it is never needed.
  auto shown = platform::show_in_file_manager(dir / "with space.txt", (dir / "no-opener").string());
  ASSERT_TRUE(shown) << shown.error();
  // The space has to be escaped in the URI ("with%20space.txt"). Comparing the whole list also
  // shows that the file was asked for exactly once.
  gchar* uri = g_filename_to_uri((dir / "with space.txt").c_str(), nullptr, nullptr);
  EXPECT_EQ(bus.shown(), std::vector<std::string>{uri});
  g_free(uri);
}

TEST(FileManager, WithoutAFileManagerTheParentFolderIsOpened) {
  FakeTools tools;
  tools.install("xdg-open", {{"readStdin", false}});
  TempDir dir;
  write_file(dir / "f.txt", "x");
  // The test process's bus address leads nowhere.
  auto shown = platform::show_in_file_manager(dir / "f.txt", (tools.bin_dir() / "xdg-open").string());
  ASSERT_TRUE(shown) << shown.error();
  std::vector<nlohmann::json> records;
  // The opener may still be running when the call returns, so its record is awaited for at least
  // 500 x 20 ms, that is 10 seconds, and the loop ends as soon as one appears.
  for (int i = 0; i < 500 && records.empty(); ++i) {
    records = tools.records("xdg-open");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(records.size(), 1u);
  // The opener gets the folder and not the file, since opening the file would start whatever
  // program handles it.
  EXPECT_EQ(records[0]["args"], nlohmann::json({dir.path().string()}));
}

}  // namespace
}  // namespace kovra::test

// What the window layer tests share: a display check, private D-Bus daemons
// (a session bus and a stand-in system bus, no service activation), fake
// D-Bus services, the host loaded once per process, and a main-loop pump.
//
// The test program also serves as its own helper process: with
// KOVRA_DESKTOP_PROBE set it runs that probe before the tests start and exits.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kLibrary = KOVRA_DESKTOP_LIB;
// Pictures the tests take, for a person to look at.
inline const fs::path kShotDir = kLibrary.parent_path();

// Runs the main loop until `done` or `limit`; false on timeout.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // A steady clock keeps the limit unaffected by changes to the system time. The condition is
  // tested before the first iteration, so one that already holds returns without running any
  // events.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, otherwise an idle loop could sleep past the deadline. The
    // short pause applies only when nothing was dispatched, so pending events are drained at full
    // speed.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The condition never holds, so this always runs for the whole span and the timeout result is
// dropped.
inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// A dbus-daemon of our own, gone with this process.
class BusDaemon {
 public:
  // Returns once the daemon has printed its address, or has failed to. On failure the address
  // stays empty, which callers must check.
  BusDaemon(const fs::path& dir, const std::string& name) {
    const fs::path config = dir / (name + ".conf");
    fs::create_directories(dir / name);
    // The policy lets any client own any name, so a fake service can take whatever name the code
    // under test looks for.
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type>"
               "<listen>unix:dir=" +
                   (dir / name).string() +
                   "</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The parent-death signal is tied to the thread that forks, so the object must be created on a
    // thread that outlives its use. The daemon writes its address to descriptor 3, the copy of the
    // pipe's write end made here.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 3);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);  // it complains about fd limits it may not raise
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=3",
               ("--config-file=" + config.string()).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    ssize_t n = 0;
    // A pipe may deliver the line in pieces, so reading goes on until a newline, a full buffer or
    // end of file. A daemon that dies gives end of file only because the parent has closed its own
    // write end above.
    while (n < ssize_t(sizeof buf)) {
      ssize_t got = ::read(out[0], buf + n, sizeof buf - size_t(n));
      if (got <= 0) break;
      n += got;
      if (std::string_view(buf, size_t(n)).find('\n') != std::string_view::npos) break;
    }
    ::close(out[0]);
    address_ = std::string(buf, size_t(n > 0 ? n : 0));
    if (auto nl = address_.find('\n'); nl != std::string::npos) address_.resize(nl);
  }
  ~BusDaemon() {
    // The check matters beyond tidiness: `kill` with -1 would signal every process this user may
    // signal. Waiting afterwards reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A service on one of our buses, answering on a thread of its own.
class FakeService {
 public:
  using Method = std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation)>;
  using Property = std::function<GVariant*(const std::string& name)>;

  // Blocks until the service has its name or has failed, so a test can use it as soon as the
  // constructor returns. Check `ok()` first.
  FakeService(std::string address, std::string name, std::string path, std::string xml, Method method,
              Property property = nullptr)
      : method_(std::move(method)), property_(std::move(property)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, name, path, xml, ready = std::move(ready)]() mutable {
      context_ = g_main_context_new();
      // Must come before the connection and the object registrations, because GDBus delivers
      // callbacks to the context that is the thread's default at that time.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      bool ok = start(address, name, path, xml);
      // Set before the loop runs, since the constructor is waiting on it. It also makes the
      // context and connection pointers written on this thread visible to the creating thread.
      ready.set_value(ok);
      if (ok) g_main_loop_run(loop_);
      // Also reached when `start` failed halfway, hence the null checks. The context goes last
      // because the loop and the connection depend on it.
      if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      if (node_ != nullptr) g_dbus_node_info_unref(node_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ok_ = started.get();
  }
  ~FakeService() {
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The callbacks use `method_` and `property_` through `this`, so the thread must have ended
    // before the members are destroyed.
    thread_.join();
  }
  bool ok() const { return ok_; }

  // Calls another peer from the service's thread; the reply (or null) once it comes.
  std::shared_future<GVariant*> call(std::string dest, std::string path, std::string iface, std::string method,
                                     GVariant* params) {
    // Sinking the floating reference keeps `params` alive until the service's thread gets to the
    // call, after this function has returned.
    auto job = std::make_shared<Call>(Call{std::move(dest),
                                           std::move(path),
                                           std::move(iface),
                                           std::move(method),
                                           params ? g_variant_ref_sink(params) : nullptr,
                                           this,
                                           {}});
    auto reply = job->reply.get_future().share();
    // C callbacks carry a single pointer, so the shared job travels in a heap-allocated holder. It
    // passes through both callbacks and is deleted in the last one.
    auto* holder = new std::shared_ptr<Call>(job);
    g_main_context_invoke(
        context_,
        +[](gpointer data) -> gboolean {
          auto* held = static_cast<std::shared_ptr<Call>*>(data);
          Call& c = **held;
          // Asynchronous, so the service can still answer incoming calls while it waits for the
          // reply.
          g_dbus_connection_call(
              c.self->connection_, c.dest.c_str(), c.path.c_str(), c.iface.c_str(), c.method.c_str(), c.params, nullptr,
              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
              +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* held = static_cast<std::shared_ptr<Call>*>(data);
                // An error or the ten-second timeout gives null, and the error text is dropped. A
                // non-null value comes with a reference owned by whoever reads it.
                GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                (*held)->reply.set_value(v);
                delete held;
              },
              held);
          return G_SOURCE_REMOVE;
        },
        holder);
    // If the peer is served by the main loop, wait with `pump_until` rather than a blocking
    // `get()`, which would stall the peer until the call times out.
    return reply;
  }

 private:
  struct Call {
    std::string dest, path, iface, method;
    GVariant* params;
    FakeService* self;
    std::promise<GVariant*> reply;
  };

  // Runs on the service's thread and stops at the first step that fails. What it has already
  // created stays in the members for that thread to release.
  bool start(const std::string& address, const std::string& name, const std::string& path, const std::string& xml) {
    connection_ =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return false;
    node_ = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    if (node_ == nullptr) return false;
    // GDBus passes the `this` given at registration back as the last argument, which is how these
    // plain functions reach the object.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation,
            gpointer self) { static_cast<FakeService*>(self)->method_(method, params, invocation); },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
            gpointer self) -> GVariant* {
          auto* s = static_cast<FakeService*>(self);
          return s->property_ ? s->property_(property) : nullptr;
        },
        nullptr,
        {}};
    // Every interface in the XML is registered at the same path. A registration id of 0 means
    // failure.
    for (GDBusInterfaceInfo** i = node_->interfaces; *i != nullptr; ++i)
      if (g_dbus_connection_register_object(connection_, path.c_str(), *i, &vtable, this, nullptr, nullptr) == 0)
        return false;
    // The name is requested after the objects are registered, so a client that sees the name
    // appear can call them at once.
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned == nullptr) return false;
    guint32 code = 0;
    g_variant_get(owned, "(u)", &code);
    g_variant_unref(owned);
    // Only reply code 1 counts; with any other reply the service reports itself as not ok.
    return code == 1;
  }

  Method method_;
  Property property_;
  // Created and released on the service's thread; the other threads only use the context and loop
  // to hand work over.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
  bool ok_ = false;
};

// The process-wide set-up: private folders and buses, then the host.
class DesktopEnvironment : public ::testing::Environment {
 public:
  // The environment is set before the host is loaded, so the libraries it brings in see the
  // private folders and buses from their first use. A missing display or daemon sets `skip_`,
  // while a host that fails to load sets `load_error_`, which fails the tests instead.
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      skip_ = "no display: run under xvfb-run";
      return;
    }
    dir_ = std::make_unique<TempDir>();
    for (const char* sub : {"home", "data", "cache", "config", "runtime"}) fs::create_directories(dir_->path() / sub);
    // The runtime folder must be accessible to its owner alone, whatever the umask gave it.
    fs::permissions(dir_->path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", (dir_->path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_->path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_->path() / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_->path() / "runtime").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    session_ = std::make_unique<BusDaemon>(dir_->path(), "session");
    system_ = std::make_unique<BusDaemon>(dir_->path(), "system");
    if (session_->address().empty() || system_->address().empty()) {
      skip_ = "cannot start dbus-daemon";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->address().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_->address().c_str(), 1);

    // Static, writable storage, so the argument strings and their array remain valid after this
    // function returns.
    static char name[] = "tests_desktop";
    static char* args[] = {name, nullptr};
    int argc = 1;
    char** argv = args;
    auto host = platform::load_desktop_host(kLibrary, argc, argv);
    if (!host) {
      load_error_ = host.error();
      return;
    }
    host_ = std::move(*host);
  }
  // The host goes first, while its buses still answer. The daemons follow, and last the folder
  // that holds their sockets.
  void TearDown() override {
    host_.reset();
    system_.reset();
    session_.reset();
    dir_.reset();
  }

  std::string skip_;
  std::string load_error_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<BusDaemon> session_, system_;
  std::unique_ptr<platform::DesktopHost> host_;
};

// Registered during static initialisation, before the tests run. GoogleTest owns and deletes the
// object, so this pointer must not be deleted; being inline, it is created once even if several
// sources include this header.
inline DesktopEnvironment* const environment =
    static_cast<DesktopEnvironment*>(::testing::AddGlobalTestEnvironment(new DesktopEnvironment));

// Base of every test that needs the host: skips without a display.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both macros return from `SetUp`, and GoogleTest then leaves out the test body, so a body can
    // rely on `host` being set. A derived fixture with its own `SetUp` has to call this one.
    if (!environment->skip_.empty()) GTEST_SKIP() << environment->skip_;
    ASSERT_TRUE(environment->host_) << environment->load_error_;
    host = environment->host_.get();
  }
  const std::string& session_bus() const { return environment->session_->address(); }
  const std::string& system_bus() const { return environment->system_->address(); }

  // Borrowed from the environment, which keeps one host for all tests; state left in it carries
  // over to the next test.
  platform::DesktopHost* host = nullptr;
};

// The toplevel GTK window with this title, if any.
inline GtkWindow* find_window(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    // The search goes on after a match, so with equal titles the last one in the list is returned.
    if (t != nullptr && title == t) found = GTK_WINDOW(l->data);
  }
  // Frees the list only. The windows still belong to GTK, and the returned pointer carries no
  // reference of its own.
  g_list_free(all);
  return found;
}

}  // namespace kovra::test::desktop

// Keeping the system from sleeping: a logind "sleep" lock (a descriptor that
// holds it until closed), else the session's screensaver inhibition, which
// we release ourselves once the caller closes the descriptor we hand out.
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/desktop/gtk_host.hpp"

namespace kovra::platform::gtk {

namespace {

// Applies to each D-Bus call separately, so a request that times out at logind and then at the
// screensaver blocks its caller for about 20 seconds.
constexpr int kCallTimeoutMs = 10'000;
constexpr const char* kWho = "KOVRA";

// D-Bus strings must be valid UTF-8, so malformed bytes are replaced before the text goes into a
// GVariant. Passing the length means the view needs no terminating null.
std::string valid_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

Result<Ref<GDBusConnection>> bus(GBusType type) {
  GError* error = nullptr;
  // Returns a new reference to the process-wide shared connection, so the Ref drops just that
  // reference and does not close the connection for other users.
  GDBusConnection* connection = g_bus_get_sync(type, nullptr, &error);
  if (connection == nullptr) return fail(take_error(error));
  // The shared connection must not end the process when the bus goes away.
  if (type == G_BUS_TYPE_SYSTEM) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Ref<GDBusConnection>(connection);
}

}  // namespace

Result<int> inhibit_with_logind(std::string_view why) {
  auto system = KOVRA_TRY(bus(G_BUS_TYPE_SYSTEM));
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  const std::string reason = valid_utf8(why);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      system.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", kWho, reason.c_str(), "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  // Takes ownership before the reply is checked, so every return below frees the list; a null list
  // is fine here.
  Ref<GUnixFDList> list(fds);
  if (reply == nullptr) return fail(take_error(error));
  // The "h" in the reply is an index into the descriptor list, not a descriptor.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  if (!list) return fail("logind answered without a descriptor");
  // The list closes its own descriptor when it is freed, while this duplicate keeps the lock held
  // until the caller closes it.
  int fd = g_unix_fd_list_get(list.get(), index, &error);  // a close-on-exec copy
  if (fd < 0) return fail(take_error(error));
  return fd;
}

Result<uint32_t> inhibit_with_screensaver(std::string_view why) {
  auto session = KOVRA_TRY(bus(G_BUS_TYPE_SESSION));
  GError* error = nullptr;
  const std::string reason = valid_utf8(why);
  GVariant* reply =
      g_dbus_connection_call_sync(session.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", kWho, reason.c_str()),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(take_error(error));
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return cookie;
}

// Best effort: it runs on a watcher thread with nobody to report to, so errors are dropped.
void uninhibit_screensaver(uint32_t cookie) {
  auto session = bus(G_BUS_TYPE_SESSION);
  if (!session) return;
  GVariant* reply = g_dbus_connection_call_sync(
      session->get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
      "UnInhibit", g_variant_new("(u)", cookie), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

struct InhibitWatchers::Watch {
  std::thread thread;
  // Set as the thread's last step, so a join after reading true hardly waits.
  std::atomic<bool> done = false;
};

InhibitWatchers::InhibitWatchers() : shutdown_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

InhibitWatchers::~InhibitWatchers() {
  const uint64_t one = 1;
  (void)!::write(shutdown_fd_, &one, sizeof one);  // stays readable: every watcher sees it
  // Waits for each release() to finish, which may include a D-Bus call. The descriptor is closed
  // only afterwards because the threads still poll it.
  for (auto& w : watches_) w->thread.join();
  ::close(shutdown_fd_);
}

Result<int> InhibitWatchers::watch(std::function<void()> release) {
  if (shutdown_fd_ < 0) return fail(os_error_text(errno));
  int ends[2];
  // Close-on-exec matters here: a child program inheriting the write end would keep the pipe open
  // and delay the release.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  auto w = std::make_unique<Watch>();
  try {
    // The thread points into the heap-allocated Watch, whose address stays the same when the
    // unique_ptr moves into the vector.
    w->thread = std::thread([ours = ends[0], shutdown = shutdown_fd_, done = &w->done, release = std::move(release)] {
      pthread_setname_np(pthread_self(), "sleep-inhibit");
      pollfd fds[2] = {{ours, POLLIN, 0}, {shutdown, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // A hangup means every copy of the write end is closed. Plain POLLIN falls through to the
        // read, which drains the data so poll does not spin.
        if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
        char buf[64];
        ssize_t n = ::read(ours, buf, sizeof buf);  // whatever the caller writes is ignored
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      }
      release();
      ::close(ours);
      *done = true;
    });
  } catch (const std::system_error& e) {
    ::close(ends[0]);
    ::close(ends[1]);
    // release has not run on this path, so undoing the inhibition is left to the caller.
    return fail(os_error_text(e.code().value()));
  }
  std::lock_guard lock(mu_);
  // Finished threads are reaped on the next call, which keeps the list from growing with each past
  // inhibition.
  std::erase_if(watches_, [](const std::unique_ptr<Watch>& old) {
    if (!old->done) return false;
    old->thread.join();
    return true;
  });
  watches_.push_back(std::move(w));
  return ends[1];
}

Result<int> GtkHost::inhibit_idle_sleep(std::string_view why) {
  auto held = inhibit_with_logind(why);
  // Either way the caller gets one descriptor to close: here it is the lock itself, below it is a
  // pipe end.
  if (held) return held;
  auto cookie = inhibit_with_screensaver(why);
  if (!cookie) return fail(fmt::format("logind: {}; screensaver: {}", held.error(), cookie.error()));
  const uint32_t c = *cookie;
  auto fd = watchers_->watch([c] { uninhibit_screensaver(c); });
  // No watcher exists to release the cookie, so it is given back at once.
  if (!fd) uninhibit_screensaver(c);
  return fd;
}

}  // namespace kovra::platform::gtk

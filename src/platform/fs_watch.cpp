#include "platform/fs_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/sys_error.hpp"

namespace kovra::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

InotifySource system_inotify() {
  return {
      [](int fd, const std::string& path, std::uint32_t mask) { return ::inotify_add_watch(fd, path.c_str(), mask); },
      [](int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }};
}

struct RecursiveWatcher::Impl {
  fs::path root;
  std::function<void(const WatchNotice&)> on_notice;
  SkipFolder skip;
  InotifySource source;
  int fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::map<int, fs::path> folders;  // watch descriptor -> folder
  bool limit_hit = false;           // ENOSPC seen: a rescan was asked for
  // A folder of the first walk changed before its watch was added: what came
  // or went in it then is not known, the walk ends with a rescan.
  bool walk_missed = false;
  // Files of the first walk written since this instant changed before
  // their folder was watched; the walk reports them.
  fs::file_time_type since;
  std::vector<fs::path>* recent = nullptr;
  std::atomic<bool> stopping{false};
  std::promise<void> walk_done;
  std::shared_future<void> walked = walk_done.get_future().share();
  std::thread thread;

  // Watches one folder: false when it cannot be watched (gone meanwhile, not
  // a folder, the limit reached); the root's failure is the system's text.
  Result<bool> add_one(const fs::path& folder) {
    const int wd = source.add_watch(fd, folder.string(), kMask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC || err == ENOMEM) limit_hit = true;
      if (folder == root && !limit_hit) return fail(system_error_text(err));
      return false;
    }
    folders[wd] = folder;
    return true;
  }

  // Watches the folders below `folder`; the entries found below a folder
  // created after the start are reported too. Stops early when the watcher
  // is dropped.
  void add_below(const fs::path& folder, std::vector<fs::path>* found) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (stopping.load(std::memory_order_relaxed)) return;
      const fs::path entry = it->path();
      if (found) found->push_back(entry);
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) {
        std::error_code time_ec;
        if (recent && !found && it->last_write_time(time_ec) >= since && !time_ec) recent->push_back(entry);
        continue;
      }
      if (skip && skip(entry.lexically_relative(root))) continue;
      add_tree(entry, found);
    }
  }

  void add_tree(const fs::path& folder, std::vector<fs::path>* found) {
    auto watched = add_one(folder);
    if (!watched || !*watched) return;
    // An entry made, removed or renamed there before the watch leaves only
    // the folder's own time behind.
    if (recent && !found) {
      std::error_code ec;
      if (const auto time = fs::last_write_time(folder, ec); !ec && time >= since) walk_missed = true;
    }
    add_below(folder, found);
  }

  void run(bool root_watched) {
    std::vector<fs::path> written;
    recent = &written;
    if (root_watched) add_below(root, nullptr);
    recent = nullptr;
    if (!written.empty() && !stopping.load(std::memory_order_relaxed))
      on_notice(WatchNotice{WatchNotice::Kind::change, std::move(written)});
    walk_done.set_value();
    if (limit_hit || (walk_missed && !stopping.load(std::memory_order_relaxed))) {
      limit_hit = false;
      on_notice(WatchNotice{WatchNotice::Kind::rescan, {}});
    }
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = source.read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      WatchNotice change;
      bool rescan = false;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          rescan = true;
          continue;
        }
        const auto it = folders.find(ev->wd);
        if (it == folders.end()) continue;
        if (ev->mask & IN_IGNORED) {
          folders.erase(it);
          continue;
        }
        const fs::path folder = it->second;
        const fs::path path = ev->len > 0 ? folder / ev->name : folder;
        change.paths.push_back(path);
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && (ev->mask & IN_ISDIR) &&
            !(skip && skip(path.lexically_relative(root))))
          add_tree(path, &change.paths);
      }
      if (limit_hit) {
        limit_hit = false;
        rescan = true;
      }
      if (!change.paths.empty()) on_notice(change);
      if (rescan) on_notice(WatchNotice{WatchNotice::Kind::rescan, {}});
    }
  }

  ~Impl() {
    stopping = true;
    if (stop_pipe[1] >= 0) (void)::write(stop_pipe[1], "x", 1);
    if (thread.joinable()) thread.join();
    for (int f : {stop_pipe[0], stop_pipe[1]})
      if (f >= 0) ::close(f);
    // Closing the descriptor removes every watch in the kernel, tens of
    // milliseconds for a large tree: not on the caller's thread.
    if (fd < 0) return;
    try {
      std::thread([fd = fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecursiveWatcher::~RecursiveWatcher() = default;

std::shared_future<void> RecursiveWatcher::walked() const {
  return impl_->walked;
}

Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::start(const fs::path& root,
                                                                  std::function<void(const WatchNotice&)> on_notice,
                                                                  SkipFolder skip, InotifySource source) {
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->on_notice = std::move(on_notice);
  impl->skip = std::move(skip);
  impl->source = std::move(source);
  // File times come from a coarse clock: a margin keeps a write just after
  // the start from looking older.
  impl->since = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  impl->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->fd < 0) return fail(system_error_text(errno));
  if (::pipe2(impl->stop_pipe, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  const bool root_watched = KOVRA_TRY(impl->add_one(root));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, root_watched] { raw->run(root_watched); });
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

}  // namespace kovra::platform

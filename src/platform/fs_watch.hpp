// A recursive file-system watcher on inotify: one watch per folder, folders
// created later watched as they appear, every changed entry reported by its
// absolute path on the watcher's own thread. Only the root is watched before
// `start` returns; the folders below it are added on that thread, so a large
// tree never holds the caller, and entries written meanwhile are reported
// once that walk ends. A lost event queue, the watch limit, or a folder whose
// entries came or went before the walk watched it is reported as a rescan, so
// no change goes unnoticed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform {

struct WatchNotice {
  enum class Kind { change, rescan } kind = Kind::change;
  std::vector<std::filesystem::path> paths;  // change: the entries
};

// The calls the watcher makes on its inotify descriptor; tests replace them
// to inject the kernel's failures.
struct InotifySource {
  std::function<int(int fd, const std::string& path, std::uint32_t mask)> add_watch;
  std::function<ssize_t(int fd, void* buf, std::size_t n)> read;
};
InotifySource system_inotify();

// Whether a folder below the root is left unwatched (its relative path).
using SkipFolder = std::function<bool(const std::filesystem::path& relative)>;

class RecursiveWatcher {
 public:
  // Watches `root` and the folders below it; fails with the system's text.
  static Result<std::unique_ptr<RecursiveWatcher>> start(const std::filesystem::path& root,
                                                         std::function<void(const WatchNotice&)> on_notice,
                                                         SkipFolder skip = {}, InotifySource source = system_inotify());
  ~RecursiveWatcher();  // stops the notices and waits for the thread

  // Ready once every folder that was there at the start is watched (or the
  // watcher stopped first).
  std::shared_future<void> walked() const;
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  struct Impl;

 private:
  explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::platform

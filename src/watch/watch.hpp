// Watching the open project's folder: changes are filtered, gathered until
// the folder has been quiet for 500 ms, told to the front end as
// `fs-changed` and handed to the indexer as one update.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/thread_group.hpp"
#include "platform/fs_watch.hpp"

namespace kovra::watch {

inline constexpr std::chrono::milliseconds kQuietPeriod{500};

// What reaches the watcher thread: a changed path, or "rescan everything".
struct WatchMessage {
  std::filesystem::path path;
  bool rescan = false;
};

// Components of a path relative to the project that are never reported.
bool ignored_relative(const std::filesystem::path& relative);

// The watcher's notification callback: drops ignored paths, sends the rest.
void filter_event(const platform::WatchNotice& notice, const std::filesystem::path& root,
                  core::Sender<WatchMessage>& sender);

// What the watcher thread does with a batch.
struct WatchSink {
  std::function<void()> emit_changed;                              // `fs-changed`, payload null
  std::function<bool()> index_enabled;                             // `indexEnabled` at this moment
  std::function<void(std::vector<std::filesystem::path>)> update;  // IndexJob Update
  std::function<void()> rescan;                                    // a full scan of the project
};

// The watcher thread's body; returns when the channel closed.
void index_watch_loop(core::Receiver<WatchMessage> receiver, const WatchSink& sink);

using WatcherFactory = std::function<Result<std::unique_ptr<platform::RecursiveWatcher>>(
    const std::filesystem::path& root, std::function<void(const platform::WatchNotice&)> on_notice,
    platform::SkipFolder skip)>;

// The one watch in force.
class WatchState {
 public:
  explicit WatchState(WatcherFactory factory = {});
  // Ends the watch in force and waits for its batch thread to hand over what
  // it gathered: nothing reaches a sink once this returns.
  ~WatchState();
  // Starts watching `project`; replaces the watch in force only on success.
  // Answers once the folder itself is watched: the folders below it are
  // added on the watcher's own thread.
  Status watch(const std::string& project, WatchSink sink);
  // Ready once the watch in force covers every folder that was there when it
  // started; none before the first watch.
  std::optional<std::shared_future<void>> walked();

 private:
  WatcherFactory factory_;
  std::mutex mu_;
  std::unique_ptr<platform::RecursiveWatcher> watcher_;
  core::ThreadGroup batches_;  // each watch's `index_watch_loop`
};

}  // namespace kovra::watch

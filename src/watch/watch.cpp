/*
 * Turns folder notices into batched calls on a sink. The platform watcher's callback runs
 * filter_event, which puts wanted paths into a channel; a thread in batches_ runs
 * index_watch_loop, which takes them out and calls the sink once the folder is quiet. The callback
 * holds the sending end, so destroying a watcher closes its channel and lets its loop finish. mu_
 * guards the watcher pointer, which is moved out under the lock and destroyed after it is
 * released.
 */
#include "watch/watch.hpp"

#include <set>

#include "core/text.hpp"

namespace kovra::watch {

namespace fs = std::filesystem;

// Compares whole components at any depth: src/dist/a.js is ignored, src/distance.js is not.
bool ignored_relative(const fs::path& relative) {
  for (const fs::path& part : relative) {
    const std::string& name = part.native();
    if (!core::is_valid_utf8(name)) continue;
    if (name == "out" || name == ".git" || name == "dist" || name == "target" || name == "node_modules") return true;
  }
  return false;
}

void filter_event(const platform::WatchNotice& notice, const fs::path& root, core::Sender<WatchMessage>& sender) {
  if (notice.kind == platform::WatchNotice::Kind::rescan) {
    (void)sender.send(WatchMessage{{}, true});
    return;
  }
  for (const fs::path& path : notice.paths) {
    // Only the part below the project counts: a project may itself lie in
    // a folder called dist.
    if (ignored_relative(path.lexically_relative(root))) continue;
    (void)sender.send(WatchMessage{path, false});
  }
}

void index_watch_loop(core::Receiver<WatchMessage> receiver, const WatchSink& sink) {
  for (;;) {
    std::optional<WatchMessage> first = receiver.recv();
    if (!first) return;
    std::set<fs::path> batch;
    bool rescan = first->rescan;
    if (!rescan) batch.insert(first->path);
    bool closed = false;
    for (;;) {
      // The deadline is taken anew for each message, so steady changes extend the batch: with
      // messages at 0, 400 and 800 ms it ends at about 1300 ms.
      auto [wait, next] = receiver.recv_until(std::chrono::steady_clock::now() + kQuietPeriod);
      if (wait != core::Receiver<WatchMessage>::Wait::kItem) {
        closed = wait == core::Receiver<WatchMessage>::Wait::kClosed;
        break;
      }
      if (next->rescan)
        rescan = true;
      else
        batch.insert(next->path);
    }
    if (sink.emit_changed) sink.emit_changed();
    if (sink.index_enabled && sink.index_enabled()) {
      // A rescan anywhere in the batch replaces its single paths, which the full scan covers.
      if (rescan) {
        if (sink.rescan) sink.rescan();
      } else if (sink.update) {
        sink.update(std::vector<fs::path>(batch.begin(), batch.end()));
      }
    }
    // Checked after the sink calls, so changes gathered before the channel closed are still handed
    // over.
    if (closed) return;
  }
}

WatchState::WatchState(WatcherFactory factory) : factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = [](const fs::path& root, std::function<void(const platform::WatchNotice&)> on_notice,
                  platform::SkipFolder skip) {
      return platform::RecursiveWatcher::start(root, std::move(on_notice), std::move(skip));
    };
  }
}

Status WatchState::watch(const std::string& project, WatchSink sink) {
  auto [sender, receiver] = core::make_channel<WatchMessage>(0);
  const fs::path root(project);
  // std::function needs a copyable callable, so the copies share one sender; the channel closes
  // when the last of them goes.
  auto shared_sender = std::make_shared<core::Sender<WatchMessage>>(std::move(sender));
  auto watcher = KOVRA_TRY(factory_(
      root, [shared_sender, root](const platform::WatchNotice& n) { filter_event(n, root, *shared_sender); },
      [](const fs::path& relative) { return ignored_relative(relative); }));
  // The loop must be running before the swap below: if the factory or this start fails, the watch
  // in force is left as it was.
  const bool started = batches_.start([receiver = std::move(receiver), sink = std::move(sink)]() mutable {
    index_watch_loop(std::move(receiver), sink);
  });
  if (!started) return fail("启动目录监视线程失败");
  std::unique_ptr<platform::RecursiveWatcher> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(watcher_);
    watcher_ = std::move(watcher);
  }
  return {};  // `old` goes here: its thread flushes and ends
}

WatchState::~WatchState() {
  std::unique_ptr<platform::RecursiveWatcher> last;
  {
    std::lock_guard lock(mu_);
    last = std::move(watcher_);
  }
  // Must come before join(): while the watcher holds the sender, the loop keeps waiting for
  // messages and join() would not return.
  last.reset();  // its channel closes: the batch thread flushes and ends
  batches_.close();
  batches_.join();
}

std::optional<std::shared_future<void>> WatchState::walked() {
  std::lock_guard lock(mu_);
  if (!watcher_) return std::nullopt;
  return watcher_->walked();
}

}  // namespace kovra::watch

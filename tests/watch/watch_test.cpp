// Watching a project folder: real inotify watches in a temporary folder, the
// 500 ms batch, the indexer's update made searchable, and the kernel's lost
// events (queue overflow, watch limit) injected through the event source.
#include "watch/watch.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "index/db.hpp"
#include "index/indexer.hpp"
#include "index/server.hpp"
#include "support/temp_dir.hpp"

namespace kovra::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets the times of `root` and every folder below it an hour back: a fixture
// made ahead of the watch, whose folders did not change during its walk.
void age_folders(const fs::path& root) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(root, old);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_directory() && !entry.is_symlink()) fs::last_write_time(entry.path(), old);
}

// What the watcher thread did, with a wait for it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  int rescans = 0;
  std::vector<std::vector<fs::path>> updates;

  WatchSink sink() {
    WatchSink s;
    s.emit_changed = [this] { bump([&] { ++events; }); };
    s.index_enabled = [] { return true; };
    s.update = [this](std::vector<fs::path> paths) { bump([&] { updates.push_back(std::move(paths)); }); };
    s.rescan = [this] { bump([&] { ++rescans; }); };
    return s;
  }
  template <class F>
  void bump(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
  template <class P>
  bool wait(P pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

// A real watcher of `root` whose walk waits at its first subfolder until
// `released` is set.
WatcherFactory walk_held_below(const fs::path& root, std::shared_future<void> released) {
  return [root, released](const fs::path& r, std::function<void(const platform::WatchNotice&)> on_notice,
                          platform::SkipFolder skip) {
    platform::InotifySource source = platform::system_inotify();
    source.add_watch = [root, released, real = source.add_watch](int fd, const std::string& path, std::uint32_t mask) {
      if (path != root.string()) released.wait();
      return real(fd, path, mask);
    };
    return platform::RecursiveWatcher::start(r, std::move(on_notice), std::move(skip), std::move(source));
  };
}

// The folders below the root are watched once the watcher's thread has added them.
void await_walk(WatchState& state) {
  auto walked = state.walked();
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->wait_for(20s), std::future_status::ready);
}

TEST(Watch, ABurstOfSavesIsOneEventAndOneUpdate) {
  test::TempDir dir;
  fs::create_directories(dir / "project/src");
  age_folders(dir / "project");
  Recorder rec;
  WatchState state;
  ASSERT_TRUE(state.watch((dir / "project").string(), rec.sink()));
  await_walk(state);
  const fs::path file = dir / "project/src/a.ts";
  // Ten saves, each well within the quiet period of the one before.
  for (int i = 0; i < 10; ++i) write_file(file, "export const v = " + std::to_string(i) + ";\n");
  ASSERT_TRUE(rec.wait([&] { return rec.events == 1; }));
  // Another quiet period passes without a second batch.
  std::this_thread::sleep_for(2 * kQuietPeriod);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.events, 1);
  ASSERT_EQ(rec.updates.size(), 1u);
  EXPECT_EQ(rec.updates[0], std::vector<fs::path>{file});
}

TEST(Watch, IgnoredNamesCountBelowTheProjectOnly) {
  test::TempDir dir;
  const fs::path root = dir / "dist/project";
  fs::create_directories(root / "node_modules/pkg");
  fs::create_directories(root / "Dist");
  age_folders(root);
  Recorder rec;
  WatchState state;
  ASSERT_TRUE(state.watch(root.string(), rec.sink()));
  await_walk(state);
  write_file(root / "node_modules/pkg/index.js", "x");
  write_file(root / ".git/HEAD", "x");
  write_file(root / "Dist/kept.ts", "x");
  ASSERT_TRUE(rec.wait([&] { return !rec.updates.empty(); }));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.updates[0], (std::vector<fs::path>{root / "Dist/kept.ts"}));
}

TEST(Watch, MissingFolderKeepsTheWatchInForce) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  Recorder rec;
  WatchState state;
  ASSERT_TRUE(state.watch((dir / "a").string(), rec.sink()));
  const auto missing = state.watch((dir / "nowhere").string(), Recorder().sink());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
  write_file(dir / "a/f.txt", "x");
  EXPECT_TRUE(rec.wait([&] { return rec.events == 1; }));
}

// The answer comes once the folder itself is watched; the tree below it is
// added on the watcher's thread, here held at its first subfolder.
TEST(Watch, TheTreeBelowIsAddedAfterTheAnswer) {
  test::TempDir dir;
  const fs::path root = dir / "project";
  fs::create_directories(root / "src/deep");
  age_folders(root);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const WatcherFactory factory = walk_held_below(root, released);
  Recorder rec;
  WatchState state(factory);
  auto answered = std::async(std::launch::async, [&] { return state.watch(root.string(), rec.sink()); });
  const bool in_time = answered.wait_for(10s) == std::future_status::ready;
  if (in_time) {
    auto walked = state.walked();
    EXPECT_TRUE(walked && walked->wait_for(0s) != std::future_status::ready);
  }
  release.set_value();
  ASSERT_TRUE(in_time) << "the answer waited for the walk";
  ASSERT_TRUE(answered.get());
  await_walk(state);
  write_file(root / "src/deep/a.ts", "x");
  ASSERT_TRUE(rec.wait([&] { return !rec.updates.empty(); }));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.updates[0], std::vector<fs::path>{root / "src/deep/a.ts"});
}

// A file saved while the walk has not reached its folder yet is reported
// when the walk ends.
TEST(Watch, AWriteDuringTheWalkIsNotLost) {
  test::TempDir dir;
  const fs::path root = dir / "project";
  write_file(root / "src/deep/old.ts", "x");
  write_file(root / "src/deep/a.ts", "x");
  // Both files and their folders are well older than the watch.
  for (const char* name : {"src/deep/old.ts", "src/deep/a.ts"})
    fs::last_write_time(root / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  age_folders(root);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const WatcherFactory factory = walk_held_below(root, released);
  Recorder rec;
  WatchState state(factory);
  auto answered = std::async(std::launch::async, [&] { return state.watch(root.string(), rec.sink()); });
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  std::ofstream(root / "src/deep/a.ts", std::ios::binary | std::ios::app) << "y";
  release.set_value();
  ASSERT_TRUE(answered.get());
  ASSERT_TRUE(rec.wait([&] { return !rec.updates.empty(); }));
  std::lock_guard lock(rec.mu);
  std::vector<fs::path> seen;
  for (const auto& update : rec.updates) seen.insert(seen.end(), update.begin(), update.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), root / "src/deep/a.ts"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), root / "src/deep/old.ts"), seen.end());
  EXPECT_EQ(rec.events, 1);
  EXPECT_EQ(rec.rescans, 0);
}

// An entry that came or went in a folder the walk had not watched yet leaves
// no event of its own: the walk ends in a full rescan. A walk over folders
// that did not change ends in none.
TEST(Watch, EntriesThatCameOrWentBeforeTheirFolderWasWatchedEndInARescan) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& deep)> change;  // made just before `deep` is watched
    bool rescan;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"a file removed", [](const fs::path& deep) { fs::remove(deep / "old.ts"); }, true},
      {"a file made and removed",
       [](const fs::path& deep) {
         std::ofstream(deep / "brief.ts", std::ios::binary) << "x";
         fs::remove(deep / "brief.ts");
       },
       true},
      {"a file renamed away", [](const fs::path& deep) { fs::rename(deep / "old.ts", deep / "../../moved.ts"); }, true},
      {"a file renamed in place", [](const fs::path& deep) { fs::rename(deep / "old.ts", deep / "renamed.ts"); }, true},
      {"a folder removed", [](const fs::path& deep) { fs::remove_all(deep / "sub"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path root = dir / "project";
    const fs::path deep = root / "src/deep";
    write_file(deep / "old.ts", "x");
    write_file(deep / "sub/inner.ts", "x");
    for (const char* name : {"src/deep/old.ts", "src/deep/sub/inner.ts"})
      fs::last_write_time(root / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    age_folders(root);
    WatcherFactory factory = [&c, deep](const fs::path& r, std::function<void(const platform::WatchNotice&)> on_notice,
                                        platform::SkipFolder skip) {
      platform::InotifySource source = platform::system_inotify();
      source.add_watch = [&c, deep, real = source.add_watch](int fd, const std::string& path, std::uint32_t mask) {
        if (path == deep.string()) c.change(deep);
        return real(fd, path, mask);
      };
      return platform::RecursiveWatcher::start(r, std::move(on_notice), std::move(skip), std::move(source));
    };
    Recorder rec;
    WatchState state(factory);
    ASSERT_TRUE(state.watch(root.string(), rec.sink()));
    await_walk(state);
    // A rescan of the walk is sent before anything written after it.
    write_file(root / "after.ts", "x");
    ASSERT_TRUE(rec.wait([&] { return rec.rescans > 0 || !rec.updates.empty(); }));
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.rescans, c.rescan ? 1 : 0);
  }
}

// The state goes only once its batch thread has handed over what it gathered:
// nothing reaches the indexer or the window after that.
TEST(Watch, TheStateGoesOnlyAfterItsBatchIsHandedOver) {
  test::TempDir dir;
  fs::create_directories(dir / "project");
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool in_sink = false;
    bool released = false;
    std::vector<std::vector<fs::path>> updates;
  };
  auto held = std::make_shared<Held>();
  WatchSink sink;
  // The window's event holds the batch thread until the test lets it go.
  sink.emit_changed = [held] {
    std::unique_lock lock(held->mu);
    held->in_sink = true;
    held->cv.notify_all();
    held->cv.wait(lock, [&] { return held->released; });
  };
  sink.index_enabled = [] { return true; };
  sink.update = [held](std::vector<fs::path> paths) {
    std::lock_guard lock(held->mu);
    held->updates.push_back(std::move(paths));
  };
  auto state = std::make_unique<WatchState>();
  ASSERT_TRUE(state->watch((dir / "project").string(), std::move(sink)));
  await_walk(*state);
  write_file(dir / "project/a.ts", "x");
  {
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, 20s, [&] { return held->in_sink; }));
  }
  std::atomic<bool> gone = false;
  std::thread dropper([&] {
    state.reset();
    gone = true;
  });
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_FALSE(gone) << "the state went while its thread was still in the sink";
  {
    std::lock_guard lock(held->mu);
    held->released = true;
  }
  held->cv.notify_all();
  dropper.join();
  std::lock_guard lock(held->mu);
  EXPECT_EQ(held->updates, std::vector<std::vector<fs::path>>{{dir / "project/a.ts"}});
  EXPECT_EQ(held.use_count(), 1) << "the batch thread still holds the sink";
}

// Lost events end in a full rescan, not in silence.
TEST(Watch, OverflowAndWatchLimitEndInARescan) {
  struct Case {
    const char* what;
    bool overflow;
    bool limit;
  } cases[] = {{"queue overflow", true, false}, {"watch limit", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    fs::create_directories(dir / "project/deep/er");
    auto overflowed = std::make_shared<std::atomic<bool>>(false);
    WatcherFactory factory = [&c, overflowed](const fs::path& root,
                                              std::function<void(const platform::WatchNotice&)> on_notice,
                                              platform::SkipFolder skip) {
      platform::InotifySource source = platform::system_inotify();
      auto real_add = source.add_watch;
      auto real_read = source.read;
      if (c.limit)
        source.add_watch = [real_add](int fd, const std::string& path, std::uint32_t mask) {
          if (path.ends_with("er")) {
            errno = ENOSPC;
            return -1;
          }
          return real_add(fd, path, mask);
        };
      if (c.overflow)
        source.read = [real_read, overflowed](int fd, void* buf, std::size_t n) -> ssize_t {
          if (overflowed->exchange(true)) return real_read(fd, buf, n);
          (void)real_read(fd, buf, n);
          inotify_event ev{};
          ev.wd = -1;
          ev.mask = IN_Q_OVERFLOW;
          std::memcpy(buf, &ev, sizeof ev);
          return static_cast<ssize_t>(sizeof ev);
        };
      return platform::RecursiveWatcher::start(root, std::move(on_notice), std::move(skip), std::move(source));
    };
    Recorder rec;
    WatchState state(factory);
    ASSERT_TRUE(state.watch((dir / "project").string(), rec.sink()));
    write_file(dir / "project/a.txt", "x");
    ASSERT_TRUE(rec.wait([&] { return rec.rescans == 1 && rec.events >= 1; }));
  }
}

// An edit reaches the index through the watcher and the indexer thread.
TEST(Watch, AnEditBecomesSearchable) {
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path root = dir / "project";
  write_file(root / "src/a.ts", "export const first = 1;\n");
  age_folders(root);
  auto indexer = index::start_indexer();
  ASSERT_TRUE(indexer);
  index::IndexState& index_state = **indexer;
  const std::string project = root.string();
  index::submit_job(index_state, index::ScanJob{project, true});
  const auto scanned_by = std::chrono::steady_clock::now() + 30s;
  while (index_state.table().get(project).files == 0 && std::chrono::steady_clock::now() < scanned_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(index_state.table().get(project).files, 1u);

  WatchState state;
  WatchSink sink;
  sink.index_enabled = [] { return true; };
  sink.update = [&](std::vector<fs::path> paths) {
    index::submit_job(index_state, index::UpdateJob{project, std::move(paths)});
  };
  ASSERT_TRUE(state.watch(project, sink));
  await_walk(state);
  const auto saved = std::chrono::steady_clock::now();
  write_file(root / "src/a.ts", "export const first = 1;\n// watched-edit-marker\n");

  bool found = false;
  while (!found && std::chrono::steady_clock::now() < saved + 30s) {
    std::this_thread::sleep_for(20ms);
    auto conn = index::open_index_readonly(index::db_path(project));
    if (!conn) continue;
    auto hits = index::server::search_text_query(conn->db, "watched-edit-marker", 5);
    found = hits && !hits->empty();
  }
  ASSERT_TRUE(found);
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - saved);
  std::printf("edit searchable after %lld ms\n", static_cast<long long>(delay.count()));
}

}  // namespace
}  // namespace kovra::watch

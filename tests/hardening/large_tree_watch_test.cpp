// A project of 60 000 folders watched through the bridge: the window's other
// commands are answered at once while the watcher adds the tree on its own
// thread, also when a second watch replaces the first in mid-walk, and a
// change deep in the tree still reaches the front end and the indexer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/channel.hpp"
#include "core/json.hpp"
#include "index/indexer.hpp"
#include "lib/bridge_router.hpp"
#include "lib/index_commands.hpp"
#include "shell/bridge_window.hpp"
#include "shell/fake_desktop.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"
#include "watch/watch.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTop = 300;
constexpr int kBelow = 200;  // 300 × 200 = 60 000 folders under the project

std::optional<platform::bridge::AssetResponse> no_assets(std::string_view) {
  return std::nullopt;
}

// In memory where the machine has it: 60 000 folders on a busy disk take
// tens of seconds to remove.
test::TempDir tree_dir() {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec) || ::access("/dev/shm", W_OK) != 0) return test::TempDir();
  test::ScopedEnv tmp("TMPDIR", "/dev/shm");
  return test::TempDir();
}

void make_tree(const fs::path& root) {
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  for (int i = 0; i < kTop; ++i) {
    const fs::path top = root / std::to_string(i);
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    for (int j = 0; j < kBelow; ++j) ASSERT_EQ(::mkdir((top / std::to_string(j)).c_str(), 0755), 0);
  }
  // Made well ahead of the watch: no folder changes during its walk.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(root, old);
  for (int i = 0; i < kTop; ++i) {
    const fs::path top = root / std::to_string(i);
    for (int j = 0; j < kBelow; ++j) fs::last_write_time(top / std::to_string(j), old);
    fs::last_write_time(top, old);
  }
}

class LargeTreeWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree(project_);
    app::Config config;
    app::ProjectEntry entry;
    entry.path = project_.string();
    config.projects.push_back(entry);
    config.settings.indexEnabled = true;
    app_.manage(std::make_unique<app::AppState>(config));
    app_.manage(std::make_unique<index::IndexState>(std::move(jobs_.first), std::make_shared<index::StatusTable>()));
    watches_ = &app_.manage(std::make_unique<watch::WatchState>());
    app::register_index_commands(table_);
    loop_.attach(app_);
    app_.set_desktop(&desktop_);
    ASSERT_NO_FATAL_FAILURE(test::open_main_window(app_, no_assets, table_, link_, window_));
  }
  void TearDown() override {
    if (link_.server) link_.server->stop();
  }

  // The next message that is the answer to `id`; events on the way are counted.
  std::string answer(int id) {
    for (;;) {
      auto message = window_->read();
      if (!message) return "no answer";
      if (message->starts_with(fmt::format(R"({{"id":{},)", id))) return *message;
      if (message->starts_with(R"({"event":"fs-changed")")) ++changes_seen_;
    }
  }

  // fs_watch and, right behind it, a synchronous status read: both answered;
  // how long the status read waited.
  std::chrono::milliseconds watch_and_ask(int id) {
    const std::string project = json::Json(project_.string()).dump();
    EXPECT_TRUE(window_->send(fmt::format(R"({{"id":{},"cmd":"fs_watch","args":{{"projectPath":{}}}}})", id, project)));
    const auto asked = Clock::now();
    EXPECT_TRUE(
        window_->send(fmt::format(R"({{"id":{},"cmd":"index_status","args":{{"projectPath":{}}}}})", id + 1, project)));
    EXPECT_EQ(answer(id), fmt::format(R"({{"id":{},"ok":true,"value":null}})", id));
    EXPECT_NE(answer(id + 1).find(R"("ok":true)"), std::string::npos);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  }

  test::TempDir dir_ = tree_dir();
  fs::path project_ = dir_ / "project";
  std::pair<core::Sender<index::IndexJob>, core::Receiver<index::IndexJob>> jobs_ =
      core::make_channel<index::IndexJob>(0);
  app::App app_;
  app::CommandTable table_;
  test::FakeDesktop desktop_;
  test::MainLoop loop_;
  app::BridgeLink link_;
  watch::WatchState* watches_ = nullptr;
  std::unique_ptr<test::WsClient> window_;
  int changes_seen_ = 0;
};

TEST_F(LargeTreeWatch, CommandsAreAnsweredWhileTheTreeIsAdded) {
  const auto first = watch_and_ask(1);
  // A second watch drops the first one in the middle of its walk.
  const auto started = Clock::now();
  const auto second = watch_and_ask(3);

  auto walked = watches_->walked();
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->wait_for(120s), std::future_status::ready);
  // Had the walk held the event loop, the status reads would have waited
  // about as long as the walk took; on a loaded machine both grow.
  const auto walk = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  for (const auto waited : {first, second})
    EXPECT_LT(waited * 2, walk) << "the status read waited " << waited.count() << " ms behind fs_watch; the walk took "
                                << walk.count() << " ms";

  // A change in the last folder of the walk is not lost: an update naming it,
  // or a full rescan where the kernel's watch limit was reached first.
  const fs::path deep = project_ / std::to_string(kTop - 1) / std::to_string(kBelow - 1) / "deep.ts";
  std::ofstream(deep) << "export const deep = 1;\n";
  bool reported = false;
  for (const auto until = Clock::now() + 20s; !reported && Clock::now() < until;) {
    auto [wait, job] = jobs_.second.recv_until(until);
    if (wait != core::Receiver<index::IndexJob>::Wait::kItem) break;
    if (const auto* update = std::get_if<index::UpdateJob>(&*job))
      reported = std::find(update->paths.begin(), update->paths.end(), deep) != update->paths.end();
    else
      reported = std::holds_alternative<index::ScanJob>(*job);
  }
  EXPECT_TRUE(reported);
  // The front end heard of it too: the event went out before the job.
  for (int id = 5; changes_seen_ == 0 && id < 50; ++id) {
    ASSERT_TRUE(window_->send(fmt::format(R"({{"id":{},"cmd":"mcp_pool_stats","args":{{}}}})", id)));
    (void)answer(id);
    if (changes_seen_ == 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(changes_seen_, 0);
}

}  // namespace
}  // namespace kovra

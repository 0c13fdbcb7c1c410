// The folder of design-pick screenshots is the user's own: a link planted
// where it goes (by another user of a shared temporary folder) is followed by
// neither the screenshot's write nor the clean-up of old screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "preview/design_picks.hpp"
#include "preview/page_session.hpp"
#include "support/temp_dir.hpp"

namespace kovra::preview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A page whose every element screenshot is the same small PNG.
class StillPage final : public PageSession {
 public:
  bool attach(const PreviewState&, app::App&) const override { return true; }
  std::optional<Result<PageShot>> screenshot(const PreviewState&, app::App&, const json::Json&) const override {
    const std::string png = "\x89PNG\r\n\x1a\n a picture";
    return Result<PageShot>(PageShot{png, base64::encode(png)});
  }
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(DesignFolder, APlantedLinkAtTheScreenshotFolderIsFollowedByNothing) {
  test::TempDir tmp;
  const fs::path run = tmp / "run";
  fs::create_directories(run / "kovra");
  fs::permissions(run, fs::perms::owner_all);
  fs::permissions(run / "kovra", fs::perms::owner_all);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  test::ScopedEnv temp("TMPDIR", run.string());

  // Another folder, with a screenshot-named file more than a week old.
  const fs::path victim = tmp / "victim";
  fs::create_directories(victim);
  test::write_file(victim / "pick-old.png", "keep me");
  fs::last_write_time(victim / "pick-old.png", fs::file_time_type::clock::now() - std::chrono::hours(24 * 9));
  const auto before = names_in(victim);
  // Planted where the screenshots go, in the temporary folder and in the private one.
  fs::create_directory_symlink(victim, run / "kovra-design");
  fs::create_directory_symlink(victim, run / "kovra" / "kovra-design");

  std::mutex mu;
  std::condition_variable cv;
  std::optional<json::Json> picked;
  app::App app;
  app.set_event_sink([&](std::string message) -> Status {
    auto m = json::Json::parse(message);
    if (m["event"] != "design-picked") return {};
    std::lock_guard lock(mu);
    picked = m["payload"];
    cv.notify_all();
    return {};
  });
  PreviewState state;
  state.session = std::make_shared<StillPage>();
  state.shared->target = PreviewTarget{"tab-1", "t", "/p"};
  auto pick = parse_picked_element(R"(["p1","u","s","div","t","h","st",[0,0,1,1],1])");
  ASSERT_TRUE(pick) << pick.error();
  spawn_design_capture(state, app, std::move(*pick));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return picked.has_value(); }));
  }

  EXPECT_EQ(names_in(victim), before) << "nothing written or removed there";
  EXPECT_EQ(test::read_file(victim / "pick-old.png"), "keep me");
  EXPECT_TRUE(fs::is_symlink(run / "kovra" / "kovra-design"));
  EXPECT_EQ((*picked)["screenshotPath"], "");
  EXPECT_EQ((*picked)["screenshot"], "");
  EXPECT_NE((*picked)["screenshotError"], "") << "the pick still arrives, saying why it has no screenshot";
}

}  // namespace
}  // namespace kovra::preview

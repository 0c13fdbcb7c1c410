// A task record edited by hand to name files outside the image folders: the
// studio's picture reads, its thumbnail cache and the coding tool's result
// through `kovra --mcp-image` serve none of those bytes, and still serve the
// task's own picture.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/base64.hpp"
#include "core/png.hpp"
#include "imagen/service.hpp"
#include "imagen/tasks.hpp"
#include "imagen_studio/task_commands.hpp"
#include "platform/run.hpp"
#include "studio/studio_env.hpp"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;

// Compared whole, so a failure for another reason, such as an unknown task or a missing file, does
// not pass as this refusal.
constexpr std::string_view kOutside = "拒绝访问：目标路径不在文生图素材目录内";

class PicturePaths : public StudioFixture {
 protected:
  void SetUp() override {
    fs::create_directories(imagen::images_dir());
    // 6 by 4 pixels at four bytes each, 96 bytes in all.
    std::vector<uint8_t> pixels(6 * 4 * 4, 120);
    ASSERT_TRUE(core::write_png_rgba(imagen::images_dir() / "own.png", 6, 4, pixels));
    own = read_file(imagen::images_dir() / "own.png");
    // Saved before the secrets are read, so that the configuration file exists by then.
    ASSERT_TRUE(app::save_config(app::Config{}));
    secrets = {read_file("/etc/passwd"), read_file(config_file())};
    // An empty secret would be found in every text, and leaks() would then always return true.
    ASSERT_FALSE(secrets[0].empty());

    imagen::ImagenTask task;
    task.id = "edited";
    task.status = "succeeded";
    task.source = "gui";
    // The order fixes the indexes the tests use: 0 to 2 are outside, 3 is the task's own. The
    // third path begins with the image folder and climbs out through "..", so comparing the
    // unresolved text of the prefix would let it in.
    for (const fs::path& named : {fs::path("/etc/passwd"), config_file(), imagen::images_dir() / ".." / ".." / "config.json",
                                  imagen::images_dir() / "own.png"})
      task.images.push_back({.path = named.string(), .mime = "image/png"});
    write_file(imagen::tasks_file(), imagen::write_tasks_file_text({task}));
    app.manage(imagen::make_state());
  }

  // Whether `text` carries any outside file's bytes, as they are or in Base64.
  bool leaks(const std::string& text) const {
    // Each secret is looked for as one whole string, so the copy kept here must match the file as
    // it is on disk at that time.
    for (const std::string& secret : secrets)
      if (text.find(secret) != std::string::npos || text.find(base64::encode(secret)) != std::string::npos) return true;
    return false;
  }

  std::string own;
  // First /etc/passwd, then the configuration file; a test that saves the configuration again must
  // refresh the second.
  std::vector<std::string> secrets;
};

TEST_F(PicturePaths, StudioReadsAndThumbnailsServeOnlyTheImageFolders) {
  for (int index = 0; index < 3; ++index) {
    EXPECT_EQ(error("imagen_read_image", {{"taskId", "edited"}, {"index", index}}), kOutside) << index;
    EXPECT_EQ(error("imagen_thumbnail", {{"taskId", "edited"}, {"index", index}}), kOutside) << index;
  }
  json::Json read = ok("imagen_read_image", {{"taskId", "edited"}, {"index", 3}});
  EXPECT_EQ(read["path"], (imagen::images_dir() / "own.png").string());
  // The prefix leaves the image format open.
  EXPECT_TRUE(ok("imagen_thumbnail", {{"taskId", "edited"}, {"index", 3}}).get<std::string>().starts_with("data:image/"));

  EXPECT_FALSE(leaks(everything_sent()));
  // The iterator throws if the folder is missing, so this runs after the thumbnail call that
  // succeeded.
  for (const auto& entry : fs::recursive_directory_iterator(imagen::thumbs_dir()))
    EXPECT_FALSE(leaks(read_file(entry.path()))) << entry.path();
}

TEST_F(PicturePaths, ATaskIdNamingAnotherFolderCachesNoThumbnailThere) {
  imagen::ImagenTask task;
  // Joined to the cache folder as it stands, this id would put the thumbnail two levels above it.
  task.id = "../../escaped";
  task.status = "succeeded";
  task.source = "gui";
  task.images.push_back({.path = (imagen::images_dir() / "own.png").string(), .mime = "image/png"});
  // Replaces the file from SetUp, so this task is the only one on record.
  write_file(imagen::tasks_file(), imagen::write_tasks_file_text({task}));
  app.manage(imagen::make_state());

  EXPECT_TRUE(ok("imagen_thumbnail", {{"taskId", task.id}, {"index", 0}}).get<std::string>().starts_with("data:image/"));
  // Both extensions are tried because the thumbnail may be in either format.
  for (const char* ext : {"png", "jpg"})
    EXPECT_FALSE(fs::exists(imagen::thumbs_dir() / fmt::format("../../escaped-0.{}", ext))) << ext;
}

TEST_F(PicturePaths, TheCodingToolsResultAttachesOnlyTheTasksOwnPicture) {
  // Port 0 lets the system choose a free one; the real number is read back below.
  auto service = imagen::serve_tasks(app, 0, "paths-token");
  ASSERT_TRUE(service) << service.error();
  // The child is a separate process: it learns the port and token from the configuration file, so
  // they are saved before it starts.
  app::Config config = app::load_config();
  config.settings.imagen.port = (*service)->port();
  config.settings.imagen.token = "paths-token";
  ASSERT_TRUE(app::save_config(config));
  // The save changed the file, which now holds the port and token; the copy from SetUp would no
  // longer match it.
  secrets[1] = read_file(config_file());

  const json::Json call = {{"jsonrpc", "2.0"},
                           {"id", 2},
                           {"method", "tools/call"},
                           {"params", {{"name", "get_image_result"}, {"arguments", {{"taskId", "edited"}}}}}};
  platform::RunOptions o;
  o.program = KOVRA_EXE;
  o.args = {"--mcp-image"};
  // Points the child at the fixture's folders, where the configuration and the task record were
  // written.
  o.env_set = {{"HOME", home_dir.string()}, {"XDG_CONFIG_HOME", (root / "cfg").string()}};
  o.stdin_data = json::dump_compact(call) + "\n";
  o.time_limit = 60s;
  auto r = platform::run(o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->stderr;
  EXPECT_FALSE(leaks(r->stdout));

  // Each message takes one line, so the answer ends at the first newline.
  const json::Json answer = json::Json::parse(r->stdout.substr(0, r->stdout.find('\n')));
  const json::Json& content = answer["result"]["content"];
  // One leading item, then one for each of the four pictures: picture index n is at content[n +
  // 1], which puts the refused ones at 1 to 3 and the task's own at 4.
  ASSERT_EQ(content.size(), 5u) << r->stdout.substr(0, 2000);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(content[i]["type"], "text") << i;
    EXPECT_TRUE(content[i].value("text", "").starts_with("（图片读取失败：")) << content[i].dump().substr(0, 200);
  }
  EXPECT_EQ(content[4]["type"], "image");
  // Data that does not decode becomes an empty string, which differs from the picture's bytes and
  // fails here.
  EXPECT_EQ(base64::decode(content[4]["data"].get<std::string>()).value_or(""), own);
}

}  // namespace
}  // namespace kovra::test

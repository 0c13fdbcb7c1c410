// Reference pictures and previews through the dispatcher: references from a
// file, bytes and a link; the material-path check; task pictures and their
// thumbnail cache.
#include "imagen_studio/pictures.hpp"

#include <fstream>
#include <regex>

#include "core/base64.hpp"
#include "core/png.hpp"
#include "core/text.hpp"
#include "imagen/preview_image.hpp"
#include "imagen/tasks.hpp"
#include "imagen_studio/task_commands.hpp"
#include "studio/studio_env.hpp"

namespace kovra::test {
namespace {

using json::Json;

// Refusal shared by imagen_read_ref_image and imagen_ref_thumbnail. It is compared in full, so
// rewording it in either command fails the path test below.
constexpr std::string_view kOutside = "拒绝访问：目标路径不在文生图素材目录内";

// Every byte is 200, the alpha byte included, so the picture is partly transparent. The thumbnail
// test relies on that to get a PNG rather than a JPEG. The written bytes are returned so that a
// caller can compare them with a stored copy.
std::string png_file(const fs::path& file, uint32_t w = 8, uint32_t h = 6) {
  fs::create_directories(file.parent_path());
  std::vector<uint8_t> pixels(size_t{w} * h * 4, 200);
  EXPECT_TRUE(core::write_png_rgba(file, w, h, pixels));
  return read_file(file);
}
// Returns void because ASSERT_TRUE needs a plain return. A failed encoding therefore leaves this
// helper but not the test that called it.
void jpeg_file(const fs::path& file, uint8_t shade) {
  imagen::PixelImage image{.width = 10, .height = 7, .channels = 3};
  image.narrow.assign(10 * 7 * 3, shade);
  auto bytes = imagen::encode_jpeg(image, 90);
  ASSERT_TRUE(bytes) << bytes.error();
  write_file(file, *bytes);
}
// Gives the payload of a data URL. Without a comma, npos + 1 wraps to 0 and the whole text comes
// back, so a comparison fails instead of throwing.
std::string after_comma(const std::string& url) {
  return url.substr(url.find(',') + 1);
}

class Pictures : public StudioFixture {
 protected:
  // The commands find this same state through the app, so tasks put in by hand through store are
  // visible to them at once.
  Pictures() { store = &app.manage(imagen::make_state()); }

  // Puts a finished task straight into memory, with no save and no event. Each picture is recorded
  // as image/png whatever its file holds, so a JPEG seeded here shows whether an answer trusts the
  // record or the file.
  void seed(std::string id, std::vector<fs::path> files) {
    imagen::ImagenTask task;
    task.id = std::move(id);
    task.status = "succeeded";
    for (const auto& f : files) task.images.push_back({.path = f.string(), .mime = "image/png"});
    std::lock_guard lock(store->task_mu);
    store->tasks.push_back(std::move(task));
  }
  std::string answer_text(std::string name, const Json& args) { return ok(std::move(name), args).get<std::string>(); }

  imagen::ImagenState* store = nullptr;
};

TEST_F(Pictures, LinkReferencesAreDescribedWithoutDownloading) {
  const std::string sixty(60, 'a');
  // Checks that the name limit of 48 counts characters, not bytes: 30 x, one 图 and 17 y make 48.
  // Counting bytes, with 图 taking three, would leave only 15 y.
  const std::string wide = std::string(30, 'x') + std::string("图").append(29, 'y') + "图.png";
  struct Case {
    std::string url, name;
  };
  // The first link has a slash inside its query, so the query must go before the last path segment
  // is taken, or the name would be "y". The second ends in a slash, which leaves no segment and
  // brings in the fallback name.
  for (const Case& c :
       {Case{"  https://h.test/a/b.png?sig=1&x=/y  ", "b.png"}, Case{"http://h.test/dir/", "remote-image.png"},
        Case{"https://h.test/" + sixty, std::string(48, 'a')},
        Case{"https://h.test/" + wide, std::string(30, 'x') + "图" + std::string(17, 'y')}}) {
    Json ref = ok("imagen_add_ref_url", {{"url", c.url}});
    EXPECT_EQ(ref["name"], c.name) << c.url;
    EXPECT_EQ(ref["url"], std::string(core::trim_unicode_space(c.url)));
    EXPECT_TRUE(std::regex_match(ref["id"].get<std::string>(), std::regex("url_[0-9a-f]{10}"))) << ref["id"];
    // An empty path and zero sizes mark a reference that exists only as a link.
    EXPECT_EQ(ref["path"], "");
    EXPECT_EQ(ref["mime"], "image/png");
    EXPECT_EQ(ref["width"], 0);
    EXPECT_EQ(ref["height"], 0);
  }
  for (std::string bad : {"HTTPS://h.test/a.png", "ftp://h.test/a.png", "h.test/a.png", ""})
    EXPECT_EQ(error("imagen_add_ref_url", {{"url", bad}}), "仅支持 http:// 或 https:// 图片链接") << bad;
  // Not even the folder is made, which shows that neither accepted nor refused links write to
  // disk.
  EXPECT_FALSE(fs::exists(imagen::refs_dir()));
}

TEST_F(Pictures, FileAndByteReferencesAreStoredInRefs) {
  const std::string png = png_file(root / "pick.png");
  // The blanks around the path are not part of it and must be trimmed before the file is opened.
  Json from_file = ok("imagen_add_ref_file", {{"path", "  " + (root / "pick.png").string() + " "}});
  EXPECT_EQ(from_file["name"], "pick.png");
  EXPECT_EQ(from_file["width"], 8);
  const fs::path stored = from_file["path"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), imagen::refs_dir());
  EXPECT_EQ(read_file(stored), png);

  Json whole = ok("imagen_add_ref_bytes", {{"name", "a.png"}, {"base64", base64::encode(png)}});
  // Everything up to the comma is dropped, and the blank and line break around the payload must
  // not spoil the decoding.
  Json data_url = ok("imagen_add_ref_bytes",
                     {{"name", "b.png"}, {"base64", "data:image/png;base64, " + base64::encode(png) + "\n"}});
  // Three different names lead to one path, so the place of a stored file does not depend on the
  // name given. The name is still answered as sent, as b.png shows.
  EXPECT_EQ(whole["path"], from_file["path"]) << "the same bytes are stored once";
  EXPECT_EQ(data_url["path"], from_file["path"]);
  EXPECT_EQ(data_url["name"], "b.png");

  // The character @ is outside the base64 alphabet. Only the start of the message is compared,
  // since the reason after it may vary.
  EXPECT_TRUE(
      error("imagen_add_ref_bytes", {{"name", "c"}, {"base64", "data:x;base64,@@@"}}).starts_with("图片解码失败: "));
  EXPECT_EQ(error("imagen_add_ref_bytes", {{"name", "c"}, {"base64", ""}}), "参考图内容为空");
  EXPECT_EQ(error("imagen_add_ref_file", {{"path", "   "}}), "文件路径不能为空");
  EXPECT_TRUE(error("imagen_add_ref_file", {{"path", (root / "missing.png").string()}}).starts_with("读取文件失败: "));
  EXPECT_TRUE(error("imagen_add_ref_file", {{"path", root.path().string()}}).starts_with("读取文件失败: "))
      << "a folder";
}

TEST_F(Pictures, OnlyPicturesInRefsAndImagesAreRead) {
  png_file(imagen::refs_dir() / "r.png");
  png_file(imagen::images_dir() / "g.png");
  png_file(imagen::thumbs_dir() / "t-0.png");
  // This folder's name begins with "refs", so a check that compares paths as plain text prefixes
  // would let it in. The check has to respect whole path components.
  png_file(imagen::imagen_dir() / "refs-evil" / "e.png");
  png_file(root / "outside.png");
  // The link itself lies in refs but its target does not. It is refused only if links are resolved
  // before the folder is compared.
  fs::create_symlink(root / "outside.png", imagen::refs_dir() / "link.png");
  // Answers carry the resolved path, so the expected one must be resolved too, in case the
  // temporary folder is itself reached through a link.
  const fs::path refs = fs::canonical(imagen::refs_dir());

  // The ".." leads out of refs and back in. Judged by where it ends, the path is allowed.
  Json detour = ok("imagen_read_ref_image", {{"path", (imagen::refs_dir() / ".." / "refs" / "r.png").string()}});
  EXPECT_EQ(detour["path"], (refs / "r.png").string());
  EXPECT_EQ(detour["mime"], "image/png");
  EXPECT_FALSE(detour["base64"].get<std::string>().empty());
  EXPECT_EQ(ok("imagen_read_ref_image", {{"path", (imagen::images_dir() / "g.png").string()}})["mime"], "image/png");
  EXPECT_TRUE(
      answer_text("imagen_ref_thumbnail", {{"path", (refs / "r.png").string()}}).starts_with("data:image/png;base64,"));

  for (const fs::path& refused :
       {imagen::thumbs_dir() / "t-0.png", imagen::imagen_dir() / "refs-evil" / "e.png", root / "outside.png",
        imagen::refs_dir() / "link.png", imagen::tasks_file().parent_path()}) {
    EXPECT_EQ(error("imagen_read_ref_image", {{"path", refused.string()}}), kOutside) << refused;
    EXPECT_EQ(error("imagen_ref_thumbnail", {{"path", refused.string()}}), kOutside) << refused;
  }
  // A path that leads to nothing is reported as missing, not as outside. An empty path falls under
  // this as well.
  for (std::string missing : {std::string(""), (imagen::refs_dir() / "gone.png").string()}) {
    EXPECT_TRUE(error("imagen_read_ref_image", {{"path", missing}}).starts_with("参考图不存在: ")) << missing;
    EXPECT_TRUE(error("imagen_ref_thumbnail", {{"path", missing}}).starts_with("参考图不存在: ")) << missing;
  }
}

TEST_F(Pictures, TaskPicturesAreReadAndTheirMissingOnesNamed) {
  const fs::path file = imagen::images_dir() / "one.jpg";
  jpeg_file(file, 90);
  seed("t1", {file});
  Json v = ok("imagen_read_image", {{"taskId", "t1"}, {"index", 0}});
  // Compares the first three keys in the order they are iterated, so a reordered answer fails too.
  EXPECT_EQ(
      json::dump_compact(Json::array({v.begin().key(), std::next(v.begin()).key(), std::next(v.begin(), 2).key()})),
      R"(["base64","mime","path"])");
  // The seeded record says image/png, so this type cannot have come from it.
  EXPECT_EQ(v["mime"], "image/jpeg");
  EXPECT_EQ(v["path"], file.string());
  for (std::string name : {"imagen_read_image", "imagen_thumbnail"}) {
    // With one picture, index 1 is the first past the end. The message repeats the index as sent,
    // counted from 0.
    EXPECT_EQ(error(name, {{"taskId", "t1"}, {"index", 1}}), "图片不存在: #1");
    EXPECT_EQ(error(name, {{"taskId", "T1"}, {"index", 0}}), "任务不存在: T1");
  }
  // The task still lists the picture while its file is gone, so the failure comes from reading and
  // not from the lookup.
  fs::remove(file);
  EXPECT_TRUE(error("imagen_read_image", {{"taskId", "t1"}, {"index", 0}}).starts_with("读取图片失败: "));
}

TEST_F(Pictures, ThumbnailsAreCachedUnderTheTypeTheyHold) {
  const fs::path opaque = imagen::images_dir() / "a.jpg";
  const fs::path clear = imagen::images_dir() / "b.png";
  jpeg_file(opaque, 40);
  png_file(clear, 1200, 800);
  seed("t2", {opaque, clear});

  const std::string first = answer_text("imagen_thumbnail", {{"taskId", "t2"}, {"index", 0}});
  ASSERT_TRUE(first.starts_with("data:image/jpeg;base64,")) << first.substr(0, 40);
  // A cached thumbnail is named by task id and picture index, with the extension of the type it
  // holds.
  const fs::path jpg = imagen::thumbs_dir() / "t2-0.jpg";
  EXPECT_EQ(base64::encode(read_file(jpg)), after_comma(first));

  // From the cache: the source changed or gone makes no difference.
  jpeg_file(opaque, 250);
  EXPECT_EQ(answer_text("imagen_thumbnail", {{"taskId", "t2"}, {"index", 0}}), first);
  fs::remove(opaque);
  EXPECT_EQ(answer_text("imagen_thumbnail", {{"taskId", "t2"}, {"index", 0}}), first);

  const std::string with_alpha = answer_text("imagen_thumbnail", {{"taskId", "t2"}, {"index", 1}});
  ASSERT_TRUE(with_alpha.starts_with("data:image/png;base64,")) << with_alpha.substr(0, 40);
  EXPECT_FALSE(fs::exists(imagen::thumbs_dir() / "t2-1.jpg"));
  const std::string cached = read_file(imagen::thumbs_dir() / "t2-1.png");
  EXPECT_EQ(base64::encode(cached), after_comma(with_alpha));
  auto decoded = imagen::decode_image(cached);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 512u);
  // The longer side shrinks from 1200 to 512, and the height follows: 800 * 512 / 1200 = 341.33,
  // which becomes 341.
  EXPECT_EQ(decoded->height, 341u);
  // A thumbnail written through a temporary file must not leave that file behind.
  for (const auto& entry : fs::directory_iterator(imagen::thumbs_dir()))
    EXPECT_TRUE(entry.path().extension() == ".jpg" || entry.path().extension() == ".png")
        << "left over: " << entry.path();

  // An empty cache file is made again rather than served empty.
  write_file(imagen::thumbs_dir() / "t2-1.png", std::string());
  EXPECT_EQ(answer_text("imagen_thumbnail", {{"taskId", "t2"}, {"index", 1}}), with_alpha);

  // Each deletion must find the cache file under its real extension: .png for the single picture
  // here, .jpg for the task below.
  ok("imagen_delete_image", {{"taskId", "t2"}, {"index", 1}});
  EXPECT_FALSE(fs::exists(imagen::thumbs_dir() / "t2-1.png"));
  ok("imagen_delete", {{"taskId", "t2"}});
  EXPECT_FALSE(fs::exists(jpg));
}

}  // namespace
}  // namespace kovra::test

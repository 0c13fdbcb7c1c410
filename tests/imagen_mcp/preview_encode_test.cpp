// Preview encoding of picture files: shrink to the bound, JPEG without alpha,
// PNG with it, undecodable files passed through with their sniffed type.
#include "imagen/preview_encode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"
#include "imagen/preview_image.hpp"
#include "imagen/preview_sniff.hpp"
#include "picture_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kovra::imagen {
namespace {

using namespace std::string_literals;
using test::at;
using test::pattern;
using test::solid;

class PreviewEncode : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto path = dir / name;
    kovra::test::write_file(path, bytes);
    return path;
  }
  // The preview decoded again.
  PixelImage preview_of(const std::filesystem::path& path, std::uint32_t bound, std::uint8_t quality,
                        const std::string& mime) {
    auto out = encode_preview(path, bound, quality);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    if (!out) return {};
    EXPECT_EQ(out->mime, mime);
    const auto bytes = base64::decode(out->base64);
    EXPECT_TRUE(bytes);
    auto image = decode_image(bytes.value_or(""));
    EXPECT_TRUE(image);
    return image.value_or(PixelImage{});
  }

  kovra::test::TempDir dir;
};

TEST_F(PreviewEncode, ShrinksToTheBoundKeepingTheAspectRatio) {
  const struct {
    const char* name;
    std::string bytes;
    std::uint32_t bound, w, h;
  } cases[] = {
      {"jpeg 4000x3000 @512", test::jpeg_of(solid(4000, 3000, {90, 120, 150})), 512, 512, 384},
      {"png 1000x10 @320", test::png_of(pattern(1000, 10, 3)), 320, 320, 3},
      {"png 10000x1 @320", test::png_of(pattern(10000, 1, 3)), 320, 320, 1},
      {"png 300x200 @320 (kept, re-encoded)", test::png_of(pattern(300, 200, 3)), 320, 300, 200},
      {"webp 640x480 @512", test::webp_lossless_of(pattern(640, 480, 3)), 512, 512, 384},
      {"bmp 2x1 @320", test::bmp_file(2, 1, 24, {"\1\2\3\4\5\6"}), 320, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PixelImage out = preview_of(file("in", c.bytes), c.bound, 80, "image/jpeg");
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
  }
  // The colour survives the shrink and the JPEG round.
  const PixelImage jpeg =
      preview_of(file("solid", test::jpeg_of(solid(4000, 3000, {90, 120, 150}))), 512, 90, "image/jpeg");
  EXPECT_NEAR(at(jpeg, 256, 192, 0), 90, 4);
  EXPECT_NEAR(at(jpeg, 256, 192, 2), 150, 4);
}

TEST_F(PreviewEncode, PicturesWithAlphaStayPngInTheirOwnLayout) {
  PixelImage transparent = solid(800, 400, {255, 0, 0, 64});
  const PixelImage rgba = preview_of(file("t.png", test::png_of(transparent)), 320, 80, "image/png");
  EXPECT_EQ(rgba.width, 320u);
  EXPECT_EQ(rgba.height, 160u);
  EXPECT_EQ(rgba.channels, 4);
  EXPECT_EQ(at(rgba, 100, 100, 3), 64);

  const PixelImage grey_alpha = preview_of(file("ga.png", test::png_of(pattern(50, 40, 2, 16))), 320, 80, "image/png");
  EXPECT_EQ(grey_alpha.channels, 2);
  EXPECT_EQ(grey_alpha.depth, 16);
  EXPECT_EQ(grey_alpha.width, 50u);
}

TEST_F(PreviewEncode, UndecodableFilesPassThroughWithTheSniffedType) {
  const std::string gif = "GIF89a\x01\0\x01\0\0\0\0;"s;
  const std::string damaged_png = test::png_of(pattern(20, 20, 3)).substr(0, 40);
  const std::string huge_header = test::png_claiming(30000, 30000);
  const struct {
    const char* name;
    std::string bytes;
    const char* mime;
  } cases[] = {
      {"gif", gif, "image/gif"},
      {"damaged png", damaged_png, "image/png"},
      {"30000x30000 png header", huge_header, "image/png"},
      {"damaged jpeg", "\xFF\xD8\xFF\xE0junk", "image/jpeg"},
      {"text", "hello", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = encode_preview(file("x", c.bytes), 320, 80);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->mime, c.mime);
    EXPECT_EQ(out->base64, base64::encode(c.bytes));
  }
}

TEST_F(PreviewEncode, UnreadableFilesFail) {
  auto missing = encode_preview(dir / "nothing.png", 320, 80);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取图片失败: No such file or directory (os error 2)");
  auto folder = encode_preview(dir.path(), 320, 80);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("读取图片失败: ")) << folder.error();
}

TEST(SniffImageMime, ByTheFirstBytes) {
  const struct {
    std::string bytes;
    const char* mime;
  } cases[] = {
      {"\x89PNG\r\n\x1a\nrest"s, "image/png"},
      {"\xFF\xD8\xFF\xDB", "image/jpeg"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"GIF87a", "image/gif"},
      {"RIFF\0\0\0\0WAVE"s, "image/png"},
      {"BM", "image/png"},
      {"\xFF\xD8", "image/png"},
      {"", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_mime(c.bytes), c.mime) << c.bytes;
}

}  // namespace
}  // namespace kovra::imagen

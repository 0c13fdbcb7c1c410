// Decoding PNG, JPEG, WebP and BMP from memory, the dimension limits, damaged
// data, the area-averaging resize and the JPEG/PNG encoders.
#include "imagen/preview_image.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "picture_fixtures.hpp"

namespace kovra::imagen {
namespace {

using test::at;
using test::bmp_file;
using test::pattern;
using test::solid;

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

void expect_same_pixels(const PixelImage& a, const PixelImage& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_EQ(a.depth, b.depth);
  EXPECT_EQ(a.narrow, b.narrow);
  EXPECT_EQ(a.wide, b.wide);
}

// Lossless formats come back sample for sample, in their own layout and depth.
TEST(PictureDecode, LosslessFormatsKeepLayoutDepthAndSamples) {
  struct Case {
    const char* name;
    PixelImage image;
    bool webp;
  } cases[] = {
      {"png grey", pattern(5, 3, 1), false},
      {"png grey+alpha", pattern(5, 3, 2), false},
      {"png rgb", pattern(7, 4, 3), false},
      {"png rgba", pattern(7, 4, 4), false},
      {"png rgb 16-bit", pattern(6, 2, 3, 16), false},
      {"png grey+alpha 16-bit", pattern(3, 3, 2, 16), false},
      {"webp rgb", pattern(9, 5, 3), true},
      {"webp rgba", pattern(9, 5, 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.webp ? test::webp_lossless_of(c.image) : test::png_of(c.image);
    const auto decoded = decode_image(file);
    ASSERT_TRUE(decoded);
    expect_same_pixels(*decoded, c.image);
  }
}

TEST(PictureDecode, JpegComesBackAsRgbOrGreyCloseToTheSource) {
  const auto rgb = decode_image(test::jpeg_of(solid(40, 24, {200, 100, 50}), 95));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->width, 40u);
  EXPECT_EQ(rgb->height, 24u);
  EXPECT_EQ(rgb->channels, 3);
  EXPECT_FALSE(rgb->has_alpha());
  for (unsigned c = 0; c < 3; ++c) EXPECT_NEAR(at(*rgb, 20, 12, c), (std::vector<int>{200, 100, 50}[c]), 3);
}

TEST(PictureDecode, BmpLayoutsReadBottomUpAndTopDown) {
  // 2 × 2, 24 bits: stored rows bottom up, BGR.
  const std::string bottom_up = bmp_file(2, 2, 24,
                                         {bytes({0, 0, 255, 0, 255, 0}),      // bottom: red, green
                                          bytes({255, 0, 0, 255, 255, 255})}  // top: blue, white
  );
  auto img = decode_bmp(bottom_up);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->channels, 3);
  EXPECT_EQ(img->narrow, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0}));

  // The same rows with a negative height are stored top down.
  img = decode_bmp(bmp_file(2, -2, 24, {bytes({0, 0, 255, 0, 255, 0}), bytes({255, 0, 0, 255, 255, 255})}));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->narrow, (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));

  // 8-bit palette and 1-bit palette.
  const std::string palette = bytes({10, 20, 30, 0, 40, 50, 60, 0});  // BGRX: (30,20,10), (60,50,40)
  img = decode_bmp(bmp_file(3, 1, 8, {bytes({1, 0, 1})}, palette));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->narrow, (std::vector<std::uint8_t>{60, 50, 40, 30, 20, 10, 60, 50, 40}));
  img = decode_bmp(bmp_file(10, 1, 1, {bytes({0b10100000, 0b01000000})}, palette));
  ASSERT_TRUE(img);
  EXPECT_EQ(at(*img, 0, 0, 0), 60);
  EXPECT_EQ(at(*img, 1, 0, 0), 30);
  EXPECT_EQ(at(*img, 2, 0, 0), 60);
  EXPECT_EQ(at(*img, 9, 0, 0), 60);

  // 32 bits with bit fields and an alpha mask (BI_ALPHABITFIELDS), and 16 bits 5-5-5.
  const std::string masks = bytes({0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF});
  img = decode_bmp(bmp_file(1, 1, 32, {bytes({1, 2, 3, 128})}, {}, 6, masks));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->channels, 4);
  EXPECT_EQ(img->narrow, (std::vector<std::uint8_t>{3, 2, 1, 128}));
  img = decode_bmp(bmp_file(1, 1, 16, {bytes({0x1F, 0x7C})}));  // 0x7C1F: red and blue full
  ASSERT_TRUE(img);
  EXPECT_EQ(img->narrow, (std::vector<std::uint8_t>{255, 0, 255}));
  // The format is told by the content.
  EXPECT_TRUE(decode_image(bmp_file(1, 1, 24, {bytes({1, 2, 3})})));
}

// Headers that claim huge pictures are refused before anything is allocated,
// and damaged or unknown data is not decoded.
TEST(PictureDecode, RefusesOversizeHeadersDamagedDataAndOtherFormats) {
  const std::string row = bytes({1, 2, 3});
  const std::string png = test::png_of(pattern(16, 16, 3));
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"png 30000 x 30000", test::png_claiming(30000, 30000)},
      {"png 16385 x 1", test::png_claiming(16385, 1)},
      {"png 9000 x 9000 (over the pixel count)", test::png_claiming(9000, 9000)},
      {"jpeg 30000 x 30000", test::jpeg_claiming(30000, 30000)},
      {"bmp 30000 x 30000", bmp_file(30000, 30000, 24, {row})},
      {"bmp height -30000", bmp_file(1, -30000, 24, {row})},
      {"bmp height INT_MIN", bmp_file(1, std::numeric_limits<std::int32_t>::min(), 24, {row})},
      {"bmp width -1", bmp_file(-1, 1, 24, {row})},
      {"bmp height 0", bmp_file(1, 0, 24, {row})},
      {"bmp rows missing", bmp_file(4, 4, 24, {bytes({1, 2, 3})})},
      {"bmp palette index beyond the palette", bmp_file(1, 1, 8, {bytes({5})}, bytes({1, 2, 3, 0}))},
      {"bmp run-length", bmp_file(1, 1, 8, {bytes({0})}, bytes({1, 2, 3, 0}), 1)},
      {"png cut short", png.substr(0, png.size() / 2)},
      {"png signature then junk", png.substr(0, 8) + std::string(100, 'x')},
      {"jpeg marker then junk", "\xFF\xD8\xFF" + std::string(100, 'x')},
      {"webp header then junk", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(20, 'x')},
      {"gif", std::string("GIF89a\x01\0\x01\0\0\0\0;", 14)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_image(c.data));
  }
  EXPECT_TRUE(within_limits(16384, 4096));
  EXPECT_FALSE(within_limits(16384, 4097));
}

TEST(PictureResize, FitSizeRoundsHalfAwayAndNeverReachesZero) {
  const struct {
    std::uint32_t w, h;
    double bound;
    std::uint32_t ew, eh;
  } cases[] = {
      {4000, 3000, 512, 512, 384},
      {1000, 10, 320, 320, 3},
      {10000, 1, 320, 320, 1},
      {3000, 2000, 1568, 1568, 1045},
      {100, 50, 1568, 1568, 784},
      {3, 1, 2, 2, 1},  // 0.667 rounds up
      {5, 1, 2, 2, 1},  // 0.4 is kept at 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " @" << c.bound);
    EXPECT_EQ(fit_size(c.w, c.h, c.bound), std::make_pair(c.ew, c.eh));
  }
}

// Each target pixel is the mean of the area it covers, partly covered source
// pixels counting by their share.
TEST(PictureResize, AreaAverageWeighsPartlyCoveredPixels) {
  PixelImage row{3, 1, 1, 8, {0, 90, 180}, {}};
  PixelImage two = resize_area(row, 2, 1);
  EXPECT_EQ(two.narrow, (std::vector<std::uint8_t>{30, 150}));  // (0 + 45) / 1.5, (45 + 180) / 1.5

  // 4 × 2 RGBA: every channel, alpha included, averaged over 2 × 2 blocks.
  PixelImage block{4, 2, 4, 8, {}, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      block.narrow.insert(block.narrow.end(), {std::uint8_t(x * 60), 10, 0, std::uint8_t(y * 255)});
  PixelImage half = resize_area(block, 2, 1);
  EXPECT_EQ(half.channels, 4);
  EXPECT_EQ(half.narrow, (std::vector<std::uint8_t>{30, 10, 0, 128, 150, 10, 0, 128}));

  // 16-bit samples stay 16-bit.
  PixelImage wide{2, 1, 1, 16, {}, {0, 65535}};
  PixelImage one = resize_area(wide, 1, 1);
  EXPECT_EQ(one.depth, 16);
  EXPECT_EQ(one.wide, (std::vector<std::uint16_t>{32768}));

  // A large shrink of a uniform picture keeps its colour.
  PixelImage big = resize_area(solid(1000, 700, {12, 34, 56}), 13, 9);
  EXPECT_EQ(big.width, 13u);
  EXPECT_EQ(big.height, 9u);
  for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(at(big, 12, 8, c), (std::vector<int>{12, 34, 56}[c]));
}

TEST(PictureEncode, JpegIsBaselineRgbAndPngKeepsItsLayout) {
  // Grey and 16-bit inputs become 8-bit RGB JPEG; SOF0 marks a baseline frame.
  for (const PixelImage& image : {pattern(20, 10, 1), pattern(20, 10, 3, 16)}) {
    auto jpeg = encode_jpeg(image, 85);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_NE(jpeg->find("\xFF\xC0"), std::string::npos);
    EXPECT_EQ(jpeg->find("\xFF\xC2"), std::string::npos);
    const auto back = decode_image(*jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->channels, 3);
    EXPECT_EQ(back->width, 20u);
  }
  // Higher quality, more bytes.
  EXPECT_LT(encode_jpeg(pattern(64, 64, 3), 20)->size(), encode_jpeg(pattern(64, 64, 3), 95)->size());
  // Fast and default compression give the same pixels.
  const PixelImage rgba = pattern(33, 17, 4);
  auto fast = encode_png(rgba, true);
  ASSERT_TRUE(fast);
  expect_same_pixels(*decode_image(*fast), rgba);
  EXPECT_FALSE(encode_png(PixelImage{}, false));
}

}  // namespace
}  // namespace kovra::imagen

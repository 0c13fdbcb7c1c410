#include "picture_fixtures.hpp"

#include <webp/encode.h>
#include <zlib.h>

#include <stdexcept>

namespace kovra::imagen::test {
namespace {

void put32be(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

void append_le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

PixelImage pattern(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t depth) {
  PixelImage image{width, height, channels, depth, {}, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (unsigned c = 0; c < channels; ++c) {
        const unsigned v = (x * 7 + y * 13 + c * 50) % 256;
        if (depth == 16) {
          image.wide.push_back(static_cast<std::uint16_t>(v * 257));
        } else {
          image.narrow.push_back(static_cast<std::uint8_t>(v));
        }
      }
  return image;
}

PixelImage noise(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint32_t seed) {
  PixelImage image{width, height, channels, 8, {}, {}};
  image.narrow.resize(std::size_t{width} * height * channels);
  for (auto& v : image.narrow) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(seed >> 24);
  }
  return image;
}

PixelImage solid(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixel) {
  PixelImage image{width, height, static_cast<std::uint8_t>(pixel.size()), 8, {}, {}};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
    image.narrow.insert(image.narrow.end(), pixel.begin(), pixel.end());
  return image;
}

std::string png_of(const PixelImage& image) {
  auto png = encode_png(image, false);
  if (!png) throw std::runtime_error(png.error());
  return *png;
}

std::string jpeg_of(const PixelImage& image, int quality) {
  auto jpeg = encode_jpeg(image, quality);
  if (!jpeg) throw std::runtime_error(jpeg.error());
  return *jpeg;
}

std::string webp_lossless_of(const PixelImage& image) {
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(image.width * image.channels);
  const std::size_t size = image.channels == 4
                               ? WebPEncodeLosslessRGBA(image.narrow.data(), image.width, image.height, stride, &out)
                               : WebPEncodeLosslessRGB(image.narrow.data(), image.width, image.height, stride, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string png = png_of(solid(1, 1, {1, 2, 3}));
  // Signature (8), IHDR length and type (8), then width and height.
  put32be(png, 16, width);
  put32be(png, 20, height);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put32be(png, 29, static_cast<std::uint32_t>(crc));
  return png;
}

std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::string jpeg = jpeg_of(solid(8, 8, {10, 20, 30}));
  const std::size_t sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) throw std::runtime_error("no frame header");
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width);
  return jpeg;
}

std::string bmp_file(std::int32_t width, std::int32_t height, std::uint16_t bpp, const std::vector<std::string>& rows,
                     const std::string& palette, std::uint32_t compression, const std::string& masks) {
  std::string pixels;
  for (std::string row : rows) {
    while (row.size() % 4 != 0) row.push_back('\0');
    pixels += row;
  }
  const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(masks.size() + palette.size());
  std::string b = "BM";
  append_le(b, offset + pixels.size(), 4);
  append_le(b, 0, 4);
  append_le(b, offset, 4);
  append_le(b, 40, 4);
  append_le(b, static_cast<std::uint32_t>(width), 4);
  append_le(b, static_cast<std::uint32_t>(height), 4);
  append_le(b, 1, 2);
  append_le(b, bpp, 2);
  append_le(b, compression, 4);
  append_le(b, pixels.size(), 4);
  append_le(b, 2835, 4);
  append_le(b, 2835, 4);
  append_le(b, palette.size() / 4, 4);
  append_le(b, 0, 4);
  return b + masks + palette + pixels;
}

std::uint8_t at(const PixelImage& image, std::uint32_t x, std::uint32_t y, unsigned c) {
  const std::size_t i = (std::size_t{y} * image.width + x) * image.channels + c;
  return image.depth == 16 ? static_cast<std::uint8_t>(image.wide.at(i) >> 8) : image.narrow.at(i);
}

}  // namespace kovra::imagen::test

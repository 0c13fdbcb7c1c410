// Pictures built in memory for the decoder, preview and MCP tests: pixel
// patterns, files of each format, and headers that claim other sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagen/preview_image.hpp"

namespace kovra::imagen::test {

// width × height with `channels` 8-bit samples (or 16-bit when depth is 16),
// sample (x, y, c) = (x * 7 + y * 13 + c * 50) modulo 256 (× 257 for 16 bits).
PixelImage pattern(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t depth = 8);

// Random 8-bit samples from `seed`: noise that no compressor shrinks much.
PixelImage noise(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint32_t seed = 12345);

// One colour everywhere.
PixelImage solid(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixel);

std::string png_of(const PixelImage& image);
std::string jpeg_of(const PixelImage& image, int quality = 90);
std::string webp_lossless_of(const PixelImage& image);  // RGB or RGBA, 8 bits

// A PNG whose header (with a valid checksum) says width × height.
std::string png_claiming(std::uint32_t width, std::uint32_t height);
// A JPEG whose frame header says width × height.
std::string jpeg_claiming(std::uint16_t width, std::uint16_t height);

// An uncompressed BMP (BITMAPINFOHEADER): `rows` are the stored rows in file
// order, each padded here to four bytes; `palette` BGRX entries.
std::string bmp_file(std::int32_t width, std::int32_t height, std::uint16_t bpp, const std::vector<std::string>& rows,
                     const std::string& palette = {}, std::uint32_t compression = 0, const std::string& masks = {});

// 8-bit sample at (x, y, c).
std::uint8_t at(const PixelImage& image, std::uint32_t x, std::uint32_t y, unsigned c);

}  // namespace kovra::imagen::test

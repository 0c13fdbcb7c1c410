// Decoded pictures: PNG, JPEG, WebP and BMP read from memory with the format
// taken from the content, within fixed dimension limits; an area-averaging
// resize; PNG and baseline JPEG written to memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kovra::imagen {

// Larger pictures are not decoded: a side above this, or more pixels than
// kMaxPixels.
inline constexpr std::uint32_t kMaxSide = 16384;
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{64} << 20;

// Interleaved samples, rows top down: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
// channels, 8 or 16 bits each (`wide` holds the 16-bit samples, `narrow` the
// 8-bit ones).
struct PixelImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::uint8_t depth = 8;
  std::vector<std::uint8_t> narrow{};
  std::vector<std::uint16_t> wide{};

  bool has_alpha() const { return channels == 2 || channels == 4; }
};

// Whether a width and height are within the limits above (0 is not).
bool within_limits(std::int64_t width, std::int64_t height);

// The picture in `bytes` (PNG, JPEG, WebP or BMP, told by the content);
// nothing for other formats, damaged data or dimensions beyond the limits.
std::optional<PixelImage> decode_image(std::string_view bytes);

// The BMP reader: uncompressed 1, 4, 8, 16, 24 and 32 bits a pixel and
// bit-field masks; nothing for what it does not read.
std::optional<PixelImage> decode_bmp(std::string_view bytes);

// The size that fits `width` × `height` into `bound` × `bound` keeping the
// aspect ratio: both sides scaled by the smaller ratio, rounded half away
// from zero, at least 1. Also enlarges a smaller picture.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, double bound);

// `image` at the new size, each target pixel the mean of the source area it
// covers (partly covered source pixels weighed by the part). Same layout.
PixelImage resize_area(const PixelImage& image, std::uint32_t width, std::uint32_t height);

// Baseline JPEG of the picture converted to 8-bit RGB. Failure: the encoder's text.
Result<std::string> encode_jpeg(const PixelImage& image, int quality);

// PNG in the picture's own layout and depth. `fast`: the fastest compression
// with adaptive row filters. Failure: the encoder's text.
Result<std::string> encode_png(const PixelImage& image, bool fast);

}  // namespace kovra::imagen

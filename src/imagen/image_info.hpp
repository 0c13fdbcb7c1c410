// The pixel size of encoded pictures, read from their headers (the type is
// told by preview_sniff).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imagen/preview_sniff.hpp"

namespace kovra::imagen {

// Begins with the signature of a PNG, JPEG, WebP, GIF or BMP file.
inline bool looks_like_image(std::string_view bytes) { return picture_format(bytes) != PictureFormat::kOther; }

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Width and height from a PNG, JPEG, WebP or BMP header; none for other
// content, a damaged header, or a side over 16384 pixels (or a negative BMP
// width). GIF is not read.
std::optional<ImageSize> read_image_size(std::string_view bytes);

}  // namespace kovra::imagen

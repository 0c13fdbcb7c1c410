// The format of picture bytes, told by their first bytes, and its MIME type.
#pragma once

#include <cstdint>
#include <string_view>

namespace kovra::imagen {

enum class PictureFormat : std::uint8_t { kPng, kJpeg, kWebp, kGif, kBmp, kOther };

// PNG by its signature, JPEG by FF D8 FF, WebP by RIFF....WEBP, GIF by
// "GIF8", BMP by "BM".
PictureFormat picture_format(std::string_view bytes);

// "image/png", "image/jpeg", "image/webp" or "image/gif" by the format;
// anything else (BMP too) "image/png".
std::string_view sniff_image_mime(std::string_view bytes);

}  // namespace kovra::imagen
